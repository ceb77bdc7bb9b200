#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/build with clang 16 and libc++ (clang 14
# cannot compile libstdc++ 12's <expected>). Each source is compiled once,
# VARN_JOBS (default: all cores) at a time, and shared by the targets.
#   fuzz/build.sh && fuzz/build/json_fuzz -max_total_time=600
# Needs the packages tools/deps.sh installs (clang-16, libclang-rt-16-dev,
# libc++-16-dev, libc++abi-16-dev, libfuzzer-16-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/build
jobs=${VARN_JOBS:-$(nproc)}
mkdir -p "$out/obj"
flags=(-std=c++2b -stdlib=libc++ -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -Isrc)
# The fuzzer runtime is built against libstdc++.
link=(-Wl,--no-as-needed,-lstdc++ -lcrypto)
# SHA-256 takes its system half (OpenSSL) and the file layer it reads through.
common=(src/json/json.cpp src/json/serde.cpp src/util/base64.cpp src/util/text.cpp src/util/sha256.cpp
        src/util/sha256_linux.cpp src/util/os_file_linux.cpp)

# A target lists the further sources it needs in lines "// fuzz-sources: a.cpp b.cpp".
sources_of() { echo "$1" "${common[@]}" $(sed -n 's#^// fuzz-sources: ##p' "$1"); }
obj_of() { echo "$out/obj/$(echo "${1%.cpp}" | tr / _).o"; }

all=()
for target in fuzz/*_fuzz.cpp; do all+=($(sources_of "$target")); done
mapfile -t unique < <(printf '%s\n' "${all[@]}" | sort -u)

export CLANG_FLAGS="${flags[*]}"
status=0
for src in "${unique[@]}"; do printf '%s\0%s\0' "$src" "$(obj_of "$src")"; done |
  xargs -0 -n 2 -P "$jobs" bash -c 'flags=($CLANG_FLAGS); obj=$2
    # Rebuilt when the source or a header it includes is newer.
    if [ -f "$obj" ] && [ -f "${obj%.o}.d" ] && ! find $(sed -e "s#^[^:]*:##" -e "s#\\\\##g" "${obj%.o}.d") -newer "$obj" 2>/dev/null | grep -q .; then exit 0; fi
    clang++-16 "${flags[@]}" -MMD -MF "${obj%.o}.d" -c "$1" -o "$obj.tmp" && mv "$obj.tmp" "$obj"' _ || status=1
if ((status)); then
  echo "fuzz: a source did not compile" >&2
  exit 1
fi
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  objs=()
  for src in $(sources_of "$target"); do objs+=("$(obj_of "$src")"); done
  clang++-16 "${flags[@]}" "${objs[@]}" "${link[@]}" -o "$out/$name"
  echo "built $out/$name"
done
