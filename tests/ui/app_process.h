#pragma once

// The App library keeps one platform per process, built on the first
// scheduler and messenger it is given: every test that starts the client
// through its entry point hands it these, which live as long as the process.

#include "async/qt_scheduler.h"
#include "channels/messenger.h"

inline async::QtScheduler& appProcessScheduler() {
    static auto* s = new async::QtScheduler();
    return *s;
}

inline channels::InProcessMessenger& appProcessMessenger() {
    static auto* m = new channels::InProcessMessenger(appProcessScheduler());
    return *m;
}
