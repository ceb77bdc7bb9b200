#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/build with clang 16 and libc++ (clang 14
# cannot compile libstdc++ 12's <expected>).
#   fuzz/build.sh && fuzz/build/json_fuzz -max_total_time=600
# Needs: apt-get install clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/build
mkdir -p "$out"
flags=(-std=c++2b -stdlib=libc++ -O1 -g -fsanitize=fuzzer,address,undefined -Isrc)
# The fuzzer runtime is built against libstdc++.
link=(-Wl,--no-as-needed,-lstdc++ -lcrypto)
common=(src/json/json.cpp src/json/serde.cpp src/util/base64.cpp src/util/text.cpp src/util/sha256.cpp)
for target in fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  # A target lists the further sources it needs in a line "// fuzz-sources: a.cpp b.cpp".
  extra=$(sed -n 's#^// fuzz-sources: ##p' "$target")
  clang++-16 "${flags[@]}" "$target" "${common[@]}" $extra "${link[@]}" -o "$out/$name"
  echo "built $out/$name"
done
