#pragma once

// The seam between the host's UI engine and the App library: the host loads
// the library (libApp.so next to the executable) and calls this entry point
// once, on the main thread, with App's side of the messenger, the window's
// content widget and the main-thread scheduler. App reaches the host only
// through the messenger.

class QWidget;
namespace async {
class Scheduler;
}
namespace channels {
class BinaryMessenger;
}

// Answers 0 when App started.
using KoruAppEntryFn = int (*)(channels::BinaryMessenger* messenger, QWidget* content, async::Scheduler* scheduler);

inline constexpr const char* kKoruAppEntrySymbol = "koruvpn_app_entry";
