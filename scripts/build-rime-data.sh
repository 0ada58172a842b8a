#!/usr/bin/env bash
# Assembles the shared Rime data folder OUTDIR (shipped as Resources/rime) and
# compiles it with rime_deployer into OUTDIR/build, so that nothing is deployed
# at run time.
#
# Usage: scripts/build-rime-data.sh OUTDIR
# Sources: data/rime (our schema and default.yaml), the system's Rime data
# folder (RIME_DATA, default /usr/share/rime-data) for the dictionary, the
# vocabulary that compiles it and the presets, and the system's OpenCC data
# (OPENCC_DATA, default /usr/share/opencc) for the simplifier; RIME_DEPLOYER
# names the deployer (default: rime_deployer from PATH).
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ours="$here/data/rime"
system="${RIME_DATA:-/usr/share/rime-data}"
opencc="${OPENCC_DATA:-/usr/share/opencc}"
deployer="${RIME_DEPLOYER:-rime_deployer}"

command -v "$deployer" >/dev/null || { echo "rime_deployer not found (librime-bin)" >&2; exit 1; }

# From the system data: the dictionary, the preset vocabulary it is compiled
# with (not read at run time), the prelude presets the schema imports, and the
# simplifier's OpenCC configuration with its dictionaries.
system_files=(luna_pinyin.dict.yaml essay.txt punctuation.yaml key_bindings.yaml)
opencc_files=(t2s.json TSPhrases.ocd2 TSCharacters.ocd2)
for f in "${system_files[@]}"; do
  [[ -f "$system/$f" ]] || { echo "missing $system/$f" >&2; exit 1; }
done
for f in "${opencc_files[@]}"; do
  [[ -f "$opencc/$f" ]] || { echo "missing $opencc/$f (libopencc-data)" >&2; exit 1; }
done

mkdir -p "$1"
out="$(cd "$1" && pwd)"
rm -rf "$out/build" "$out/opencc"
rm -f "$out/"*.dict.yaml
cp "$ours/quivelin_pinyin.schema.yaml" "$ours/default.yaml" "$out/"
for f in "${system_files[@]}"; do
  cp "$system/$f" "$out/"
done
mkdir "$out/opencc"
for f in "${opencc_files[@]}"; do
  cp "$opencc/$f" "$out/opencc/"
done

# The deployer writes user files (installation.yaml, user.yaml) into its user
# folder: give it a throwaway one so they never ship.
user="$(mktemp -d)"
trap 'rm -rf "$user"' EXIT
log="$user/deployer.log"
if ! (cd "$user" && "$deployer" --build "$user" "$out" "$out/build") >"$log" 2>&1; then
  cat "$log" >&2
  echo "rime_deployer failed" >&2
  exit 1
fi

# rime_deployer reports a failed schema only in its log: check the outputs.
for f in quivelin_pinyin.schema.yaml default.yaml luna_pinyin.prism.bin \
         luna_pinyin.table.bin luna_pinyin.reverse.bin; do
  if [[ ! -s "$out/build/$f" ]]; then
    cat "$log" >&2
    echo "rime_deployer did not produce build/$f" >&2
    exit 1
  fi
done
# Text dumps of the tables and the vocabulary are not read at run time.
rm -f "$out/build/"*.txt "$out/essay.txt"
