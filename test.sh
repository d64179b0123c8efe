#!/usr/bin/env bash
# Installs what the tests need, checks that no include runs upward, builds everything into build/,
# and runs every test: the normal build, the Debian package (unpacked and used, and checked by
# lintian), the constant-time check under valgrind, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzz target for a short time over its saved corpus. Every
# build treats a compiler warning as an error, so that none comes back.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

scripts/install-deps.sh

echo "== layers"
scripts/check-layers.sh

echo "== build (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
echo "== tests (release)"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== Debian package"
rm -f build/kelmsigner_*.deb
cmake --build build --target package >/dev/null
scripts/check-package.sh build/kelmsigner_*_amd64.deb

if [ "${KELM_SKIP_CONSTANT_TIME:-0}" != 1 ]; then
  echo "== constant-time check (valgrind)"
  scripts/check-constant-time.sh
fi

if [ "${KELM_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== build (address and undefined-behaviour sanitizers)"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_SANITIZE=ON \
    -DKELM_BENCH=OFF -DKELM_WERROR=ON >/dev/null
  cmake --build build/asan -j "$jobs"
  echo "== tests (sanitizers)"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
fi

if [ "${KELM_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets"
  scripts/run-fuzzers.sh "${KELM_FUZZ_SECONDS:-15}"
fi
