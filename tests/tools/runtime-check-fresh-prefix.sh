#!/usr/bin/env bash
# Runs WendrakeRuntimeCheck from a complete installation folder in a new, never used WINEPREFIX and checks
# its output, its exit code, and that it left nothing in the user's local application data or temporary
# folder.
#   runtime-check-fresh-prefix.sh TEST_BIN WORK_DIR
set -euo pipefail
bin=$1
work=$2

rm -rf "$work"
install="$work/install"
mkdir -p "$install/Resources"
cp "$bin/WendrakeRuntimeCheck.exe" "$bin/WendrakeIme.dll" "$bin/rime.dll" "$bin/libsodium.dll" "$install/"
cp "$bin/Resources/cedict.tsv" "$install/Resources/"
cp -r "$bin/Resources/rime" "$install/Resources/"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml=d"
unset DISPLAY
mkdir -p "$WINEPREFIX"
# Ends this prefix's own wineserver and the processes it started.
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1

code=0
wine "$install/WendrakeRuntimeCheck.exe" >"$work/out" 2>/dev/null || code=$?

expected="$work/expected"
for label in "x64 Windows host" "TSF DLL loads (does not register or prove keyboard activation)" \
    "TSF COM exports" "offline English glossary opens" "offline hello definition" \
    "offline learning definition" "unknown word is not fabricated" "official Rime runtime loads" \
    "Rime API matches" "isolated Rime session" "shipped Chinese schema opens" \
    "nihao produces hello candidate" "space commits hello in isolated engine" \
    "isolated diagnostic data removed"; do
  printf 'PASS %s\n' "$label"
done >"$expected"
printf '\nOffline runtime checks passed. Real Notepad/WeChat/WPS typing and installation still require acceptance.\n' \
  >>"$expected"

failed=0
if ! cmp -s "$expected" "$work/out"; then
  echo "unexpected output:" >&2
  diff "$expected" "$work/out" >&2 || true
  failed=1
fi
if [ "$code" -ne 0 ]; then
  echo "exit code $code, expected 0" >&2
  failed=1
fi
shopt -s nullglob
locals=("$WINEPREFIX"/drive_c/users/*/AppData/Local)
if [ "${#locals[@]}" -ne 1 ]; then
  echo "no single local application data folder in the new prefix" >&2
  failed=1
else
  if [ -e "${locals[0]}/Wendrake" ]; then
    echo "the check created ${locals[0]}/Wendrake" >&2
    failed=1
  fi
  leftovers=("${locals[0]}"/Temp/Wendrake-Diagnostic-*)
  if [ "${#leftovers[@]}" -ne 0 ]; then
    echo "the check left ${leftovers[*]}" >&2
    failed=1
  fi
fi
if [ "$failed" -eq 0 ]; then
  wineserver -k 2>/dev/null || true
  trap - EXIT
  rm -rf "$work"
fi
exit "$failed"
