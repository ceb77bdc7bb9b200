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

python3 "$root/tests/fakes/varn_service.py" --cert "$certs/service.pem" --key "$certs/service.key" \
  > >(grep -m1 -q ready && echo "demo: fake VARN service on https://127.0.0.1:18443") &
pids+=($!)
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/18443) 2>/dev/null && break
  sleep 0.1
done

# The local WMS query program's stand-in, for pairing with code 12345678.
if ! (exec 3<>/dev/tcp/127.0.0.1/17254) 2>/dev/null; then
  python3 "$root/tests/fakes/fake_wms.py" --port 17254 --code 12345678 >/dev/null 2>&1 &
  pids+=($!)
  echo "demo: fake WMS program on 127.0.0.1:17254 (pairing code 12345678)"
fi

echo "demo: starting the client; close the VARN window to end the demo."
"$client"
