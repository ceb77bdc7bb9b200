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

work=$(mktemp -d /tmp/varn-screenshots.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$root/tools/virtual-screen.sh"
virtual_screen 70 1280x800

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
# until_in WHO TAG CONDITION: WHO reports TAG once CONDITION (JS) holds.
until_in() {
  run_in "$1" "while (!($3)) await new Promise(r => setTimeout(r, 100)); await T.report({t: '$2'});"
  wait_report "$1" "$2"
}
window() { "$helper" find "$1" "$client_pid" | head -1; }
shot() {  # shot NAME WINDOW|root
  sleep 1.2  # let the page finish drawing
  import -window "$2" "$work/$1.png"
  convert "$work/$1.png" -resize '960x960>' -strip -colors 200 "$out/$1.png"
  echo "screenshots: docs/$1.png"
}

mkdir -p "$out"
wait_report main loaded
wait_report zorlet loaded
run_in main "document.getElementById('demo-sign-in').click();"
wait_report main loaded 2
until_in main connected "window.__TARVO_AGENT_STATUS__ && window.__TARVO_AGENT_STATUS__.text === '本机桌面执行端已连接'"
until_in main listed "document.querySelector('.varn-desktop-folder code')"
main=$(window main)
shot workspace "$main"

run_in main "document.querySelector('[data-desktop-access]').click();"
until_in main card "document.querySelector('dialog[open] .varn-desktop-folder code')"
shot access-card "$main"
run_in main "document.querySelector('.varn-desktop-access-close').click();"

# The workspace stays in front, where the approval dialog opens.
run_in zorlet "document.getElementById('goal').value = 'list my granted folder';
  document.getElementById('start').click();"
until_in main asked "[...document.querySelectorAll('dialog[open] button')].some(b => b.textContent === '允许本次')"
shot approval "$main"
run_in main "[...document.querySelectorAll('dialog[open] button')].find(b => b.textContent === '允许本次').click();"

until_in zorlet finished "document.getElementById('task-end').getAttribute('data-status') === 'completed'"
run_in zorlet "await S.invoke('show_zorlet'); window.scrollTo(0, document.body.scrollHeight);
  await T.report({t: 'shown'});"
wait_report zorlet shown
shot zorlet "$(window zorlet)"

xdotool key --clearmodifiers alt+q
sleep 2
xdotool mousemove 640 400
shot capture root
xdotool key Escape
du -ch "$out"/*.png | tail -1
