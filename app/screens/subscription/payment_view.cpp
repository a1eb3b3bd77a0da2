#include "app/screens/subscription/payment_view.h"

#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include "async/task.h"

// Qt's process-wide share context. The web engine's compositor cannot start
// without one, and Qt makes it only for Qt::AA_ShareOpenGLContexts set before
// the application object exists, which would load the OpenGL driver (tens of
// megabytes) at every start.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

// Made here, just before the engine library is loaded, so that the driver is
// mapped only by a client that opens a payment. It lives as long as the
// process, as Qt's own would. False when there is no OpenGL at all.
bool provideShareContext() {
    if (QOpenGLContext::globalShareContext()) return true;
    auto* context = new QOpenGLContext();
    context->setFormat(QSurfaceFormat::defaultFormat());
    if (!context->create()) {
        delete context;
        return false;
    }
    qt_gl_set_global_share_context(context);
    return true;
}

// The directory libApp.so was loaded from: the engine library is built and
// shipped beside it, whichever program (the host, a test) loaded App.
QString appLibraryDir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&appLibraryDir), &info) == 0 || !info.dli_fname) return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

struct EngineLibrary {
    KoruCreatePaymentView create = nullptr;
    QString error;
};

// Loaded once and never unloaded: the engine's threads and helper processes
// outlive any one view.
const EngineLibrary& engineLibrary() {
    static const EngineLibrary loaded = [] {
        EngineLibrary out;
        if (!provideShareContext()) {
            out.error = QStringLiteral("no OpenGL context for the web engine");
            return out;
        }
        const QString name = QString::fromLatin1(kPaymentLibraryName);
        const QString dir = appLibraryDir();
        QLibrary* library = new QLibrary(dir.isEmpty() ? name : QDir(dir).filePath(name));
        if (!library->load() && !dir.isEmpty()) {
            // Not beside App: wherever the system keeps libraries.
            delete library;
            library = new QLibrary(name);
            library->load();
        }
        if (!library->isLoaded()) {
            out.error = QStringLiteral("cannot load the payment view library: ") + library->errorString();
            delete library;
            return out;
        }
        out.create = reinterpret_cast<KoruCreatePaymentView>(library->resolve(kCreatePaymentViewSymbol));
        if (!out.create) out.error = QStringLiteral("the payment view library has no entry point");
        return out;
    }();
    return loaded;
}

}  // namespace

PaymentView* PaymentView::create(const Setup& setup) {
    const EngineLibrary& library = engineLibrary();
    if (!library.create) throw async::Exception(library.error.toStdString());
    QString error;
    PaymentView* view = library.create(&setup, &error);
    if (!view) throw async::Exception((error.isEmpty() ? QStringLiteral("no web view") : error).toStdString());
    return view;
}
