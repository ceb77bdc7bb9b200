# Sourced by the scripts that run on a D-Bus session of their own (the demo,
# the screenshots, the test environment): what ends with that session.
#
# The accessibility bus comes up on the session the first time a program
# asks for it (every GTK program does at start, the client included): its
# launcher, the bus's own dbus-daemon and the registry daemon on it. Nothing
# reliably ends them with the session: a closed terminal ends the launcher
# and leaves its dbus-daemon, which takes a hang-up for a hint to reload its
# settings, running for good. end_accessibility_bus ends what of the three
# runs for this session (found by the session bus address each inherited)
# and waits until they have gone.

# bus_owner_pid BUS NAME: the process id of NAME's owner on BUS (a dbus-send
# bus option); fails when nobody owns it. Asking starts nothing.
bus_owner_pid() {
  local out
  out=$(dbus-send "$1" --reply-timeout=2000 --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "string:$2" 2>/dev/null) || return 1
  out=${out##*uint32 }
  [[ $out =~ ^[0-9]+$ ]] || return 1
  echo "$out"
}

# end_processes PID...: TERM, then KILL what is left after five seconds.
end_processes() {
  [ "$#" -gt 0 ] || return 0
  local p
  local -a left=()
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq 1 50); do
    left=()
    for p in "$@"; do kill -0 "$p" 2>/dev/null && left+=("$p"); done
    [ "${#left[@]}" -eq 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "${left[@]}" 2>/dev/null || true
}

end_accessibility_bus() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 0
  local d command
  local -a launchers=() others=()
  for d in /proc/[0-9]*; do
    grep -qzxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "$d/environ" 2>/dev/null || continue
    command=$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null) || continue
    case "$command" in
      *at-spi-bus-launcher*) launchers+=("${d#/proc/}") ;;
      *at-spi2-registryd*|*dbus-daemon*/at-spi2/accessibility.conf*) others+=("${d#/proc/}") ;;
    esac
  done
  # The launcher first: it ends its bus itself, without calling that a
  # failure on standard error as it does when the bus goes before it.
  end_processes "${launchers[@]}"
  end_processes "${others[@]}"
}

# end_session_bus_without RUNNER: dbus-run-session (RUNNER, this script's
# parent at its start) ends the session bus when this script ends, unless it
# has gone first (a closed terminal ends it at once); then the bus, which
# outlives a hang-up, is ended here.
end_session_bus_without() {
  command -v dbus-send >/dev/null || return 0
  local parent bus
  parent=$(ps -o ppid= -p "$$" 2>/dev/null | tr -d ' ')
  [ -n "$parent" ] && [ "$parent" != "$1" ] || return 0
  bus=$(bus_owner_pid --session org.freedesktop.DBus) || return 0
  end_processes "$bus"
}
