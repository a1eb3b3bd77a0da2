#!/usr/bin/env bash
# The main screen's footprint on a real X display (a private Xvfb): CPU in %
# of one core with the screen shown and connected, CPU with the window hidden
# to the tray, and resident memory after start-up. Targets: <= 3 %, <= 0.5 %,
# <= 80 MB.
#
# The probe is compiled with the flags of the ui tests of BUILD_DIR (it uses
# their fakes for the state holder), so build those first:
#   cmake --build build/main --target ui_main_screen_test
# Usage: bench/ui_footprint.sh [BUILD_DIR] [SECONDS]   (default build/main, 10)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build/main}" && pwd)"
SECONDS_EACH="${2:-10}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

[ -f "$BUILD/build.ninja" ] || { echo "ui_footprint: $BUILD is not a Ninja build directory" >&2; exit 1; }
[ -x "$BUILD/tests/ui_main_screen_test" ] || { echo "ui_footprint: build ui_main_screen_test in $BUILD first" >&2; exit 1; }

# The compile and link lines of a ui test, with the probe put in its place.
cmds="$(ninja -C "$BUILD" -t commands ui_main_screen_test)"
compile="$(grep -F -- '-c /work/main/tests/ui/main_screen_test.cpp' <<<"$cmds" | sed "s#$ROOT#@ROOT@#g" | tail -1)"
if [ -z "$compile" ]; then
  compile="$(grep -F -- 'ui/main_screen_test.cpp' <<<"$cmds" | grep -F -- ' -c ' | tail -1)"
fi
link="$(grep -F -- '-o tests/ui_main_screen_test' <<<"$cmds" | tail -1)"
[ -n "$compile" ] && [ -n "$link" ] || { echo "ui_footprint: cannot read the build commands" >&2; exit 1; }
compile="${compile//@ROOT@/$ROOT}"
compile="$(sed -E "s# -o [^ ]+main_screen_test\.cpp\.o # -o $TMP/probe.o #; s# -c [^ ]+main_screen_test\.cpp# -c $ROOT/bench/ui_footprint_probe.cpp#; s# -MD -MT [^ ]+ -MF [^ ]+##" <<<"$compile")"
link="$(sed -E "s#^: && ##; s# && :\$##; s# [^ ]*main_screen_test\.cpp\.o # $TMP/probe.o #; s# -o tests/ui_main_screen_test # -o $TMP/ui_footprint_probe #; s#tests/libgui_test_main\.a##" <<<"$link")"
(cd "$BUILD" && eval "$compile" && eval "$link")

echo "ui_footprint: measuring ${SECONDS_EACH}s shown and ${SECONDS_EACH}s hidden under Xvfb" >&2
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$TMP/ui_footprint_probe" "$SECONDS_EACH"
