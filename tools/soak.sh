#!/usr/bin/env bash
# Soaks CI: makes fresh clones of a commit one after another (or two at the
# same time), runs `CI=true .ci/run` in each, and prints for each run its
# result, wall time, test-phase time (ctest's own total) and failed tests.
#
#   tools/soak.sh [options]
#     -n N          runs (default 1)
#     -d DIR        where the clones go (default /work/soak-ci); each run is DIR/run-STAMP-K
#     -s SOURCE     repository to clone (default: this one)
#     -r REV        commit or branch to clone (default: HEAD of SOURCE)
#     -c CPUS       run CI under `taskset -c CPUS` (e.g. 0,1)
#     -l            a CPU load beside each run: one busy process per core
#                   (per core in CPUS with -c), pinned like the run
#     -p            two clones at the same time per round (N rounds)
#     -k            keep the clones of green runs (failed ones are always kept)
#
# Every run's full log is DIR/run-.../ci.log. The table goes to standard
# output and to DIR/soak-STAMP.txt. Exits 0 only when every run was green.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=1 dir=/work/soak-ci source=$here rev="" cpus="" load=0 parallel=0 keep=0
while getopts "n:d:s:r:c:lpkh" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    d) dir=$OPTARG ;;
    s) source=$OPTARG ;;
    r) rev=$OPTARG ;;
    c) cpus=$OPTARG ;;
    l) load=1 ;;
    p) parallel=1 ;;
    k) keep=1 ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
  esac
done
[ -n "$rev" ] || rev=$(git -C "$source" rev-parse HEAD)
rev=$(git -C "$source" rev-parse "$rev^{commit}")
mkdir -p "$dir"
stamp=$(date +%Y%m%d-%H%M%S)
table="$dir/soak-$stamp.txt"

# The load: busy shell loops, each pinned to one core of the run's set.
load_pids=()
stop_load() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
}
start_load() {
  local list
  if [ -n "$cpus" ]; then
    list=$(python3 -c 'import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(" ".join(map(str, out)))' "$cpus")
  else
    list=$(seq 0 $(($(nproc) - 1)) | tr '\n' ' ')
  fi
  for c in $list; do
    taskset -c "$c" sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
}
trap stop_load EXIT

# One run: clone, CI, and a line of figures in DIR/NAME/result.
one_run() {  # one_run NAME
  local name=$1 run="$dir/$1" start end status
  rm -rf "$run"
  git clone -q --no-hardlinks "$source" "$run/repo"
  git -C "$run/repo" checkout -q --detach "$rev"
  # CI gets a copy of shared/ beside the clone.
  if [ -d "$here/../shared" ]; then cp -r "$here/../shared" "$run/shared"; fi
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  start=$(date +%s.%N)
  status=0
  (cd "$run/repo" && CI=true "${pin[@]}" bash .ci/run </dev/null >"$run/ci.log" 2>&1) || status=$?
  end=$(date +%s.%N)
  local wall test_phase failed passed
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  test_phase=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec.*/\1/p' "$run/ci.log" | tail -1)
  passed=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$run/ci.log" | tail -1)
  failed=$(sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$run/ci.log" |
    sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' | tr '\n' ' ')
  if [ "$status" -ne 0 ] && [ -z "$failed" ]; then
    failed="(no test failed: CI stopped before or after the tests; see ci.log)"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$([ "$status" -eq 0 ] && echo green || echo "red($status)")" \
    "$wall" "${test_phase:-?}" "${passed:-?}" "${failed:--}" >"$run/result"
  if [ "$status" -eq 0 ] && [ "$keep" -eq 0 ]; then rm -rf "$run/repo" "$run/shared"; fi
}

{
  echo "soak of $rev from $source: $runs run(s)$([ -n "$cpus" ] && echo ", taskset -c $cpus")$([ "$load" -eq 1 ] && echo ", a busy process per core beside")$([ "$parallel" -eq 1 ] && echo ", two clones at the same time")"
} | tee "$table"
[ "$load" -eq 1 ] && start_load
names=()
for k in $(seq 1 "$runs"); do
  if [ "$parallel" -eq 1 ]; then
    one_run "run-$stamp-$k-a" & a=$!
    one_run "run-$stamp-$k-b" & b=$!
    wait $a || true
    wait $b || true
    names+=("run-$stamp-$k-a" "run-$stamp-$k-b")
  else
    one_run "run-$stamp-$k" || true
    names+=("run-$stamp-$k")
  fi
  echo "finished round $k of $runs" >&2
done
stop_load

{
  printf '%-28s %-8s %8s %12s %7s  %s\n' run result "wall s" "test phase s" tests "failed tests"
  for name in "${names[@]}"; do
    if [ -f "$dir/$name/result" ]; then
      IFS=$'\t' read -r n r w t p f <"$dir/$name/result"
    else
      n=$name r="red(no result)" w="?" t="?" p="?" f="(the run did not finish)"
    fi
    printf '%-28s %-8s %8s %12s %7s  %s\n' "$n" "$r" "$w" "$t" "$p" "$f"
  done
} | tee -a "$table"
if grep -q 'red(' "$table"; then exit 1; fi
