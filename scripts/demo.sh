#!/usr/bin/env bash
# Runs the end-to-end scenario (install, type, learn, update, uninstall) once, slowly, on the virtual
# desktop of its own Xvfb display, then the candidate window's own test at 144 DPI (the scenario runs at
# 96), and leaves a picture of each state in one folder:
#   scripts/demo.sh [folder]        (default: build/demo)
# While it runs, the display can be watched, e.g. with `x11vnc -display :N -viewonly` (N is printed).
# WENDRAKE_DEMO_PAUSE_MS (default 1500) is how long each state stays on the screen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${WENDRAKE_TEST_BUILD_DIR:-$root/build/test}"
out=$(realpath -m "${1:-$root/build/demo}")

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDRAKE_TESTS=ON >/dev/null
cmake --build "$build" --target system_scenario_test ime_candidate_window_dpi_test

screens="$build/tests/bin/screens/system"
rm -rf "$screens"
state="$build/wine-system"
rm -f "$state/display"
# The display number, once the fixture has started its Xvfb.
( for _ in $(seq 1 600); do
    if [ -s "$state/display" ]; then
      echo "demo: the desktop is on display :$(tr -dc 0-9 < "$state/display")"
      break
    fi
    sleep 0.2
  done ) &
watcher=$!
status=0
WENDRAKE_DEMO_PAUSE_MS="${WENDRAKE_DEMO_PAUSE_MS:-1500}" \
  ctest --test-dir "$build" -R '^system_scenario_test$' --output-on-failure || status=$?
kill "$watcher" 2>/dev/null || true

mkdir -p "$out"
rm -f "$out"/*.png
cp "$screens"/*.png "$out"/ 2>/dev/null || true

candidates="$build/tests/bin/screens/candidate_window"
rm -f "$candidates"/*.png
ctest --test-dir "$build" -R '^ime_candidate_window_dpi_test-144$' --output-on-failure || status=$?
cp "$candidates/candidates-144.png" "$out/candidates-144.png" 2>/dev/null || true
echo "demo: $(ls "$out" | wc -l) pictures in $out"
exit "$status"
