#!/usr/bin/env bash
# bench-pades-visible.sh [WORKDIR] [RUNS]: whole-command timings of `kelmsign sign --standard
# pades` on a 50 MB ghostscript PDF, invisible against visible with a 1 MB PNG (incompressible
# noise, 600 x 600 RGB), run alternately RUNS times (default 5) under /usr/bin/time -v; prints the
# best elapsed time and the best CPU time (user + system) of each, their ratios and the largest
# maximum resident size. Each output is
# checked with pdfsig. Needs a Release build of kelmsign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin/kelmsign
work=${1:-${TMPDIR:-/tmp}/kelm-bench-visible}
runs=${2:-5}
mkdir -p "$work"
trap 'rm -f "$work"/big.pdf "$work"/out-*.pdf' EXIT
bash "$root/scripts/make-pki.sh" cms "$work/pki" >/dev/null
cert=$work/pki/rsa2048-sha256.pem
key=$work/pki/rsa2048-sha256.key
source "$root/scripts/bench-lib.sh"
make_big_pdf "$work/big.pdf"
python3 - "$work/noise.png" <<'PY'
import os, struct, sys, zlib
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
side = 600
rows = b"".join(b"\0" + os.urandom(3 * side) for _ in range(side))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
PY
echo "input $(stat -c %s "$work/big.pdf") bytes, picture $(stat -c %s "$work/noise.png") bytes"
best() { sort -n | head -n 1; }
: >"$work/invisible.txt"
: >"$work/visible.txt"
: >"$work/rss.txt"
: >"$work/invisible-cpu.txt"
: >"$work/visible-cpu.txt"
for ((i = 0; i < runs; i++)); do
  for kind in invisible visible; do
    extra=()
    if [ "$kind" = visible ]; then
      extra=(--visible -1,300,50,250,100 --image "$work/noise.png")
    fi
    /usr/bin/time -v -o "$work/time.txt" "$bin" sign --standard pades --key "$key" --cert "$cert" \
      --in "$work/big.pdf" --out "$work/out-$kind.pdf" "${extra[@]}" >/dev/null
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' \
      "$work/time.txt" >>"$work/$kind.txt"
    awk -F': ' -v k="$kind" '/Maximum resident set size/ { print k, $2 }' "$work/time.txt" >>"$work/rss.txt"
    awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/time.txt" >>"$work/$kind-cpu.txt"
    pdfsig "$work/out-$kind.pdf" | grep -q "Signature is Valid"
  done
done
inv=$(best <"$work/invisible.txt")
vis=$(best <"$work/visible.txt")
echo "invisible best ${inv} s, visible best ${vis} s, ratio $(awk -v a="$vis" -v b="$inv" 'BEGIN { printf "%.2f", a / b }')"
icpu=$(best <"$work/invisible-cpu.txt")
vcpu=$(best <"$work/visible-cpu.txt")
echo "CPU: invisible best ${icpu} s, visible best ${vcpu} s, ratio $(awk -v a="$vcpu" -v b="$icpu" 'BEGIN { printf "%.2f", a / b }')"
for kind in invisible visible; do
  echo "$kind peak $(awk -v k="$kind" '$1 == k && $2 > m { m = $2 } END { printf "%.1f MiB", m / 1024 }' "$work/rss.txt")"
done
