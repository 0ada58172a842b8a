#!/usr/bin/env bash
# Builds the protocol helpers, the release documents and the glossary reader (over a stand-in for its
# few Win32 calls) for this machine with clang, AddressSanitizer and UBSan, runs their unit tests, then
# runs each libFuzzer target for WENDRAKE_FUZZ_SECONDS (default 60) from the seed corpus, all fuzzers at
# the same time.
# Any test failure, sanitizer report or fuzzer crash fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${WENDRAKE_NATIVE_BUILD_DIR:-$root/build/native}"
seconds="${WENDRAKE_FUZZ_SECONDS:-60}"
fuzzers=(parse unbase64 translation definition glossary)
# The companion's packet parser; a learning packet may be as long as a whole pipe message.
fuzzers+=(learning)
# The release manager's envelope, manifest and feed, each up to its document's size limit.
fuzzers+=(release_envelope release_manifest release_feed)
declare -A max_len=([learning]=32768 [release_envelope]=32768 [release_manifest]=32768 [release_feed]=65536)

CC=clang CXX=clang++ cmake -S "$root/tests/native" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$build" --output-on-failure

# The fuzzers grow their own copy of the corpus; the seeds in the repository stay as they are.
pids=()
for fuzzer in "${fuzzers[@]}"; do
  work="$build/fuzz/$fuzzer"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/tests/native/corpus/$fuzzer/"* "$work/corpus/"
  # A fuzzer that needs a file (the glossary reader's) writes it here.
  WENDRAKE_FUZZ_SCRATCH="$work/scratch" \
    "$build/fuzz_$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$fuzzer]:-4096}" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!fuzzers[@]}"; do
  fuzzer=${fuzzers[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$fuzzer: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz/$fuzzer/log" || true)"
  else
    echo "fuzz_$fuzzer FAILED; log and crashing input in $build/fuzz/$fuzzer" >&2
    tail -n 40 "$build/fuzz/$fuzzer/log" >&2
    status=1
  fi
done
exit $status
