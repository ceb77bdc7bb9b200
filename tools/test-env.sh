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
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$runtime"
}
trap cleanup EXIT

# Keyring: unlocked with an empty password, answering on this session bus.
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi

# X server on a free display number.
if command -v Xvfb >/dev/null; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break
    sleep 0.05
  done
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    pids+=($!)
  fi
fi

"$@"
