#!/usr/bin/env bash
# Runs every test: first the protocol helpers' native sanitizer tests and fuzzers
# (scripts/fuzz-native.sh), then the Windows programs and their tests, built and run under Wine.
# ctest's summary of the Wine run comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${WENDRAKE_TEST_BUILD_DIR:-$root/build/test}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/fuzz-native.sh"
# Line tables only (-g1): enough for a debugger's backtrace, and a quarter less compile time and far
# smaller objects than full debug information, which a 2-core build machine feels.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDRAKE_TESTS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$build"
# Every failure fails the run. The one symptom retried is a Wine child process that did not start,
# retried once inside the harness (tests/support) with a line on the test's output.
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --label-exclude "bench|soak"
