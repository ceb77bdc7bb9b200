#!/usr/bin/env bash
# tools/screenshots.sh [BUILD_DIR]
# Remakes the README's pictures (docs/*.png) from the real client: a virtual
# screen (Xvfb + openbox), the fake VARN service with its demo pages, and the
# client of the test build (./run build) against it. The pages are driven
# through the fake service's test hooks, the shortcuts with xdotool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
client="$build/src/app/varn-desktop"
helper="$build/tests/e2e/varn_x_helper"
certs="$root/build/certs"
out="$root/docs"
for tool in Xvfb openbox xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (tools/deps.sh test installs it)" >&2; exit 1; }
done
[ -x "$client" ] && [ -x "$helper" ] || { echo "screenshots: build first (./run build)" >&2; exit 1; }

# A D-Bus session of the script's own, with a keyring ready on it (below), so
# that pairing the WMS program stores its credential without a prompt. What
# the bus and its services write is not shown.
if [ -z "${VARN_SCREENSHOTS_BUS:-}" ] && command -v dbus-run-session >/dev/null; then
  export VARN_SCREENSHOTS_BUS=1
  exec 6>&1 8>&2
  exec dbus-run-session -- "$0" "$@" >/dev/null 2>&1
fi
if [ -n "${VARN_SCREENSHOTS_BUS:-}" ] && { true >&8; } 2>/dev/null; then
  exec 1>&6 2>&8 6>&- 8>&-
fi

work=$(mktemp -d /tmp/varn-screenshots.XXXXXX)
pids=()
. "$root/tools/session-bus.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${VARN_SCREENSHOTS_BUS:-}" ]; then end_accessibility_bus; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$root/tools/virtual-screen.sh"
virtual_screen 70 1280x800
. "$root/tools/session-keyring.sh"
[ -n "${VARN_SCREENSHOTS_BUS:-}" ] && ready_keyring "$work/keyring"

# A folder the user grants, with something to list and read.
folder="$work/文档"
mkdir -p "$folder/照片"
printf '周五前把季度报告发给财务。\nQ3 数据在 report.csv。\n' > "$folder/待办.txt"
printf 'month,orders\n7,1204\n8,1388\n9,1502\n' > "$folder/report.csv"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME/app.varn.desktop"
printf '["%s"]\n' "$folder" > "$XDG_DATA_HOME/app.varn.desktop/granted-folders.json"

python3 "$root/tests/fakes/varn_service.py" --demo --port 0 --frame-port 0 --scenario-dir "$work" \
  --cert "$certs/service.pem" --key "$certs/service.key" > "$work/service.out" 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 1 200); do grep -q '^ready' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
read -r _ port _ < "$work/service.out"
# The WMS program's stand-in on its fixed port, when nothing else holds it
# (tests on this machine take turns on the port through the lock file).
wms=0
exec 7>>/tmp/varn-e2e-wms-17254.lock
if flock -n 7 && ! (exec 3<>/dev/tcp/127.0.0.1/17254) 2>/dev/null; then
  python3 "$root/tests/fakes/fake_wms.py" --port 17254 --code 12345678 >/dev/null 2>&1 &
  pids+=($!)
  wms=1
else
  echo "screenshots: the WMS port 17254 (or its lock) is taken: the pictures show no pairing."
fi
NO_AT_BRIDGE=1 VARN_SERVICE_ORIGIN="https://127.0.0.1:$port" "$client" > "$work/client.out" 2>&1 &
client_pid=$!
pids+=($client_pid)

declare -A next=([main]=0 [zorlet]=0)
# run_in WHO CODE: the page WHO runs CODE (the body of an async function of
# T, the reporter, and S, the page interface).
run_in() {
  local n=${next[$1]}
  next[$1]=$((n + 1))
  printf '%s\n' "$2" > "$work/cmd-$1.tmp"
  mv "$work/cmd-$1.tmp" "$work/cmd-$1-$n.js"
}
# wait_report WHO T [COUNT]: until WHO has reported T (COUNT times).
wait_report() {
  local want=${3:-1}
  for _ in $(seq 1 900); do
    local seen
    seen=$(grep -cs "\"t\": \"$2\".*\"who\": \"$1\"" "$work/reports.jsonl" || true)
    [ "${seen:-0}" -ge "$want" ] && return 0
    sleep 0.1
  done
  echo "screenshots: no report $2 from $1; the client said:" >&2
  tail -20 "$work/client.out" >&2
  exit 1
}
# until_in WHO TAG CONDITION: WHO reports TAG once CONDITION (JS) holds and
# the page has drawn a frame since.
until_in() {
  run_in "$1" "while (!($3)) await new Promise(r => setTimeout(r, 100));
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    await T.report({t: '$2'});"
  wait_report "$1" "$2"
}
# until_x WHAT COMMAND...: until COMMAND succeeds (the window manager's view).
until_x() {
  local what=$1
  shift
  for _ in $(seq 1 300); do "$@" && return 0; sleep 0.1; done
  echo "screenshots: waited in vain for $what" >&2
  exit 1
}
window() { "$helper" find "$1" "$client_pid" | head -1; }
in_front() { [ "$("$helper" active-title)" = "$1" ] && [ "$("$helper" top-title)" = "$1" ]; }
viewable() { [ "$("$helper" viewable "$1")" = 1 ]; }
hidden() { ! viewable "$1"; }
# reported WHO T KEY: the value KEY of WHO's first report T.
reported() {
  python3 -c 'import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r.get("who") == sys.argv[2] and r.get("t") == sys.argv[3]:
        print(r[sys.argv[4]]); break' "$work/reports.jsonl" "$1" "$2" "$3"
}
shot() {  # shot NAME WINDOW|root [CROP]
  # Once the screen has settled: two grabs half a second apart that agree
  # (a frame of a blurred backdrop takes a while without a GPU). A blinking
  # caret may keep it from settling; the last grab is taken then.
  local before="" now
  for _ in $(seq 1 20); do
    import -window "$2" ${3:+-crop "$3" +repage} "$work/$1.png"
    now=$(convert "$work/$1.png" rgb:- | md5sum)
    [ "$now" = "$before" ] && break
    before=$now
    sleep 0.5
  done
  convert "$work/$1.png" -resize '960x960>' -strip -colors 200 "$out/$1.png"
  echo "screenshots: docs/$1.png"
}
main_title='VARN · 联网桌面测试版'
zorlet_title='Zorlet · VARN'

mkdir -p "$out"
wait_report main loaded
wait_report zorlet loaded
run_in main "document.getElementById('demo-sign-in').click();"
wait_report main loaded 2
until_in main connected "window.__TARVO_AGENT_STATUS__ && window.__TARVO_AGENT_STATUS__.text === '本机桌面执行端已连接'"
until_in main listed "document.querySelector('.varn-desktop-folder code')"
if [ "$wms" = 1 ]; then
  # Paired in the workspace's own card, with the demo's code.
  run_in main "const card = document.querySelector('.settings-grid .varn-desktop-settings-card');
    card.querySelector('[data-wms-code]').value = '12345678';
    card.querySelector('[data-wms-connect]').click();"
  until_in main paired "document.getElementById('wms-state').textContent === '已连接'"
  run_in main "window.scrollTo(0, 0);"
fi
main=$(window main)
zorlet=$(window zorlet)
shot workspace "$main"

run_in main "document.querySelector('[data-desktop-access]').click();"
until_in main card "document.querySelector('dialog[open] .varn-desktop-folder code') &&
  ($wms === 0 || document.querySelector('dialog[open] [data-wms-note]').textContent)"
shot access-card "$main"
run_in main "document.querySelector('.varn-desktop-access-close').click();"

# A task started in Zorlet, which stays on top: when the approval opens, the
# workspace comes forward and Zorlet steps aside.
xdotool key --clearmodifiers ctrl+shift+space
until_x "Zorlet in front" in_front "$zorlet_title"
run_in zorlet "document.getElementById('goal').value = '列出我授权的文件夹';
  document.getElementById('start').click();"
until_in main asked "[...document.querySelectorAll('dialog[open] button')].some(b => b.textContent === '允许本次' &&
  b.getAttribute('aria-disabled') === 'false')"
until_x "the workspace in front for the approval" in_front "$main_title"
until_x "Zorlet stepped aside" hidden "$zorlet"
shot approval-front root
# The dialog itself, close up (a margin around it).
run_in main "const r = document.querySelector('dialog[open]').getBoundingClientRect();
  await T.report({t: 'dialog-at', x: Math.round(r.left) - 6, y: Math.round(r.top) - 6,
                  w: Math.round(r.width) + 12, h: Math.round(r.height) + 12});"
wait_report main dialog-at
shot approval "$main" "$(reported main dialog-at w)x$(reported main dialog-at h)+$(reported main dialog-at x)+$(reported main dialog-at y)"
run_in main "[...document.querySelectorAll('dialog[open] button')].find(b => b.textContent === '允许本次').click();"

until_in zorlet finished "document.querySelector('[data-task-end]') && document.querySelector('[data-task-end]').getAttribute('data-status') === 'completed'"
until_x "Zorlet back with the answer" viewable "$zorlet"
until_x "Zorlet in front" in_front "$zorlet_title"

# Alt+Q with Zorlet in front: the overlay, then Zorlet's own window picked;
# the screenshot joins Zorlet's conversation.
geometry=$(xdotool getwindowgeometry --shell "$zorlet")
zx=$(sed -n 's/^X=//p' <<< "$geometry"); zy=$(sed -n 's/^Y=//p' <<< "$geometry")
xdotool mousemove $((zx + 300)) $((zy + 300))
xdotool key --clearmodifiers alt+q
until_x "the capture overlay" viewable "$(window capture)"
sleep 2  # the frozen screenshot fills the overlay
xdotool mousemove $((zx + 320)) $((zy + 320))
shot capture root
xdotool click 1
sleep 0.5
xdotool key Return
until_in zorlet attached "document.querySelector('.attachment')"
until_x "Zorlet in front after the capture" in_front "$zorlet_title"
run_in zorlet "window.scrollTo(0, document.documentElement.scrollHeight); await T.report({t: 'at-end'});"
wait_report zorlet at-end
shot zorlet "$zorlet"
du -ch "$out"/*.png | tail -1
