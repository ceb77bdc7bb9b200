#!/usr/bin/env bash
# tools/demo.sh BUILD_DIR CERTS_DIR
# Starts the local fake VARN service and opens the desktop client against it
# on this display. Without a display, an Xvfb screen with openbox is started
# and this script says how to look at it.
#
# One demo runs per data folder (build/demo-data, or VARN_DEMO_DATA): a second
# start while one runs brings that demo's window forward, says so, and leaves
# its files alone.
#
# The demo runs on a D-Bus session of its own with a keyring of its own
# (unencrypted, in the data folder), made ready here, so that storing the WMS
# credential asks for no keyring password and nothing lands in the user's own
# keyring.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR CERTS_DIR}
certs=${2:?usage: tools/demo.sh BUILD_DIR CERTS_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
certs=$(cd "$certs" && pwd)
client="$build/src/app/varn-desktop"
[ -x "$client" ] || { echo "demo: $client is not built" >&2; exit 1; }

# The client keeps its state here, apart from a real installation's.
data="${VARN_DEMO_DATA:-$root/build/demo-data}"
mkdir -p "$data"
data=$(cd "$data" && pwd)
info="$data/demo.info"

# Held for the demo's whole life (also across the re-start on its own bus
# below, which inherits the descriptor); children do not get it.
if [ -z "${VARN_DEMO_LOCKED:-}" ]; then
  exec 9>>"$data/demo.lock"
  if ! flock -n 9; then
    # Another demo runs on this folder: wake its client as a second start of
    # the program does, on that demo's display and runtime directory.
    exec 9>&-
    if [ ! -s "$info" ]; then
      echo "demo: a demo is starting in $data; its window comes up shortly. Nothing was changed."
      exit 0
    fi
    declare -A was=()
    while IFS='=' read -r key value; do was[$key]=$value; done < "$info"
    echo "demo: a demo is already running (pid ${was[pid]:-?}, display ${was[display]:-?}, service ${was[origin]:-?}, data in $data)."
    status=0
    woke=$(env DISPLAY="${was[display]:-}" XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="${was[runtime]:-}" \
      VARN_SERVICE_ORIGIN="${was[origin]:-}" NO_AT_BRIDGE=1 "$client" 2>&1 >/dev/null) || status=$?
    if [ "$status" -eq 0 ]; then
      echo "demo: brought its VARN window forward; its files were left alone. Close that window to end it."
    else
      echo "demo: could not reach its window (the client said: ${woke:-nothing}); its files were left alone." >&2
    fi
    echo "demo: for a second demo beside it, give it a folder of its own: VARN_DEMO_DATA=/tmp/demo2 ./run demo"
    exit "$status"
  fi
  export VARN_DEMO_LOCKED=1
fi

# A session bus of the demo's own: the keyring below answers on it, and it
# ends with the demo. The bus and the services it starts write to their
# standard output and error: that goes to bus.log, the demo's own lines to
# the terminal.
if [ -z "${VARN_DEMO_BUS:-}" ] && command -v dbus-run-session >/dev/null; then
  export VARN_DEMO_BUS=1
  exec 6>&1 8>&2
  exec dbus-run-session -- "$0" "$build" "$certs" >"$data/bus.log" 2>&1
fi
if [ -n "${VARN_DEMO_BUS:-}" ] && { true >&8; } 2>/dev/null; then
  exec 1>&6 2>&8 6>&- 8>&-
fi

pids=()
. "$root/tools/session-bus.sh"
# dbus-run-session, which runs the demo's own session bus (never the user's).
bus_runner=""
if [ -n "${VARN_DEMO_BUS:-}" ]; then bus_runner=$PPID; fi
cleanup() {
  rm -f "$info"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The accessibility bus the client brought up on the demo's session bus
  # ends with the demo, and so does that bus when a closed terminal has
  # ended dbus-run-session first.
  if [ -n "$bus_runner" ]; then
    end_accessibility_bus
    end_session_bus_without "$bus_runner"
  fi
}
trap cleanup EXIT INT TERM HUP

if [ -z "${DISPLAY:-}" ]; then
  . "$root/tools/virtual-screen.sh"
  virtual_screen 50 1920x1080 9>&-
  echo "demo: no display was set; the client runs on the virtual screen $DISPLAY."
  # Only what is installed here is offered: the demo's packages bring no
  # viewer of their own.
  viewers=0
  if command -v import >/dev/null; then
    echo "demo: to look at it: DISPLAY=$DISPLAY import -window root /tmp/varn-demo.png"
    viewers=1
  fi
  if command -v x11vnc >/dev/null; then
    echo "demo: to work in it: x11vnc -display $DISPLAY, then a VNC viewer on port 5900"
    viewers=1
  fi
  if [ "$viewers" = 0 ]; then
    echo "demo: nothing to look at it is installed; for a picture of it: apt-get install imagemagick," \
      "then DISPLAY=$DISPLAY import -window root /tmp/varn-demo.png"
  fi
fi

# The keyring, ready before the client asks for it: no prompt for a new
# keyring password appears.
if [ -n "${VARN_DEMO_BUS:-}" ]; then
  . "$root/tools/session-keyring.sh"
  ready_keyring "$data/keyring"
fi

export XDG_DATA_HOME="$data"

# The fake service takes its usual ports, or free ones when something else
# holds them (the client is then told the origin; a sign-in kept by the page
# belongs to the usual origin only).
ready="$XDG_DATA_HOME/fake-service.ready"
start_service() {  # start_service PORT FRAME-PORT: true once it listens
  rm -f "$ready"
  # VARN_DEMO_SERVICE_ARGS: more arguments for the service (the tests give it
  # a scenario folder through which they drive the pages). It keeps the
  # account's tasks in the data folder, as the client keeps its ledger: a
  # question still waiting at the close is asked again at the next start.
  # shellcheck disable=SC2086
  python3 "$root/tests/fakes/varn_service.py" --demo --port "$1" --frame-port "$2" ${VARN_DEMO_SERVICE_ARGS:-} \
    --state "$XDG_DATA_HOME/demo-service.json" \
    --cert "$certs/service.pem" --key "$certs/service.key" > "$ready" 2> "$XDG_DATA_HOME/fake-service.err" 9>&- &
  local pid=$!
  for _ in $(seq 1 200); do
    if grep -q '^ready' "$ready" 2>/dev/null; then
      pids+=("$pid")
      # What it said while starting (a kept state it could not read).
      grep '^demo service: ' "$XDG_DATA_HOME/fake-service.err" >&2 || true
      return 0
    fi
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

# The process listening on PORT (on 127.0.0.1 or every address), when this
# user may see it.
listener_of() {
  local hex inode fd link
  hex=$(printf '%04X' "$1")
  inode=$(awk -v p=":$hex" '($2 == "0100007F" p || $2 == "00000000" p) && $4 == "0A" { print $10; exit }' \
    /proc/net/tcp 2>/dev/null)
  [ -n "$inode" ] || return 1
  for fd in /proc/[0-9]*/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    if [ "$link" = "socket:[$inode]" ]; then
      fd=${fd#/proc/}
      echo "${fd%%/*}"
      return 0
    fi
  done
  return 1
}

# Which WMS program holds the port: another demo's stand-in (named by that
# demo's data folder, where its pairing is kept), or some other program.
wms_holder() {
  local pid args=() i
  if ! pid=$(listener_of 17254); then
    echo "a program whose process this user cannot see"
    return
  fi
  mapfile -d '' args < "/proc/$pid/cmdline" 2>/dev/null || true
  if [[ "${args[*]}" == *fake_wms.py* ]]; then
    for ((i = 0; i + 1 < ${#args[@]}; i++)); do
      if [ "${args[i]}" = "--state" ]; then
        echo "the fake WMS program of the demo in $(dirname "${args[i+1]}") (pid $pid), whose pairing is kept there"
        return
      fi
    done
  fi
  echo "pid $pid (${args[*]:-unknown})"
}

# The local WMS query program's stand-in, for pairing with code 12345678. It
# keeps its pairing in the data folder, as the client keeps the credential
# there: a paired demo stays paired when it starts again. The client knows
# one WMS port: when a program already listens there (another demo's), this
# demo pairs with that one and says which it is.
if (exec 3<>/dev/tcp/127.0.0.1/17254) 2>/dev/null; then
  echo "demo: WMS program: 127.0.0.1:17254 is taken, so this demo uses the one there: $(wms_holder)."
else
  rm -f "$data/fake-wms.ready"
  python3 "$root/tests/fakes/fake_wms.py" --port 17254 --code 12345678 --state "$data/fake-wms-pairing.json" \
    >"$data/fake-wms.ready" 2>"$data/fake-wms.err" 9>&- &
  pids+=($!)
  # Listening before the workspace page asks it whether it is paired.
  for _ in $(seq 1 100); do
    grep -q '^port' "$data/fake-wms.ready" 2>/dev/null && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^port' "$data/fake-wms.ready" 2>/dev/null; then
    echo "demo: fake WMS program on 127.0.0.1:17254 (pairing code 12345678)"
  else
    echo "demo: the fake WMS program did not start (see $data/fake-wms.err); pairing will not work." >&2
  fi
fi

# What a second start needs to find this demo's window.
printf 'pid=%s\ndisplay=%s\norigin=%s\nruntime=%s\n' "$$" "$DISPLAY" "$VARN_SERVICE_ORIGIN" \
  "${XDG_RUNTIME_DIR:-}" > "$info.tmp"
mv "$info.tmp" "$info"

echo "demo: starting the client; close the VARN window to end the demo."
echo "demo: sign in on the workspace page, grant a folder in 电脑访问, then start a task in Zorlet."
status=0
"$client" 9>&- 2> >(tee "$XDG_DATA_HOME/client.err" >&2) || status=$?
if [ "$status" -ne 0 ] && grep -qi display "$XDG_DATA_HOME/client.err"; then
  echo "demo: the client could not open the display $DISPLAY; run 'unset DISPLAY' first for a virtual screen." >&2
fi
exit "$status"
