#!/usr/bin/env bash
# Runs the keyring probe against a password-protected keyring that is locked,
# in a session bus of its own with no display, so that no unlock prompt can
# appear: every call must fail with its text and the entry must survive.
# Usage: locked_keyring.sh PROBE ACCOUNT   (run under dbus-run-session)
# Prints one line per step: "<step>: <probe output>", then the items left.
set -uo pipefail
probe="$1"
account="$2"
home=$(mktemp -d /tmp/varn-locked-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
eval "$(printf 'locked-test-password' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL

login=/org/freedesktop/secrets/collection/login
step() { printf '%s: ' "$1"; shift; "$probe" "$@" 2>/dev/null; printf '\n'; }

step stored write "$account" old-secret
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock "['$login']" >/dev/null
step locked-read read "$account"
step locked-write write "$account" new-secret
step locked-delete delete "$account"
# The entry is still there, still locked: (unlocked paths, locked paths).
printf 'remaining: '
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.SearchItems "{'xdg:schema': 'app.varn.desktop.Credential'}"
