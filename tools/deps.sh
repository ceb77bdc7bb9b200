#!/usr/bin/env bash
# Every Debian package the build, the demo and the tests need, in one place.
# Usage: tools/deps.sh [build|test|demo]   (test and demo include build)
set -euo pipefail
what="${1:-test}"

build_pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxtst-dev libxrandr-dev libx11-xcb-dev libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libpng-dev zlib1g-dev libisal-dev
)
runtime_pkgs=(
  xdg-utils dbus dbus-x11 gnome-keyring libsecret-tools
  fonts-noto-cjk
)
test_pkgs=(
  xvfb xauth openbox xdotool xclip x11-utils imagemagick
  at-spi2-core python3 python3-pyatspi gir1.2-atspi-2.0 python3-gi
  # Chromium's headless shell: the same engine without the browser around it,
  # which costs the page-script suites about half the processor time.
  chromium-headless-shell openssl procps psmisc gdb
  # The layout check of the C and C++ files.
  clang-format
  g++-mingw-w64-x86-64-posix wine64
  # The fuzz targets: libFuzzer with libc++ (clang 14 cannot compile
  # libstdc++ 12's <expected>).
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev libfuzzer-16-dev
)

pkgs=("${build_pkgs[@]}" "${runtime_pkgs[@]}")
case "$what" in
  build) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs+=("${test_pkgs[@]}") ;;
  demo) pkgs+=(xvfb xauth openbox) ;;
  *) echo "usage: $0 [build|test|demo]" >&2; exit 2 ;;
esac

# One question to dpkg for every package: the usual case, nothing missing,
# takes no time.
missing=()
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Node.js with npm may come from another packaging than Debian's; take Debian's only when none is there.
if [ "$what" = test ] && ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  root=$(cd "$(dirname "$0")/.." && pwd)
  log="$root/build/logs/packages.log"
  mkdir -p "$(dirname "$log")"
  echo "packages: installing ${#missing[@]} Debian packages: a few minutes, only the first time (log: ${log#"$root"/})"
  # Another run on this machine may be installing at the same moment: wait
  # for its lock instead of failing at once.
  lock=(-o DPkg::Lock::Timeout=900)
  status=0
  { apt-get "${lock[@]}" update -q && apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "packages: apt-get failed (exit $status); the end of its log:" >&2
    tail -n 30 "$log" | sed 's/^/  | /' >&2
    echo "packages: the whole log: $log" >&2
    exit "$status"
  fi
  echo "packages: installed"
fi
