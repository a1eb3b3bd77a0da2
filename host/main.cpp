#include <QApplication>
#include <cstdio>
#include <cstring>

#include "app/desktop/command_line.h"
#include "app/platform/client_settings.h"
#include "host/app_delegate.h"
#include "host/display_platform.h"
#include "host/main_window.h"

int main(int argc, char** argv) {
    // Answered before any display or settings file is needed.
    if (commandline::wanted(argc, argv)) return commandline::run(argc, argv);
    chooseDisplayPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("koruvpn"));
    QApplication::setOrganizationDomain(QStringLiteral("der.ozovori.koruvpnApp"));
    // Lets the desktop match the window to its entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.koruvpn.client"));
    try {
        (void)ClientSettings::current();
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "koruvpn: %s\n", e.what());
        return 2;
    }
    AppDelegate delegate(app);
    MainWindow window;
    // The session's running client shows itself; this start leaves
    // everything, its tunnel included, as it was.
    if (window.handedOver()) return 0;
    // A hidden start (from the autostart entry, the command line) leaves
    // showing the window to App.
    if (!QCoreApplication::arguments().contains(QStringLiteral("--hidden"))) window.show();
    return QApplication::exec();
}
