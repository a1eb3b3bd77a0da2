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

// Answers 0 when App started, kKoruAppHandedOver when another client of the
// same desktop session already runs and was asked to show itself instead: the
// host then ends at once, with status 0, touching nothing.
using KoruAppEntryFn = int (*)(channels::BinaryMessenger* messenger, QWidget* content, async::Scheduler* scheduler);

inline constexpr const char* kKoruAppEntrySymbol = "koruvpn_app_entry";
inline constexpr int kKoruAppHandedOver = 3;
