#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each one for the given number
# of seconds over its corpus (fuzz/corpus/<Target>/). A crash fails the run; the input that caused
# it is left in build/fuzz/artifacts for adding to the corpus once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
if ! ls fuzz/*Fuzz.cpp >/dev/null 2>&1; then
  echo "no fuzz targets"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELM_FUZZ=ON -DKELM_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)"
mkdir -p build/fuzz/artifacts
for target in build/fuzz/bin/*Fuzz; do
  name=$(basename "$target")
  corpus=fuzz/corpus/$name
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "-- $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/artifacts/"$name"- "$work" 2>&1 | tail -n 3
done
