#!/usr/bin/env bash
# The shared user dictionary's costs (bench/user_db_bench.cpp) at 0, 20,000 and 100,000 learnt entries
# written once and at 100,000 written 5 times over, and the key path's figures (bench/typing_bench.cpp, bench/rime_bench.cpp), with the build's rime.dll
# and with another one (an earlier build's) side by side, in one run under the test build's Wine fixture.
# Usage: bench/run-user-db-bench.sh BUILD_DIR OTHER_RIME_DLL   (a test build, e.g. build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
other=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
bin="$build/tests/bin"
cmake --build "$build" --target user_db_bench typing_bench rime_bench rime_typist desktop_keeper

work=$(mktemp -d)
state="$build/wine"
"$root/tests/support/wine-fixture.sh" start "$state" plain "$bin/desktop_keeper.exe" >/dev/null
trap '"$root/tests/support/wine-fixture.sh" stop "$state" >/dev/null || true; rm -rf "$work"' EXIT
. "$state/env"

for variant in build other; do
  folder="$work/$variant"
  mkdir -p "$folder"
  ln -s "$bin/Resources" "$folder/Resources"
  cp "$bin/user_db_bench.exe" "$bin/typing_bench.exe" "$bin/rime_bench.exe" "$bin/rime_typist.exe" \
     "$bin/libsodium.dll" "$folder/"
  if [[ $variant == build ]]; then cp "$bin/rime.dll" "$folder/"; else cp "$other" "$folder/rime.dll"; fi
done
# Three runs of each, alternating so that both see the same load of the machine; the median of each
# figure.
runs=3
# ENTRIESxTIMES: the entries, each written that many times.
dictionaries="0x1 20000x1 100000x1 100000x5"
for run in $(seq "$runs"); do
  for dictionary in $dictionaries; do
    for variant in build other; do
      (cd "$work/$variant" && wine ./user_db_bench.exe ${dictionary/x/ } 2>/dev/null | tr -d '\r') \
        >> "$work/$variant.$dictionary"
    done
  done
done
for run in $(seq "$runs"); do
  for variant in build other; do
    (cd "$work/$variant" && wine ./typing_bench.exe 2>/dev/null | tr -d '\r') >> "$work/$variant.typing"
    (cd "$work/$variant" && wine ./rime_bench.exe 2>/dev/null | tr -d '\r') >> "$work/$variant.rime"
  done
done

value() { awk -v k="$1" '$1 == k { print $2 }' "$2" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
printf '%-28s %11s %12s %12s   (median of %d runs)\n' figure dictionary build other "$runs"
for dictionary in $dictionaries; do
  for figure in activation_us first_key_us learnt_shown_after_us learnt_shown_at_key slowest_key_until_learnt_us \
                second_activation_us second_first_key_us commit_key_median_us commit_key_max_us \
                take_in_key_median_us take_in_key_max_us close_us lines_before_close lines_after_close \
                private_kib working_set_kib peak_private_kib peak_working_set_kib; do
    printf '%-28s %11s %12s %12s\n' "$figure" "$dictionary" "$(value "$figure" "$work/build.$dictionary")" \
      "$(value "$figure" "$work/other.$dictionary")"
  done
done
# typing_bench's lines are "window|no_window|rime FIGURE VALUE", rime_bench's "FIGURE VALUE".
typing() { awk -v l="$1" -v k="$2" '$1 == l && $2 == k { print $3 }' "$3" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
for figure in "window median_us" "window p99_us" "window mean_us" "no_window median_us" "no_window p99_us" \
              "no_window mean_us" "rime median_us" "rime first_key_median_us"; do
  read -r label key <<<"$figure"
  printf '%-28s %11s %12s %12s\n' "$key" "typing:$label" "$(typing "$label" "$key" "$work/build.typing")" \
    "$(typing "$label" "$key" "$work/other.typing")"
done
for figure in start_us median_us p99_us mean_us; do
  printf '%-28s %11s %12s %12s\n' "$figure" rime_bench "$(value "$figure" "$work/build.rime")" \
    "$(value "$figure" "$work/other.rime")"
done
