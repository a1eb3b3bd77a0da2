#pragma once

// The engine, the API client, the catalogue cache and the state holder over
// the given facilities, wired as the application wires them, with its
// start-up driver left out: what the benchmarks that measure the client
// without its window build.

#include <QString>
#include <optional>

#include "app/platform/facilities.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

struct ClientStack {
    ClientStack(const Facilities& f, const QString& dir)
        : vpn(f, VpnService::Options{dir, false}),
          api(*f.scheduler, *f.http, *f.settings, [this](const QString& m) { vpn.log(m); }),
          storage(*f.scheduler, dir, [](const QString&) {}),
          provider(dependencies(f)) {}

    VpnService vpn;
    WebApiService api;
    ServerStorageService storage;
    VpnProvider provider;

private:
    VpnProvider::Dependencies dependencies(const Facilities& f) {
        VpnProvider::Dependencies d;
        d.facilities = f;
        d.vpn = &vpn;
        d.api = &api;
        d.storage = &storage;
        d.localeName = [] { return std::optional<QString>(QStringLiteral("en_US")); };
        d.runStartup = false;
        return d;
    }
};
