#!/usr/bin/env bash
# tools/demo.sh BUILD_DIR CERTS_DIR
# Starts the local fake VARN service and opens the desktop client against it
# on this display. Without a display, an Xvfb screen with openbox is started
# and this script says how to look at it.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR CERTS_DIR}
certs=${2:?usage: tools/demo.sh BUILD_DIR CERTS_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
client="$build/src/lib/varn-desktop"
[ -x "$client" ] || { echo "demo: $client is not built" >&2; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 50 99); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.05; done
  openbox >/dev/null 2>&1 &
  pids+=($!)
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
ports=(--port 18443 --frame-port 18444)
if (exec 3<>/dev/tcp/127.0.0.1/18443) 2>/dev/null || (exec 3<>/dev/tcp/127.0.0.1/18444) 2>/dev/null; then
  echo "demo: port 18443 or 18444 is taken (another demo or a test run?); using free ports instead."
  ports=(--port 0 --frame-port 0)
fi
ready="$XDG_DATA_HOME/fake-service.ready"
rm -f "$ready"
python3 "$root/tests/fakes/varn_service.py" --demo "${ports[@]}" \
  --cert "$certs/service.pem" --key "$certs/service.key" > "$ready" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^ready' "$ready" 2>/dev/null && break
  sleep 0.1
done
read -r word port _ < "$ready" || true
[ "${word:-}" = ready ] || { echo "demo: the fake VARN service did not start" >&2; exit 1; }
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
