#pragma once

#include <string>

// Which of the toolkit's platforms the client asks for, from its environment.
//
// On a Wayland session that also offers XWayland (DISPLAY set) the client
// runs as an X11 client: the payment page is a program of its own (the web
// engine's helper) whose window the client puts into its own, and only X11
// lets one program's window live inside another's. Natively on Wayland the
// page would be a second, unrelated window beside an empty one. Without
// XWayland, or when the user chose a platform (QT_QPA_PLATFORM), the
// toolkit's own choice stands.
struct DisplayEnvironment {
    const char* qpaPlatform = nullptr;  // QT_QPA_PLATFORM
    const char* waylandDisplay = nullptr;
    const char* x11Display = nullptr;
    const char* sessionType = nullptr;  // XDG_SESSION_TYPE
};

// The platform to ask for, or "" to leave the toolkit's choice.
std::string displayPlatformFor(const DisplayEnvironment& env);

// Sets QT_QPA_PLATFORM for displayPlatformFor(the process's environment);
// before the application object exists.
void chooseDisplayPlatform();
