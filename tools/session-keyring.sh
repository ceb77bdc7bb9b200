# Sourced by the demo and screenshot scripts, which run on a D-Bus session of
# their own: ready_keyring DIR serves a "login" keyring without a password
# from DIR on that session, before the client needs it. Without it, the first
# credential the client stores makes the keyring ask for a new password in a
# window of its own, and the store waits on that window. The keyring file is
# not encrypted: it holds only what the demo's client stores.
ready_keyring() {
  command -v gnome-keyring-daemon >/dev/null || return 0
  local keyrings="$1/keyrings"
  mkdir -p "$keyrings"
  chmod 700 "$1" "$keyrings"
  if [ ! -e "$keyrings/login.keyring" ]; then
    printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
      > "$keyrings/login.keyring"
    chmod 600 "$keyrings/login.keyring"
  fi
  printf login > "$keyrings/default"
  # The daemon leaves with the session bus.
  eval "$(XDG_DATA_HOME="$1" gnome-keyring-daemon --start --components=secrets 2>/dev/null 9>&- 7>&-)" || true
}
