#!/usr/bin/env bash
# tools/demo.sh BUILD_DIR CERTS_DIR
# Starts the local fake VARN service and opens the desktop client against it
# on this display. Without a display, an Xvfb screen with openbox is started
# and this script says how to look at it.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR CERTS_DIR}
certs=${2:?usage: tools/demo.sh BUILD_DIR CERTS_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
client="$build/src/app/varn-desktop"
[ -x "$client" ] || { echo "demo: $client is not built" >&2; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
  . "$root/tools/virtual-screen.sh"
  virtual_screen 50 1920x1080
  echo "demo: no display was set; the client runs on the virtual screen $DISPLAY."
  echo "demo: to look at it: DISPLAY=$DISPLAY import -window root /tmp/varn-demo.png"
  echo "demo: (or attach a VNC server: x11vnc -display $DISPLAY)"
fi

# The client keeps its state here, apart from a real installation's.
export XDG_DATA_HOME="${VARN_DEMO_DATA:-$root/build/demo-data}"
mkdir -p "$XDG_DATA_HOME"

# The fake service takes its usual ports, or free ones when something else
# holds them (the client is then told the origin; a sign-in kept by the page
# belongs to the usual origin only).
ready="$XDG_DATA_HOME/fake-service.ready"
start_service() {  # start_service PORT FRAME-PORT: true once it listens
  rm -f "$ready"
  python3 "$root/tests/fakes/varn_service.py" --demo --port "$1" --frame-port "$2" \
    --cert "$certs/service.pem" --key "$certs/service.key" > "$ready" 2> "$XDG_DATA_HOME/fake-service.err" &
  local pid=$!
  for _ in $(seq 1 200); do
    grep -q '^ready' "$ready" 2>/dev/null && { pids+=("$pid"); return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  return 1
}
if ! start_service 18443 18444; then
  echo "demo: port 18443 or 18444 is taken (another demo or a test run?); using free ports instead."
  start_service 0 0 || { echo "demo: the fake VARN service did not start:" >&2; cat "$XDG_DATA_HOME/fake-service.err" >&2; exit 1; }
fi
read -r _ port _ < "$ready"
export VARN_SERVICE_ORIGIN="https://127.0.0.1:$port"
echo "demo: fake VARN service on $VARN_SERVICE_ORIGIN"

# The local WMS query program's stand-in, for pairing with code 12345678.
if ! (exec 3<>/dev/tcp/127.0.0.1/17254) 2>/dev/null; then
  python3 "$root/tests/fakes/fake_wms.py" --port 17254 --code 12345678 >/dev/null 2>&1 &
  pids+=($!)
  echo "demo: fake WMS program on 127.0.0.1:17254 (pairing code 12345678)"
fi

echo "demo: starting the client; close the VARN window to end the demo."
echo "demo: sign in on the workspace page, grant a folder in 电脑访问, then start a task in Zorlet."
status=0
"$client" 2> >(tee "$XDG_DATA_HOME/client.err" >&2) || status=$?
if [ "$status" -ne 0 ] && grep -qi display "$XDG_DATA_HOME/client.err"; then
  echo "demo: the client could not open the display $DISPLAY; run 'unset DISPLAY' first for a virtual screen." >&2
fi
exit "$status"
