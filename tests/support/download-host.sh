#!/usr/bin/env bash
# The loopback download host of one test run.
#   download-host.sh start STATE_DIR PYTHON SCRIPT TLS_DIR: starts download_host.py on localhost:443 with
#     its control folder STATE_DIR/control, waits until it listens and records its process id.
#   download-host.sh stop STATE_DIR: stops the recorded process.
set -euo pipefail
command=$1
state=$2

stop_recorded() {
  if [ -f "$state/server.pid" ]; then
    kill "$(cat "$state/server.pid")" 2>/dev/null || true
    rm -f "$state/server.pid"
  fi
}

case "$command" in
start)
  python=$3 script=$4 tls=$5
  stop_recorded
  rm -rf "$state/control"
  mkdir -p "$state/control"
  rm -f "$state/ready"
  setsid "$python" "$script" --cert "$tls/localhost.pem" --key "$tls/localhost.key" \
    --untrusted-cert "$tls/untrusted.pem" --untrusted-key "$tls/untrusted.key" \
    --wrong-name-cert "$tls/wrong-name.pem" --wrong-name-key "$tls/wrong-name.key" \
    --control "$state/control" --port 443 --ready "$state/ready" </dev/null >"$state/server.out" 2>&1 &
  echo $! > "$state/server.pid"
  for _ in $(seq 1 100); do
    [ -s "$state/ready" ] && exit 0
    if ! kill -0 "$(cat "$state/server.pid")" 2>/dev/null; then
      echo "the download test host did not start:" >&2
      cat "$state/server.out" >&2
      rm -f "$state/server.pid"
      exit 1
    fi
    sleep 0.1
  done
  echo "the download test host did not come up in time" >&2
  stop_recorded
  exit 1
  ;;
stop)
  stop_recorded
  ;;
*)
  echo "usage: $0 start STATE_DIR PYTHON SCRIPT TLS_DIR | stop STATE_DIR" >&2
  exit 2
  ;;
esac
