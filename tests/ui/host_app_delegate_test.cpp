#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWidget>
#include <csignal>

#include "host/app_delegate.h"

namespace {

// The client's window hides to the tray instead of closing.
class TrayWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

// The session ends the program with SIGTERM (log-out, shutdown, systemd) or
// SIGINT (Ctrl-C): it must end even while its window refuses to close, and
// run the termination work on the way out.
TEST(AppDelegate, TerminationSignalsEndTheProgramThoughTheWindowRefusesToClose) {
    AppDelegate delegate(*qApp);
    TrayWindow window;
    window.show();
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        int aboutToQuit = 0;
        const auto c = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { ++aboutToQuit; });
        QTimer::singleShot(0, [sig] { ::raise(sig); });
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        safety.start(10000);
        EXPECT_EQ(QApplication::exec(), 0) << "the signal did not end the event loop";
        EXPECT_EQ(aboutToQuit, 1);
        QObject::disconnect(c);
    }
}

}  // namespace
