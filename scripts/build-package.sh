#!/usr/bin/env bash
# Builds the shippable package into dist/: Payload/ with the Windows x64 programs and their data, and the
# installer WendrakeSetup.exe beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DWENDRAKE_TESTS=OFF -DWENDRAKE_DIST_DIR="$root/dist"
cmake --build "$build" --target dist
echo "Package written to $root/dist"
