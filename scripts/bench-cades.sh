#!/usr/bin/env bash
# bench-cades.sh [WORKDIR]: whole-command timings of the CMS signer (build/bin/kelm-cades-sign)
# against its physical limits, with /usr/bin/time -v (elapsed time and maximum resident size).
#   detached signature of a 1 GiB file   vs  openssl dgst -sha256 of the same file
#   enveloping signature of a 200 MiB file: peak memory against the file size
# Each command runs three times after a warm-up read; the best elapsed time counts. Needs a
# Release build (cmake --build build --target kelm-cades-sign).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin/kelm-cades-sign
work=${1:-${TMPDIR:-/tmp}/kelm-bench-cades}
mkdir -p "$work"
source "$root/scripts/bench-lib.sh"
bash "$root/scripts/make-pki.sh" cms "$work/pki"
cert=$work/pki/rsa2048-sha256.pem
key=$work/pki/rsa2048-sha256.key
[ -f "$work/big.bin" ] || head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
[ -f "$work/mid.bin" ] || head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/mid.bin"
cat "$work/big.bin" "$work/mid.bin" >/dev/null  # page cache warm for every contender

read -r t_ours m_ours < <(measure "$bin" detached "$cert" "$key" "$work/big.bin" "$work/big.p7s")
read -r t_dgst m_dgst < <(measure openssl dgst -sha256 "$work/big.bin")
openssl cms -verify -inform DER -binary -in "$work/big.p7s" -content "$work/big.bin" \
  -CAfile "$work/pki/ca.pem" -out /dev/null 2>/dev/null && echo "detached signature verifies"
echo "detached 1 GiB: ours ${t_ours}s ${m_ours} KiB; openssl dgst ${t_dgst}s ${m_dgst} KiB"
awk -v a="$t_ours" -v b="$t_dgst" -v m="$m_ours" 'BEGIN{printf "  time ratio %.3f (target <= 1.1), peak %.1f MiB (target <= 64)\n", a/b, m/1024}'

read -r t_env m_env < <(measure "$bin" enveloping "$cert" "$key" "$work/mid.bin" "$work/mid.p7m")
openssl cms -verify -inform DER -binary -in "$work/mid.p7m" -CAfile "$work/pki/ca.pem" \
  -out "$work/mid.out" 2>/dev/null && cmp -s "$work/mid.out" "$work/mid.bin" && echo "enveloping signature verifies"
rm -f "$work/mid.out"
echo "enveloping 200 MiB: ours ${t_env}s ${m_env} KiB"
awk -v m="$m_env" 'BEGIN{printf "  peak / file size %.3f (target <= 1.5)\n", m/(200*1024)}'
