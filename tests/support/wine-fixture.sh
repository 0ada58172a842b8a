#!/usr/bin/env bash
# The Wine fixture of one test run.
#   wine-fixture.sh start STATE_DIR: makes a fresh WINEPREFIX in STATE_DIR/prefix, starts a persistent
#     wineserver and an Xvfb display, and writes STATE_DIR/env for wine-run.sh.
#   wine-fixture.sh stop STATE_DIR: stops the processes that start recorded, by their process ids.
set -euo pipefail
command=$1
state=$2
prefix="$state/prefix"

stop_recorded() {
  # Ends this prefix's Windows processes through its own wineserver; killing the server alone leaves
  # services.exe and friends running.
  if [ -f "$state/wineserver.pid" ] && kill -0 "$(cat "$state/wineserver.pid")" 2>/dev/null; then
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  fi
  for name in xvfb wineserver; do
    if [ -f "$state/$name.pid" ]; then
      kill "$(cat "$state/$name.pid")" 2>/dev/null || true
      rm -f "$state/$name.pid"
    fi
  done
}

case "$command" in
start)
  stop_recorded
  rm -rf "$prefix"
  mkdir -p "$state"
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe,winedbg.exe,mscoree,mshtml=d"
  unset DISPLAY

  # A free display number for this run, chosen by Xvfb itself.
  rm -f "$state/display"
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$state/display" </dev/null >/dev/null 2>&1 &
  echo $! > "$state/xvfb.pid"
  for _ in $(seq 1 100); do
    [ -s "$state/display" ] && break
    sleep 0.1
  done
  display=$(tr -dc 0-9 < "$state/display")
  if [ -z "$display" ]; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display"

  mkdir -p "$prefix"
  setsid wineserver -f -p </dev/null >/dev/null 2>&1 &
  echo $! > "$state/wineserver.pid"
  wineboot -i >/dev/null 2>&1

  cat > "$state/settings.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\DllOverrides]
"winemenubuilder.exe"=""
"winedbg.exe"=""
"mscoree"=""
"mshtml"=""

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"Microsoft YaHei UI"="WenQuanYi Zen Hei"
"Microsoft YaHei"="WenQuanYi Zen Hei"
"Segoe UI"="WenQuanYi Zen Hei"
REG
  wine regedit /S "$(winepath -w "$state/settings.reg")" >/dev/null 2>&1
  winecfg -v win10 >/dev/null 2>&1

  printf 'export WINEPREFIX=%q\nexport DISPLAY=%q\nexport WINEDEBUG=-all\nexport WINEDLLOVERRIDES=%q\n' \
    "$prefix" "$DISPLAY" "$WINEDLLOVERRIDES" > "$state/env"
  ;;
stop)
  stop_recorded
  ;;
*)
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
