#!/usr/bin/env bash
# Checks that the code handling secrets keeps its fixed pattern. Builds the constant-time check
# (tests/pubkey/ConstantTimeCheck.cpp) into build/ct with its secrets marked for valgrind's
# memcheck, then runs it on the portable paths (KELM_CPU_DISABLE=all) and on the accelerated ones
# valgrind can execute (AES-NI, PCLMULQDQ, AVX2; not SHA-NI, ADX or AVX-512). Any branch or memory
# address that depends on a marked value fails the run, with valgrind's report of where. Each
# Control test must be reported too, or the check is not seeing anything. Without valgrind and
# its headers the check is skipped with a note.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null || [ ! -f /usr/include/valgrind/memcheck.h ]; then
  echo "valgrind is not installed: constant-time check skipped"
  exit 0
fi
cmake -S . -B build/ct -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_CT_CHECK=ON -DKELM_BENCH=OFF \
  >/dev/null
cmake --build build/ct -j "$(nproc)" --target ConstantTimeCheck
check=build/ct/bin/ConstantTimeCheck
export KELM_TEST_DATA=$PWD/tests/data
reported=99
grind() {
  valgrind -q --error-exitcode=$reported --track-origins=yes --leak-check=no "$check" \
    --gtest_brief=1 "$@"
}

echo "-- portable paths"
KELM_CPU_DISABLE=all grind --gtest_filter='-Control.*'
echo "-- accelerated paths"
grind --gtest_filter='-Control.*'
echo "-- controls (each must be reported)"
for name in $("$check" --gtest_list_tests --gtest_filter='Control.*' | sed -n 's/^  //p'); do
  rc=0
  out=$(grind --gtest_filter="Control.$name" 2>&1) || rc=$?
  if [ "$rc" -ne "$reported" ]; then
    echo "$out"
    echo "Control.$name was not reported (exit $rc): the check does not see secret-dependent code"
    exit 1
  fi
  echo "Control.$name: reported, as it must be"
done
