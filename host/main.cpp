#include <QApplication>
#include <cstdio>
#include <cstring>

#include "app/platform/client_settings.h"
#include "host/app_delegate.h"
#include "host/main_window.h"
#include "koru_build_settings.h"

int main(int argc, char** argv) {
    // Answered before any display or settings file is needed.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("koruvpn %s\n", KORU_VERSION);
        return 0;
    }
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
    // A hidden start (from the autostart entry) leaves showing the window to App.
    if (!QCoreApplication::arguments().contains(QStringLiteral("--hidden"))) window.show();
    return QApplication::exec();
}
