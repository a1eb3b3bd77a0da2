#include "app/screens/subscription/payment_view.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "app/screens/subscription/payment_helper_view.h"
#include "async/task.h"

// Delivers a key as the window system would, shortcuts first (exported by
// Qt for its test library).
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false, ushort count = 1);

namespace {

constexpr char kHelperName[] = "koruvpn-payment";

// The directory libApp.so was loaded from: the helper is built and shipped
// beside it, whichever program (the client, a test) loaded App.
QString appLibraryDir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&appLibraryDir), &info) == 0 || !info.dli_fname) return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

// After the client let go of it: a helper that does not end on its own once
// its input is closed is ended.
void letHelperEnd(QProcess* process) {
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    process->setParent(QCoreApplication::instance());
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->closeWriteChannel();
    QTimer::singleShot(5000, process, [process] { process->terminate(); });
    QTimer::singleShot(10000, process, [process] { process->kill(); });
}

}  // namespace

QString HelperPaymentView::program() {
    const QFileInfo helper(QDir(appLibraryDir()).filePath(QString::fromLatin1(kHelperName)));
    return helper.isFile() && helper.isExecutable() ? helper.absoluteFilePath() : QString();
}

PaymentView* PaymentView::create(const Setup& setup) {
    const QString program = HelperPaymentView::program();
    if (program.isEmpty()) throw async::Exception("the payment helper is not installed beside the client");
    return new HelperPaymentView(setup, program);
}

HelperPaymentView::HelperPaymentView(Setup setup, const QString& program) : _setup(std::move(setup)) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    // A native window of its own for the helper's to live in; only this one,
    // the payment window stays as it is.
    _host = new QWidget(this);
    _host->setAttribute(Qt::WA_NativeWindow);
    _host->setAttribute(Qt::WA_DontCreateNativeAncestors);
    col->addWidget(_host);
    setFocusPolicy(Qt::StrongFocus);

    _process = new QProcess(this);
    // The engine's own messages go where the client's go.
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const pid_t client = getpid();
    _process->setChildProcessModifier([client] {
        // The helper gets the two pipes and nothing else the client holds
        // open, and never outlives the client.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != client) _exit(1);
    });
    connect(_process, &QProcess::readyReadStandardOutput, this, [this] { _read(); });
    connect(_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        _ended(status == QProcess::CrashExit ? QStringLiteral("the payment helper crashed")
                                             : QStringLiteral("the payment helper ended with code %1").arg(code));
    });
    connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) _ended(QStringLiteral("the payment helper did not start"));
    });
    _process->start(program, {});
    _send({{"op", "setup"}, {"returnUrl", _setup.returnUrl}, {"extraCaFile", _setup.extraCaFile}});
}

HelperPaymentView::~HelperPaymentView() {
    _setup = {};
    _endHelper();
}

void HelperPaymentView::load(const QUrl& url) {
    _send({{"op", "load"}, {"url", url.toString()}});
}

void HelperPaymentView::runJavaScript(const QString& script) {
    _send({{"op", "js"}, {"script", script}});
}

void HelperPaymentView::_send(const QJsonObject& message) {
    const QByteArray line = payment_channel::encode(message);
    if (!_process || line.size() > payment_channel::kMaxLineToHelper) return;
    _process->write(line);
}

void HelperPaymentView::_read() {
    if (!_process) return;
    if (!_lines.append(_process->readAllStandardOutput())) {
        qInfo().noquote() << QStringLiteral("[Payment] the payment helper sent a line past the bound; ending it");
        _process->kill();
        return;
    }
    // A callback may end the view (the return address reached).
    QPointer<HelperPaymentView> self = this;
    while (self && _process) {
        const std::optional<QJsonObject> message = _lines.next();
        if (!message) break;
        _handle(*message);
    }
}

void HelperPaymentView::_handle(const QJsonObject& m) {
    const QString ev = m.value(QLatin1String("ev")).toString();
    if (ev == QLatin1String("ready")) {
        _helperReady();
    } else if (ev == QLatin1String("url")) {
        _url = QUrl(m.value(QLatin1String("url")).toString());
    } else if (ev == QLatin1String("started")) {
        if (_setup.onLoadStarted) _setup.onLoadStarted();
    } else if (ev == QLatin1String("finished")) {
        _loadEnded = true;
        if (_setup.onLoadFinished) _setup.onLoadFinished(m.value(QLatin1String("ok")).toBool());
    } else if (ev == QLatin1String("return")) {
        if (_setup.onReturn) _setup.onReturn();
    } else if (ev == QLatin1String("message")) {
        if (_setup.onMessage) _setup.onMessage(m.value(QLatin1String("text")).toString());
    } else if (ev == QLatin1String("popups")) {
        _popups = m.value(QLatin1String("open")).toInt();
    } else if (ev == QLatin1String("escape")) {
        // Pressed in the page: the payment window's Escape, as if pressed
        // here. The page had the keyboard, so the toolkit may count the
        // window as inactive, and its shortcuts with it.
        if (QApplication::activeWindow() != window()) QApplication::setActiveWindow(window());
        qt_sendShortcutOverrideEvent(this, 0, Qt::Key_Escape, Qt::NoModifier);
    }
}

void HelperPaymentView::_helperReady() {
    if (_shown) return;
    _shown = true;
    QJsonObject show{{"op", "show"}, {"width", _host->width()}, {"height", _host->height()}};
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // The helper puts its window into this one, and pop-ups over the
        // window the payment is in.
        show.insert(QLatin1String("parent"), QString::number(_host->winId()));
        show.insert(QLatin1String("owner"), QString::number(window()->winId()));
    }
    _send(show);
}

void HelperPaymentView::resizeEvent(QResizeEvent* event) {
    PaymentView::resizeEvent(event);
    if (_shown) _send({{"op", "size"}, {"width", _host->width()}, {"height", _host->height()}});
}

void HelperPaymentView::focusInEvent(QFocusEvent* event) {
    PaymentView::focusInEvent(event);
    // Keys go to the page.
    if (_shown) _send({{"op", "focus"}});
}

void HelperPaymentView::_ended(const QString& why) {
    qInfo().noquote() << QStringLiteral("[Payment] ") + why;
    if (!_loadEnded) {
        _loadEnded = true;
        if (_setup.onLoadFinished) _setup.onLoadFinished(false);
    }
}

void HelperPaymentView::_endHelper() {
    if (_process) {
        QProcess* process = _process;
        _process = nullptr;
        letHelperEnd(process);
    }
}
