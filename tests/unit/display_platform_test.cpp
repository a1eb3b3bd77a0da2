/*
 * Feeds displayPlatformFor a table of environments and expects "xcb" just where a Wayland sign and
 * a non-empty DISPLAY meet while the first field is null; the other rows expect an empty string.
 */
#include <gtest/gtest.h>

#include "host/display_platform.h"

TEST(DisplayPlatform, XWaylandIsChosenOnAWaylandDesktopThatHasIt) {
    // In these rows a Wayland sign is either the socket name or the session type "wayland", so
    // each is also tried with the other one null.
    struct Case {
        const char* name;
        DisplayEnvironment env;
        std::string platform;
    } cases[] = {
        {"Wayland with XWayland", {nullptr, "wayland-0", ":0", "wayland"}, "xcb"},
        {"Wayland socket only, session type unset", {nullptr, "wayland-0", ":1", nullptr}, "xcb"},
        {"Wayland session type, socket unset", {nullptr, nullptr, ":0", "wayland"}, "xcb"},
        {"Wayland without XWayland", {nullptr, "wayland-0", nullptr, "wayland"}, ""},
        {"empty DISPLAY", {nullptr, "wayland-0", "", "wayland"}, ""},
        {"the user's own choice", {"wayland", "wayland-0", ":0", "wayland"}, ""},
        {"X11 desktop", {nullptr, nullptr, ":0", "x11"}, ""},
        {"no display at all", {nullptr, nullptr, nullptr, "tty"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(displayPlatformFor(c.env), c.platform) << c.name;
}
