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
bash "$root/scripts/make-cms-pki.sh" "$work/pki"
cert=$work/pki/rsa2048-sha256.pem
key=$work/pki/rsa2048-sha256.key
if [ ! -f "$work/big.pdf" ]; then
  # Pages of incompressible image data until the file passes 50 MB.
  cat >"$work/big.ps" <<'PS'
%!PS
/rnd { rand 255 and } def
1 1 260 { pop
  gsave 36 36 translate 520 770 scale
  256 256 8 [256 0 0 256 0 0] { 768 string dup length 1 sub 0 exch 1 exch { 1 index exch rnd put } for } false 3 colorimage
  grestore showpage } for
PS
  gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -dAutoFilterColorImages=false \
    -dColorImageFilter=/FlateEncode -dEncodeColorImages=true -sOutputFile="$work/big.pdf" "$work/big.ps"
fi
size=$(stat -c %s "$work/big.pdf")
cat "$work/big.pdf" >/dev/null

measure() {
  local best_t="" best_m=""
  for _ in 1 2 3; do
    rm -f "$work/out.pdf" "$work/copy.pdf"
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    local t m
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
    m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then best_t=$t; fi
    if [ -z "$best_m" ] || [ "$m" -gt "$best_m" ]; then best_m=$m; fi
  done
  echo "$best_t $best_m"
}

read -r t_ours m_ours < <(measure "$bin" pades "$cert" "$key" "$work/big.pdf" "$work/out.pdf")
pdfsig "$work/out.pdf" 2>/dev/null | grep -q "Signature is Valid" && echo "signed PDF verifies"
read -r t_peer m_peer < <(measure sh -c "cp '$work/big.pdf' '$work/copy.pdf' && sha256sum '$work/big.pdf'")
echo "PAdES of $size bytes: ours ${t_ours}s ${m_ours} KiB; cp + sha256sum ${t_peer}s"
awk -v a="$t_ours" -v b="$t_peer" -v m="$m_ours" -v s="$size" 'BEGIN{printf "  time ratio %.3f (target <= 1.5), peak / file size %.3f (target <= 2)\n", a/b, m*1024/s}'
