#!/usr/bin/env bash
# Renders the brand icon's vector source into one Windows icon file:
#   scripts/build-icon.sh <source.svg> <output.ico>
# Images of 16, 20, 24, 32, 40, 48 and 64 pixels as 32-bit bitmaps with alpha, and 256 pixels as an
# embedded PNG. rsvg-convert writes no time or other varying chunk and icotool adds none, so the
# same source gives the same bytes on every build.
set -euo pipefail
source_svg=$1
output=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

small=()
for size in 16 20 24 32 40 48 64; do
  rsvg-convert --width "$size" --height "$size" --format png --output "$work/$size.png" "$source_svg"
  small+=("$work/$size.png")
done
rsvg-convert --width 256 --height 256 --format png --output "$work/256.png" "$source_svg"
icotool --create --output "$work/icon.ico" "${small[@]}" --raw="$work/256.png"
mv "$work/icon.ico" "$output"
