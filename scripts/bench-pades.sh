#!/usr/bin/env bash
# bench-pades.sh [WORKDIR] [RUNS]: whole-command timings of the PDF signer (build/bin/kelm-cades-sign
# pades, whose output is synced before it is renamed into place) against copying the file, hashing
# it once and syncing the copy (cp + sha256sum + sync), with /usr/bin/time -v (elapsed time and
# maximum resident size), the two run alternately RUNS times (default 5), best time of each.
# Inputs: a 50 MB ghostscript PDF (a classic cross-reference table), the same rewritten by qpdf
# with object streams (a cross-reference stream, the catalog compressed), and a 1 GiB PDF of
# uncompressed scanned-page images written here. Each signed output is checked with pdfsig. The
# large files are removed at the end. Needs a Release build of kelm-cades-sign.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin/kelm-cades-sign
work=${1:-${TMPDIR:-/tmp}/kelm-bench-pades}
runs=${2:-5}
mkdir -p "$work"
trap 'rm -f "$work"/big-*.pdf "$work"/out.pdf "$work"/copy.pdf' EXIT
bash "$root/scripts/make-pki.sh" cms "$work/pki"
cert=$work/pki/rsa2048-sha256.pem
key=$work/pki/rsa2048-sha256.key

source "$root/scripts/bench-lib.sh"
make_big_pdf "$work/big-table.pdf"
qpdf --object-streams=generate "$work/big-table.pdf" "$work/big-objstm.pdf"
# 1 GiB: 64 pages, each one 16 MiB grey image stored without compression.
python3 - "$work/big-1g.pdf" <<'PY'
import os, sys
side = 4096
out = open(sys.argv[1], "wb")
offsets = {}
def obj(num, body, data=None):
    offsets[num] = out.tell()
    out.write(b"%d 0 obj\n" % num + body)
    if data is not None:
        out.write(b"\nstream\n" + data + b"\nendstream")
    out.write(b"\nendobj\n")
out.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
pages = 64
kids = b" ".join(b"%d 0 R" % (3 + 3 * i) for i in range(pages))
obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, kids))
for i in range(pages):
    page, content, image = 3 + 3 * i, 4 + 3 * i, 5 + 3 * i
    draw = b"q 612 0 0 792 0 0 cm /Im Do Q"
    obj(page, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
              b"/Resources << /XObject << /Im %d 0 R >> >> >>" % (content, image))
    obj(content, b"<< /Length %d >>" % len(draw), draw)
    obj(image, b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
               b"/BitsPerComponent 8 /Length %d >>" % (side, side, side * side), os.urandom(side * side))
size = 3 + 3 * pages
xref = out.tell()
out.write(b"xref\n0 %d\n0000000000 65535 f\r\n" % size)
for n in range(1, size):
    out.write(b"%010d 00000 n\r\n" % offsets[n])
out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
PY

measure() {  # prints "seconds KiB" for one run of the command
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; t=s}
              /Maximum resident set size/ {m=$2} END {print t, m}' "$work/time.txt"
}

for input in big-table big-objstm big-1g; do
  in=$work/$input.pdf
  size=$(stat -c %s "$in")
  cat "$in" >/dev/null
  best_ours="" best_peer="" peak=0
  for _ in $(seq "$runs"); do
    rm -f "$work/out.pdf" "$work/copy.pdf"
    read -r t m < <(measure "$bin" pades "$cert" "$key" "$in" "$work/out.pdf")
    if [ -z "$best_ours" ] || awk -v a="$t" -v b="$best_ours" 'BEGIN{exit !(a<b)}'; then best_ours=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
    read -r t _ < <(measure sh -c "cp '$in' '$work/copy.pdf' && sha256sum '$in' && sync '$work/copy.pdf'")
    if [ -z "$best_peer" ] || awk -v a="$t" -v b="$best_peer" 'BEGIN{exit !(a<b)}'; then best_peer=$t; fi
  done
  verdict=$(pdfsig "$work/out.pdf" 2>/dev/null | grep -c -e "Signature is Valid" -e "Total document signed" || true)
  echo "$input ($size bytes): ours ${best_ours}s, peak ${peak} KiB; cp + sha256sum + sync ${best_peer}s; pdfsig checks passed: $verdict/2"
  awk -v a="$best_ours" -v b="$best_peer" -v m="$peak" 'BEGIN{printf "  time ratio %.3f (target <= 1.1), peak %.1f MiB (target <= 64)\n", a/b, m/1024}'
  rm -f "$work/out.pdf" "$work/copy.pdf"
done
