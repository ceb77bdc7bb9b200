#!/usr/bin/env bash
# Runs every built fuzz target for a short while from its seed corpus
# (fuzz/corpus/NAME), the targets side by side; fails when one finds a
# crash, a leak or a time-out. New inputs go to a scratch copy of the corpus,
# so the kept seeds stay small.
#   fuzz/smoke.sh [SECONDS]   (default 20 each)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/varn-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for bin in fuzz/build/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
if ((${#names[@]} == 0)); then
  echo "fuzz: no target built (fuzz/build.sh first)" >&2
  exit 1
fi
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)
    echo "fuzz: $name passed ($seconds s, ${runs:-?} runs)"
  else
    failed=1
    echo "fuzz: $name FAILED; its log:" >&2
    tail -n 60 "$work/$name.log" >&2
    for a in "$work/$name/artifacts/"*; do
      [ -f "$a" ] || continue
      mkdir -p fuzz/build/failures
      cp "$a" fuzz/build/failures/
      echo "fuzz: the input is kept in fuzz/build/failures/$(basename "$a")" >&2
    done
  fi
done
exit $failed
