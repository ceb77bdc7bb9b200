# Sourced by the demo and screenshot scripts: virtual_screen FIRST SIZE starts
# Xvfb on the first free display number from FIRST (screen SIZE, e.g.
# 1280x800) with openbox, exports DISPLAY and adds both to the caller's pids.
virtual_screen() {
  local n
  for n in $(seq "$1" 99); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 "$2x24" -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.05; done
  openbox >/dev/null 2>&1 &
  pids+=($!)
}
