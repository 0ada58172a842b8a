#!/usr/bin/env bash
# Publishes the test build's package as a release would be, for the whole road under Wine.
#   publish-test-release.sh TOOL PACKAGE_DIR KEY_FILE OUT_DIR
# OUT_DIR receives what goes onto the download host (the package, manifest.json, notices.json) and
# unpacked/, the package as Debian's unzip unpacks it, for the PowerShell stand-in to put in place.
set -euo pipefail
tool=$1 package=$2 key=$3 out=$4

rm -rf "$out"
mkdir -p "$out"
printf '修复了若干问题。' >"$out/notes.txt"
cat >"$out/notice-list.json" <<'LIST'
[{"id": "published-1", "title": "维护通知", "body": "服务将于周六维护。\n请提前保存。", "minBuild": 1, "maxBuild": 100}]
LIST
"$tool" package "$package" "$out"
zip=("$out"/Wendrake-*-x64.zip)
"$tool" manifest "$key" "${zip[0]}" "$out/manifest.json" --days 2 --notes "$out/notes.txt" --priority important
"$tool" notices "$key" "$out/notice-list.json" "$out/notices.json" --days 2
unzip -q "${zip[0]}" -d "$out/unpacked"
