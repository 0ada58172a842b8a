#!/usr/bin/env bash
# Runs every test: first the protocol helpers' native sanitizer tests and fuzzers
# (scripts/fuzz-native.sh), then the Windows programs and their tests, built and run under Wine.
# ctest's summary of the Wine run comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${WENDRAKE_TEST_BUILD_DIR:-$root/build/test}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/fuzz-native.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDRAKE_TESTS=ON
cmake --build "$build"
# A test that fails is run once more: under Wine a loaded machine has been seen to fail a child
# process start now and then. A fault that shows twice still fails the run.
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --label-exclude bench --repeat until-pass:2
