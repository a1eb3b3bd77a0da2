// koruvpn-payment: the client's payment view in a process of its own. The web
// engine starts helper processes of its own (zygote, GPU, utility, renderers)
// that it cannot end while its process lives; here they all end with this
// process, which ends when the view closes.
//
// Started only by the client, on two pipes it hands over as standard input
// and output: the only way in. It ends when its input ends (the client closed
// the view, quit or crashed) and when its parent dies.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QUrl>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/payment_engine/web_engine_payment_view.h"
#include "app/screens/subscription/payment_channel.h"

namespace {

bool isPipeOrSocket(int fd) {
    struct stat s {};
    return fstat(fd, &s) == 0 && (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode));
}

// The client's first line, which must be the set-up; blocks until it has
// come. None when the input ends or is not this protocol.
std::optional<QJsonObject> readSetup(int in, payment_channel::LineBuffer* lines) {
    char chunk[16384];
    for (;;) {
        if (auto message = lines->next())
            return message->value(QLatin1String("op")).toString() == QLatin1String("setup") ? message : std::nullopt;
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !lines->append(QByteArray(chunk, int(n)))) return std::nullopt;
    }
}

void registerReturnScheme(const QString& returnUrl) {
    static const QRegularExpression name(QStringLiteral("^[a-z][a-z0-9+.-]{0,31}$"));
    const QString scheme = QUrl(returnUrl).scheme();
    if (!name.match(scheme).hasMatch()) return;
    for (const char* builtIn : {"http", "https", "about", "data", "file", "blob", "javascript", "qrc"})
        if (scheme == QLatin1String(builtIn)) return;
    QWebEngineUrlScheme::registerScheme(QWebEngineUrlScheme(scheme.toLatin1()));
}

class PaymentHelper : public QObject {
public:
    // `lines`: what was read before the toolkit started, its set-up taken.
    PaymentHelper(int in, int out, const QJsonObject& setup, payment_channel::LineBuffer lines)
        : _in(in), _out(out), _lines(std::move(lines)), _notifier(in, QSocketNotifier::Read) {
        connect(&_notifier, &QSocketNotifier::activated, this, [this] { _read(); });
        _handle(setup);
        while (auto message = _lines.next()) _handle(*message);
    }

private:
    void _read() {
        char chunk[16384];
        const ssize_t n = ::read(_in, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0 || !_lines.append(QByteArray(chunk, int(n)))) {
            _end();
            return;
        }
        while (auto message = _lines.next()) _handle(*message);
    }

    void _handle(const QJsonObject& m) {
        const QString op = m.value(QLatin1String("op")).toString();
        if (op == QLatin1String("setup")) {
            if (!_view) _setUp(m);
            return;
        }
        if (!_view) return;
        if (op == QLatin1String("load")) {
            _view->load(QUrl(m.value(QLatin1String("url")).toString(), QUrl::StrictMode));
        } else if (op == QLatin1String("js")) {
            _view->runJavaScript(m.value(QLatin1String("script")).toString());
        } else if (op == QLatin1String("show")) {
            _show(m);
        } else if (op == QLatin1String("size")) {
            _resize(m);
        } else if (op == QLatin1String("focus")) {
            _view->activateWindow();
        }
    }

    void _setUp(const QJsonObject& m) {
        PaymentView::Setup setup;
        setup.returnUrl = m.value(QLatin1String("returnUrl")).toString();
        setup.extraCaFile = m.value(QLatin1String("extraCaFile")).toString();
        setup.onReturn = [this] { _send({{"ev", "return"}}); };
        setup.onMessage = [this](const QString& text) {
            _send({{"ev", "message"}, {"text", text.left(payment_channel::kMaxPageMessage)}});
        };
        setup.onLoadStarted = [this] { _send({{"ev", "started"}}); };
        setup.onLoadFinished = [this](bool ok) { _send({{"ev", "finished"}, {"ok", ok}}); };
        WebEnginePaymentView::Events events;
        events.onUrlChanged = [this](const QUrl& url) { _send({{"ev", "url"}, {"url", url.toString()}}); };
        events.onPopups = [this](int open) { _send({{"ev", "popups"}, {"open", open}}); };
        _view = new WebEnginePaymentView(setup, events);
        _view->setWindowTitle(QStringLiteral("Payment"));
        qApp->installEventFilter(this);
        _send({{"ev", "ready"}});
    }

    // Into the client's window when it names one (X11), else a window of its own.
    void _show(const QJsonObject& m) {
        if (_view->isVisible()) return;
        const auto parent = WId(m.value(QLatin1String("parent")).toString().toULongLong());
        const auto owner = WId(m.value(QLatin1String("owner")).toString().toULongLong());
        if (parent) {
            _parent.reset(QWindow::fromWinId(parent));
            _view->winId();
            // Kept when the toolkit makes the window anew (it does once the
            // page's OpenGL surface comes).
            _view->windowHandle()->setParent(_parent.get());
            _view->move(0, 0);
        }
        if (owner) {
            _owner.reset(QWindow::fromWinId(owner));
            _view->setPopupParent(_owner.get());
        }
        _resize(m);
        _view->show();
    }

    void _resize(const QJsonObject& m) {
        _view->resize(qBound(1, m.value(QLatin1String("width")).toInt(400), 8192),
                      qBound(1, m.value(QLatin1String("height")).toInt(700), 8192));
    }

    // A click into the page takes the keyboard, which the window manager
    // gives only to the client's window; Escape then still leaves the
    // payment, as it does from the client's own widgets.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_view || watched != _view->windowHandle()) return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::MouseButtonPress && !_view->isActiveWindow()) _view->activateWindow();
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) _send({{"ev", "escape"}});
        }
        return QObject::eventFilter(watched, event);
    }

    void _send(const QJsonObject& message) {
        const QByteArray line = payment_channel::encode(message);
        // What does not fit (an address of a megabyte) is not passed on.
        if (line.size() > payment_channel::kMaxLineFromHelper) return;
        const char* p = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(_out, p, size_t(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                _end();
                return;
            }
            p += n;
            left -= n;
        }
    }

    void _end() {
        if (_ending) return;
        _ending = true;
        _notifier.setEnabled(false);
        // The view and its profile go first, so that the engine ends its
        // renderers; the rest of its processes end with this one. Not from
        // inside one of the view's own signals.
        QMetaObject::invokeMethod(
            this,
            [this] {
                delete _view;
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    }

    int _in;
    int _out;
    payment_channel::LineBuffer _lines;
    QSocketNotifier _notifier;
    QPointer<WebEnginePaymentView> _view;
    std::unique_ptr<QWindow> _parent;
    std::unique_ptr<QWindow> _owner;
    bool _ending = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (!isPipeOrSocket(0) || !isPipeOrSocket(1)) {
        std::fprintf(stderr, "koruvpn-payment is started by the KoruVPN client only\n");
        return 2;
    }
    // Ends with the process that started it, even one that dies before the
    // pipes tell.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (parent == 1 || getppid() != parent) return 1;

    // The channel moves off the standard descriptors, which the engine hands
    // on to its own processes: its output takes what would have gone to
    // standard output, and they read nothing of the client's.
    const int in = fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0) return 1;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(2, 1) < 0) return 1;
    close(null);
    signal(SIGPIPE, SIG_IGN);

    // The web engine's own sandbox cannot start for root; only then is it
    // switched off.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The set-up first: the engine hands a navigation to an address of the
    // return address's scheme to a handler only for a scheme registered
    // before the application object exists.
    payment_channel::LineBuffer lines(payment_channel::kMaxLineToHelper);
    const std::optional<QJsonObject> setup = readSetup(in, &lines);
    if (!setup) return 1;
    registerReturnScheme(setup->value(QLatin1String("returnUrl")).toString());

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    PaymentHelper helper(in, out, *setup, std::move(lines));
    return app.exec();
}
