#include <QApplication>
#include <cstdio>

#include "app/platform/client_settings.h"
#include "host/app_delegate.h"
#include "host/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("koruvpn"));
    QApplication::setOrganizationDomain(QStringLiteral("der.ozovori.koruvpnApp"));
    try {
        (void)ClientSettings::current();
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "koruvpn: %s\n", e.what());
        return 2;
    }
    AppDelegate delegate(app);
    MainWindow window;
    window.show();
    return QApplication::exec();
}
