#!/usr/bin/env bash
# The Wine fixture of one test run.
#   wine-fixture.sh start STATE_DIR [plain|desktop KEEPER_EXE]: makes a fresh WINEPREFIX in STATE_DIR/prefix,
#     starts a persistent wineserver and an Xvfb display, and writes STATE_DIR/env for wine-run.sh. With
#     "desktop", every program of the prefix runs in one 1920x1080 Wine virtual desktop, which has a
#     notification area (unmanaged X11 windows have none), at 96 DPI. With a KEEPER_EXE, that program
#     holds the prefix's desktop open for the whole run (desktop_keeper.cpp says why).
#   wine-fixture.sh restart STATE_DIR: for the tests that end the prefix's wineserver: starts a
#     persistent one again and, when start had a KEEPER_EXE, the keeper, and waits until its desktop is up.
#   wine-fixture.sh stop STATE_DIR: stops the processes that start recorded, by their process ids.
set -euo pipefail
[ -n "${WENDRAKE_FIXTURE_TRACE:-}" ] && set -x
command=$1
state=$2
kind=${3:-}
keeper=${4:-}
prefix="$state/prefix"

stop_recorded() {
  # Ends this prefix's Windows processes through its own wineserver; killing the server alone leaves
  # services.exe and friends running.
  if [ -f "$state/wineserver.pid" ] && kill -0 "$(cat "$state/wineserver.pid")" 2>/dev/null; then
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  fi
  for name in keeper xvfb wineserver; do
    if [ -f "$state/$name.pid" ]; then
      kill "$(cat "$state/$name.pid")" 2>/dev/null || true
      rm -f "$state/$name.pid"
    fi
  done
}

# A persistent wineserver for the prefix of the environment, recorded for stop.
start_server() {
  setsid wineserver -f -p </dev/null >/dev/null 2>&1 &
  echo $! > "$state/wineserver.pid"
}

# Runs one set-up step with its output kept in the fixture's log, shown when the step fails.
step() {
  if ! "$@" >>"$state/fixture.log" 2>&1; then
    echo "wine fixture: '$*' failed; its log:" >&2
    tail -n 40 "$state/fixture.log" >&2
    exit 1
  fi
}

start_once() {
  stop_recorded
  rm -rf "$prefix"
  mkdir -p "$state"
  : > "$state/fixture.log"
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
    echo "wine fixture: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display"

  mkdir -p "$prefix"
  start_server
  step wineboot -i

  # The Windows UI fonts become WenQuanYi Micro Hei, a CJK font of outlines only: WenQuanYi Zen Hei's
  # embedded bitmap strikes, which Wine draws at 12 to 16 pixels, drop strokes of 选, 一 and 读.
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
"Microsoft YaHei UI"="WenQuanYi Micro Hei"
"Microsoft YaHei"="WenQuanYi Micro Hei"
"Segoe UI"="WenQuanYi Micro Hei"
REG
  step wine regedit /S "$(winepath -w "$state/settings.reg")"
  step winecfg -v win10
  if [ "$kind" = desktop ]; then
    # Set last, so that no set-up program opens the desktop.
    cat > "$state/desktop.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="1920x1080"

[HKEY_CURRENT_USER\Control Panel\Desktop]
"LogPixels"=dword:00000060
REG
    step wine regedit /S "$(winepath -w "$state/desktop.reg")"
  fi
  # Wine's own messages stay off unless a caller asks for some with WENDRAKE_WINEDEBUG (the cycle
  # tables want its errors).
  printf 'export WINEPREFIX=%q\nexport DISPLAY=%q\nexport WINEDEBUG="${WENDRAKE_WINEDEBUG:--all}"\nexport WINEDLLOVERRIDES=%q\n' \
    "$prefix" "$DISPLAY" "$WINEDLLOVERRIDES" > "$state/env"
  rm -f "$state/keeper.exe"
  if [ -n "$keeper" ]; then
    printf '%s\n' "$keeper" > "$state/keeper.exe"
    start_keeper
  fi
}

# Starts the recorded keeper in the prefix (with the environment of $state/env) and waits until its
# window exists: the desktop is up then.
start_keeper() {
  local ready
  ready="$(readlink -f "$state")/keeper.ready"
  rm -f "$ready"
  # The Windows name by Wine's Z: drive, not winepath: after a restart the first program of the new
  # server brings up Wine's services, which would inherit a command substitution's pipe.
  setsid wine "$(cat "$state/keeper.exe")" "Z:${ready//\//\\}" </dev/null >/dev/null 2>&1 &
  echo $! > "$state/keeper.pid"
  for _ in $(seq 1 600); do
    [ -e "$ready" ] && return 0
    if ! kill -0 "$(cat "$state/keeper.pid")" 2>/dev/null; then
      echo "wine fixture: the desktop keeper ended at once" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "wine fixture: the desktop keeper made no window in 60 s" >&2
  exit 1
}

case "$command" in
start)
  # A loaded machine has been seen to fail the first start now and then; one clean retry.
  if ! ( start_once ); then
    echo "wine fixture: starting again" >&2
    stop_recorded
    start_once
  fi
  ;;
restart)
  . "$state/env"
  start_server
  if [ -f "$state/keeper.exe" ]; then
    start_keeper
  fi
  ;;
stop)
  stop_recorded
  # Tests of the installer end their prefix's wineserver on purpose, so the recorded one may be gone
  # while a later one still serves the prefix: end whatever serves it.
  if [ -d "$prefix" ]; then
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  fi
  ;;
*)
  echo "usage: $0 start STATE_DIR [plain|desktop KEEPER_EXE] | restart STATE_DIR | stop STATE_DIR" >&2
  exit 2
  ;;
esac
