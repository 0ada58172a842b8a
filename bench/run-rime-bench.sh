#!/usr/bin/env bash
# Per-key latency of RimeEngine::process under Wine with the shipped rime.dll against the same
# librime calls made natively, over the same typing script and the same shipped data.
# Usage: bench/run-rime-bench.sh [BUILD_DIR]   (a test build, default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/tests/bin"
cmake --build "$build" --target rime_bench

work=$(mktemp -d)
prefix="$work/prefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -Wall -Wextra -I"$root" -o "$work/rime_bench_native" "$root/bench/rime_bench.cpp" -lrime
echo "native:"
"$work/rime_bench_native" "$bin/Resources/rime" | tee "$work/native.txt"

export WINEPREFIX="$prefix" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1
wineserver -p 2>/dev/null || true  # keep it up between the runs
echo "wine, RimeEngine with the shipped rime.dll:"
wine "$bin/rime_bench.exe" 2>/dev/null | tr -d '\r' | tee "$work/wine.txt"

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
awk -v nm="$(value median_us "$work/native.txt")" -v wm="$(value median_us "$work/wine.txt")" \
    -v np="$(value p99_us "$work/native.txt")" -v wp="$(value p99_us "$work/wine.txt")" \
    'BEGIN { printf "ratio median %.3f\nratio p99 %.3f\n", wm / nm, wp / np }'
