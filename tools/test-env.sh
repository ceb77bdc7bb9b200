#!/usr/bin/env bash
# Runs a command inside the services the tests need: a D-Bus session with an
# unlocked keyring, an X server (Xvfb, 1920x1080x24) with openbox, and a
# private XDG runtime directory. Everything started here ends with the command.
set -euo pipefail
if [ -z "${VARN_TEST_ENV_INNER:-}" ]; then
  export VARN_TEST_ENV_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

runtime=$(mktemp -d /tmp/varn-test-runtime.XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
# Caches, settings and data of everything the tests start (WebKit's disk
# cache, GTK and dconf settings, Mesa's shader cache) are this run's own:
# two runs on one machine never meet in the home folder.
for d in cache config data; do mkdir -p "$runtime/home-$d"; done
export XDG_CACHE_HOME="$runtime/home-cache" XDG_CONFIG_HOME="$runtime/home-config" XDG_DATA_HOME="$runtime/home-data"
# Services the bus starts on demand (the accessibility bus) must see the
# private runtime dir too, or they share ~/.cache with every other session.
dbus-update-activation-environment XDG_RUNTIME_DIR XDG_CACHE_HOME XDG_CONFIG_HOME XDG_DATA_HOME >/dev/null 2>&1 || true
pids=()
. "$(dirname "$0")/session-bus.sh"
cleanup() {
  end_accessibility_bus
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$runtime"
}
trap cleanup EXIT

# Keyring: a throw-away, unlocked "login" collection (a plain-text keyring
# file in the private runtime dir), answering on this session bus; the daemon
# leaves when the bus does.
if command -v gnome-keyring-daemon >/dev/null; then
  mkdir -p "$runtime/keyring/keyrings"
  printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
    > "$runtime/keyring/keyrings/login.keyring"
  printf login > "$runtime/keyring/keyrings/default"
  chmod -R go-rwx "$runtime/keyring"
  eval "$(XDG_DATA_HOME="$runtime/keyring" gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
fi

# X server on a free display number, which the server picks itself and names
# once it listens: test runs starting at the same moment never share one.
if command -v Xvfb >/dev/null; then
  mkfifo "$runtime/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$runtime/display" >/dev/null 2>&1 &
  pids+=($!)
  if read -r n < "$runtime/display"; then
    export DISPLAY=":$n"
  fi
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    pids+=($!)
    # Tests expect a managing window manager from their first window on.
    for _ in $(seq 1 200); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
      sleep 0.05
    done
  fi
fi

"$@"
