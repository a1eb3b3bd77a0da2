/*
 * Builds the concrete facilities inside Owned, puts their addresses into the _facilities table,
 * and only then creates the engine and the API service from that table. The table holds raw
 * pointers, so the scheduler and messenger passed in must outlive this object.
 */
#include "app/platform/application_platform.h"

#include <QDBusConnection>
#include <cstdio>

#include "app/platform/host_address_book.h"
#include "app/platform/keychain_secure_store.h"
#include "app/platform/linux_connectivity.h"
#include "app/platform/logind_sleep_monitor.h"
#include "app/platform/nm_wifi_info.h"
#include "app/platform/qsettings_preferences.h"
#include "app/platform/qt_http_client.h"
#include "app/platform/qt_net_probe.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

struct ApplicationPlatform::Owned {
    Owned(async::Scheduler& scheduler, const ClientSettings& settings)
        : http(scheduler, settings),
          net(scheduler),
          connectivity(scheduler, connectivityOptions()),
          wifi(QDBusConnection::systemBus()),
          sleep(QDBusConnection::systemBus()) {}

    static LinuxConnectivity::Options connectivityOptions() {
        LinuxConnectivity::Options o;
        // A link of this name is reported as vpn whatever its kernel type, so it never counts as
        // ethernet.
        o.tunnelInterfaces = {QStringLiteral("koruvpn0")};
        return o;
    }

    QSettingsPreferences preferences;
    KeychainSecureStore secureStore;
    QtHttpClientFactory http;
    QtNetProbe net;
    LinuxConnectivity connectivity;
    NmWifiInfo wifi;
    LogindSleepMonitor sleep;
};

// _settings is declared before _owned, so it already holds the moved value when Owned reads it.
ApplicationPlatform::ApplicationPlatform(async::Scheduler& scheduler, channels::BinaryMessenger& messenger,
                                         ClientSettings settings)
    : _settings(std::move(settings)), _owned(std::make_unique<Owned>(scheduler, _settings)) {
    // Goes to stderr because the engine's log does not exist yet; start-up continues.
    if (!_owned->http.caProblem().isEmpty())
        std::fprintf(stderr, "[KORUvpn] extra CA not used: %s\n", qPrintable(_owned->http.caProblem()));
    _facilities.scheduler = &scheduler;
    _facilities.messenger = &messenger;
    _facilities.preferences = &_owned->preferences;
    _facilities.secureStore = &_owned->secureStore;
    _facilities.http = &_owned->http;
    _facilities.net = &_owned->net;
    _facilities.connectivity = &_owned->connectivity;
    _facilities.wifi = &_owned->wifi;
    _facilities.sleep = &_owned->sleep;
    _facilities.settings = &_settings;
    // Loads the addresses an earlier run stored before any service starts.
    HostAddressBook::keepIn(&_owned->preferences);

    VpnService& engine = VpnService::createInstance(_facilities);
    WebApiService::createInstance(_facilities, [&engine](const QString& line) { engine.log(line); });
    ServerStorageService::init(scheduler);
}

ApplicationPlatform::~ApplicationPlatform() {
    // The book is static and outlives _owned: detached here, a later remember() cannot write
    // through a dangling preferences pointer.
    HostAddressBook::keepIn(nullptr);
}
