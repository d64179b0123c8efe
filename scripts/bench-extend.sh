#!/usr/bin/env bash
# bench-extend.sh [WORKDIR] [RUNS]: whole-command timings of raising a 50 MB signed PDF to B-LTA
# (build/bin/extend-pdf, the test driver of ExtendPdfFile: validation data for the signature and
# its time-stamp authority, then a document time-stamp over the whole file) against one
# `openssl dgst -sha256` of the same file, with /usr/bin/time -v (elapsed time and maximum
# resident size), the two run alternately RUNS times (default 5), best time of each. The local
# revocation services and time-stamp authority of the tests answer on 127.0.0.1 and are stopped
# by their process ids. Each output passes tests/interop/pdf-revisions.py. Needs a Release build
# of kelmsign and extend-pdf.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
work=${1:-${TMPDIR:-/tmp}/kelm-bench-extend}
runs=${2:-5}
mkdir -p "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"/big.pdf "$work"/signed.pdf "$work"/small.pdf "$work"/out.pdf "$work"/check
}
trap cleanup EXIT
bash "$root/scripts/make-pki.sh" xades "$work/x" >/dev/null 2>&1
rm -rf "$work/r"
python3 "$root/tests/interop/revocation-server.py" "$work/r" >"$work/rev.port" &
pids+=($!)
python3 "$root/tests/interop/tsa-server.py" "$work/x" >"$work/tsa.port" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/rev.port" ] && [ -s "$work/tsa.port" ] && break
  sleep 0.5
done
tsa=http://127.0.0.1:$(grep -m1 -E '^[0-9]+' "$work/tsa.port")

source "$root/scripts/bench-lib.sh"
make_big_pdf "$work/big.pdf"
"$bin/kelmsign" sign --standard pades --key "$work/r/good.key" --cert "$work/r/good.pem" \
  --tsa-url "$tsa" --in "$work/big.pdf" --out "$work/signed.pdf" >/dev/null
"$bin/kelmsign" sign --standard pades --key "$work/r/good.key" --cert "$work/r/good.pem" \
  --tsa-url "$tsa" --in "$root/data/samples/sample.pdf" --out "$work/small.pdf" >/dev/null
openssl x509 -in "$work/r/root.pem" -outform DER -out "$work/root.der"
openssl x509 -in "$work/x/ca-rsa.pem" -outform DER -out "$work/tsa-root.der"

measure() {  # prints "seconds KiB" for one run of the command
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; t=s}
              /Maximum resident set size/ {m=$2} END {print t, m}' "$work/time.txt"
}

# The round trips alone: the same extension of a 20 kB signed PDF.
best_small=""
for _ in $(seq "$runs"); do
  rm -f "$work/out.pdf"
  read -r t _ < <(measure "$bin/extend-pdf" b-lta "$work/small.pdf" "$work/out.pdf" "$tsa" "$work/root.der" "$work/tsa-root.der")
  if [ -z "$best_small" ] || awk -v a="$t" -v b="$best_small" 'BEGIN{exit !(a<b)}'; then best_small=$t; fi
done
in=$work/signed.pdf
size=$(stat -c %s "$in")
cat "$in" >/dev/null
best_ours="" best_peer="" best_512="" peak=0
for _ in $(seq "$runs"); do
  rm -f "$work/out.pdf"
  # The document time-stamp's imprint is SHA-512 (the time-stamp client's label): its peer too.
  read -r t _ < <(measure openssl dgst -sha512 "$in")
  if [ -z "$best_512" ] || awk -v a="$t" -v b="$best_512" 'BEGIN{exit !(a<b)}'; then best_512=$t; fi
  read -r t m < <(measure "$bin/extend-pdf" b-lta "$in" "$work/out.pdf" "$tsa" "$work/root.der" "$work/tsa-root.der")
  if [ -z "$best_ours" ] || awk -v a="$t" -v b="$best_ours" 'BEGIN{exit !(a<b)}'; then best_ours=$t; fi
  [ "$m" -gt "$peak" ] && peak=$m
  read -r t _ < <(measure openssl dgst -sha256 "$in")
  if [ -z "$best_peer" ] || awk -v a="$t" -v b="$best_peer" 'BEGIN{exit !(a<b)}'; then best_peer=$t; fi
done
mkdir -p "$work/check"
check=$(python3 "$root/tests/interop/pdf-revisions.py" "$work/out.pdf" "$work/check" "$work/x/ca-rsa.pem")
echo "signed.pdf ($size bytes) to B-LTA: ours ${best_ours}s, peak ${peak} KiB; openssl dgst -sha256 ${best_peer}s, -sha512 ${best_512}s; $check"
awk -v a="$best_ours" -v b="$best_peer" -v c="$best_512" -v s="$best_small" -v m="$peak" 'BEGIN{printf "  round trips (20 kB file) %.2fs; time less round trips over openssl -sha256: %.3f, over -sha512: %.3f (target <= 1.1), peak %.1f MiB (target <= 64)\n", s, (a-s)/b, (a-s)/c, m/1024}'
