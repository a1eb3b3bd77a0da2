#pragma once

#include <QString>

#include "app/platform/client_settings.h"
#include "app/platform/facilities.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_host.h"
#include "tests/support/fakes.h"

// Every facility but the clock and the messenger, faked: what the tests and
// benchmarks that run the engine on a clock and a host of their own wire in.
struct FakeFacilities {
    explicit FakeFacilities(async::Scheduler& scheduler) : secure{scheduler}, http{scheduler}, net{scheduler} {}

    FakePreferences prefs;
    FakeSecureStore secure;
    FakeHttpClientFactory http;
    FakeNetProbe net;
    FakeConnectivity connectivity;
    FakeWifiInfo wifi;
    FakeSleepMonitor sleep;
    ClientSettings settings = ClientSettings::fromFile(QStringLiteral(KORU_TEST_SETTINGS));

    Facilities facilitiesOn(async::Scheduler& scheduler, channels::BinaryMessenger& appSide) {
        Facilities f;
        f.scheduler = &scheduler;
        f.messenger = &appSide;
        f.preferences = &prefs;
        f.secureStore = &secure;
        f.http = &http;
        f.net = &net;
        f.connectivity = &connectivity;
        f.wifi = &wifi;
        f.sleep = &sleep;
        f.settings = &settings;
        return f;
    }
};

// The clock comes first, so that the fakes can be built on it.
struct VirtualClock {
    async::VirtualScheduler scheduler;
};

// Every facility faked on one virtual clock, with the host's side of the
// messenger served by a scripted tunnel: what sim and ui fixtures build the
// engine, the API client and the provider on. Fixtures inherit it so tests
// name the pieces directly (scheduler, host, prefs, http, net, …).
struct FakePlatform : VirtualClock, FakeFacilities {
    FakePlatform() : FakeFacilities(scheduler) {}

    channels::InProcessMessenger messenger{scheduler};
    FakeHost host{messenger.hostSide(), scheduler};

    Facilities facilities() { return facilitiesOn(scheduler, messenger.appSide()); }
};
