#!/usr/bin/env bash
# bench-pades.sh [WORKDIR]: whole-command timing of the PDF signer (build/bin/kelm-cades-sign
# pades) on a 50 MB PDF written by ghostscript, against copying the file plus hashing it once
# (cp + sha256sum), with /usr/bin/time -v (elapsed time and maximum resident size). Best of three
# runs after a warm-up read. Needs a Release build of kelm-cades-sign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin/kelm-cades-sign
work=${1:-${TMPDIR:-/tmp}/kelm-bench-pades}
mkdir -p "$work"
source "$root/scripts/bench-lib.sh"
bash "$root/scripts/make-cms-pki.sh" "$work/pki"
cert=$work/pki/rsa2048-sha256.pem
key=$work/pki/rsa2048-sha256.key
make_big_pdf "$work/big.pdf"
size=$(stat -c %s "$work/big.pdf")
cat "$work/big.pdf" >/dev/null

rm -f "$work/out.pdf" "$work/copy.pdf"
read -r t_ours m_ours < <(measure "$bin" pades "$cert" "$key" "$work/big.pdf" "$work/out.pdf")
pdfsig "$work/out.pdf" 2>/dev/null | grep -q "Signature is Valid" && echo "signed PDF verifies"
read -r t_peer m_peer < <(measure sh -c "cp '$work/big.pdf' '$work/copy.pdf' && sha256sum '$work/big.pdf'")
echo "PAdES of $size bytes: ours ${t_ours}s ${m_ours} KiB; cp + sha256sum ${t_peer}s"
awk -v a="$t_ours" -v b="$t_peer" -v m="$m_ours" -v s="$size" 'BEGIN{printf "  time ratio %.3f (target <= 1.5), peak / file size %.3f (target <= 2)\n", a/b, m*1024/s}'
