/*
 * The choice is made from four strings alone; only chooseDisplayPlatform reads or changes the
 * process's environment.
 */
#include "host/display_platform.h"

#include <cstdlib>
#include <cstring>

namespace {
// Null and empty both count as unset.
bool set(const char* value) {
    return value && *value;
}
}  // namespace

std::string displayPlatformFor(const DisplayEnvironment& env) {
    if (set(env.qpaPlatform)) return {};
    // The set() test also keeps a null sessionType out of strcmp.
    const bool wayland = set(env.waylandDisplay) || (set(env.sessionType) && !std::strcmp(env.sessionType, "wayland"));
    if (wayland && set(env.x11Display)) return "xcb";
    return {};
}

void chooseDisplayPlatform() {
    DisplayEnvironment env;
    env.qpaPlatform = std::getenv("QT_QPA_PLATFORM");
    env.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    env.x11Display = std::getenv("DISPLAY");
    env.sessionType = std::getenv("XDG_SESSION_TYPE");
    const std::string platform = displayPlatformFor(env);
    // Must overwrite: a QT_QPA_PLATFORM present but empty also gets here.
    if (!platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}
