#pragma once

#include <memory>

#include "app/platform/client_settings.h"
#include "app/platform/facilities.h"

namespace async {
class Scheduler;
}
namespace channels {
class BinaryMessenger;
}

// The real platform of the running application: builds every facility once
// (preferences file, secret service, HTTP over TLS, sockets, rtnetlink
// watcher, NetworkManager), then the process-wide engine, API client and
// server cache on top of them. Lives for the whole process.
class ApplicationPlatform {
public:
    ApplicationPlatform(async::Scheduler& scheduler, channels::BinaryMessenger& messenger, ClientSettings settings);
    ~ApplicationPlatform();
    ApplicationPlatform(const ApplicationPlatform&) = delete;
    ApplicationPlatform& operator=(const ApplicationPlatform&) = delete;

    const Facilities& facilities() const { return _facilities; }
    const ClientSettings& settings() const { return _settings; }

private:
    struct Owned;
    ClientSettings _settings;
    std::unique_ptr<Owned> _owned;
    Facilities _facilities;
};
