#!/usr/bin/env bash
# Runs a program of the Windows build under Wine, in the prefix $WINEPREFIX.
#   tools/wine-run.sh PROGRAM.exe ARGS...   run it; its exit code is ours
#                                           (VARN_WINE_RUN_LIMIT: seconds a run may take)
#   tools/wine-run.sh --init                make a fresh prefix (the ctest fixture)
#   tools/wine-run.sh --remove              stop its Wine server and delete it
# Debian's wine64 keeps its programs out of PATH; VARN_WINE overrides.
set -euo pipefail
wine=${VARN_WINE:-/usr/lib/wine/wine64}
wineserver=${VARN_WINESERVER:-/usr/lib/wine/wineserver}
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# Wine reads arguments, the environment and file names from Unix in the
# locale's character set: in any but a UTF-8 one a name like "用户数据"
# reaches the program as "????" (or as bytes misread as Latin-1). LC_ALL
# wins over whatever LC_* or LANG the caller has.
export LC_ALL=C.UTF-8
# Console programs only: no display, and no Mono or Gecko to offer.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

case "${1:-}" in
  --init)
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    # wineboot returns before the prefix is written out; the server's end is.
    "$wineserver" --wait
    test -f "$WINEPREFIX/system.reg"
    ;;
  --remove)
    "$wineserver" --kill 2>/dev/null || true
    "$wineserver" --wait 2>/dev/null || true
    # Debian's Wine keeps the server's socket in a folder of its own that it
    # makes in the temporary folder and names in the prefix's file
    # "wineserver"; the server leaves it behind when it ends, one per run.
    socket_dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
    if [[ $socket_dir =~ ^wine-[A-Za-z0-9]{6}$ ]]; then
      rm -rf "${TMPDIR:-/tmp}/$socket_dir"
    fi
    rm -rf "$WINEPREFIX"
    ;;
  "")
    echo "usage: $0 PROGRAM.exe [ARGS...] | --init | --remove" >&2
    exit 2
    ;;
  *)
    # On a loaded machine Wine now and then leaves a program hanging: seen at
    # the exit of a program whose tests had all passed, and in a thread join.
    # Such a run is ended, said so, and the program run once more; a program
    # that hangs twice fails as a time-out.
    limit=${VARN_WINE_RUN_LIMIT:-280}
    # The program writes into a file, shown once it has ended: the first
    # program of a prefix's session starts the Wine server and its services
    # (services.exe, winedevice.exe, ...), which keep that program's output
    # open until the last program of the session ends. Output to a pipe
    # (ctest's) would hold this run until every other Wine test has ended.
    out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
    trap 'rm -f "$out"' EXIT
    for attempt in 1 2; do
      status=0
      timeout --kill-after=10 "$limit" "$wine" "$@" >"$out" 2>&1 || status=$?
      cat "$out"
      if [[ $status -ne 124 && $status -ne 137 ]]; then exit "$status"; fi
      echo "wine-run: $1 did not end within ${limit} s (run $attempt of 2)" >&2
    done
    exit 124
    ;;
esac
