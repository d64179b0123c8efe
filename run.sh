#!/usr/bin/env bash
# Builds KelmSigner into build/ and starts it: the window when a display is available, otherwise
# the command line's demo, which signs the bundled samples into build/demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
if [ -n "${DISPLAY:-}" ]; then
  exec build/bin/kelmsigner "$@"
fi
exec build/bin/kelmsign demo --out-dir build/demo
