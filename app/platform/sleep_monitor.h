#pragma once

#include "async/broadcast.h"

// The machine's sleep: true just before it goes to sleep, false once it has
// woken again (or the sleep did not happen). Delivered on the main thread.
class SleepMonitor {
public:
    virtual ~SleepMonitor() = default;
    virtual async::Broadcast<bool>& sleepChanges() = 0;
};
