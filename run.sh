#!/usr/bin/env bash
# Builds KelmSigner into build/ and runs its main job. Until the signing programs exist, the main
# job is the benchmark table: each primitive beside OpenSSL on this machine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
build/bin/kelm-bench --benchmark_format=json --benchmark_out=build/bench.json \
  --benchmark_out_format=json --benchmark_min_time=0.2 "$@" >/dev/null
python3 scripts/bench-ratios.py build/bench.json
