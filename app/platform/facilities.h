#pragma once

#include <functional>

#include <QString>

namespace async {
class Scheduler;
}
namespace channels {
class BinaryMessenger;
}
class Preferences;
class SecureStore;
class HttpClientFactory;
class NetProbe;
class Connectivity;
class WifiInfo;
class SleepMonitor;
struct ClientSettings;

// One line for the debug log (the engine's log in the product).
using LogFn = std::function<void(const QString& message)>;

// The platform facilities the logic is built with: the real ones in the
// application, fakes from tests/support in tests. Not owned.
struct Facilities {
    async::Scheduler* scheduler = nullptr;
    channels::BinaryMessenger* messenger = nullptr;  // App's side
    Preferences* preferences = nullptr;
    SecureStore* secureStore = nullptr;
    HttpClientFactory* http = nullptr;
    NetProbe* net = nullptr;
    Connectivity* connectivity = nullptr;
    WifiInfo* wifi = nullptr;
    SleepMonitor* sleep = nullptr;  // none: the machine's sleep goes unseen
    const ClientSettings* settings = nullptr;
};
