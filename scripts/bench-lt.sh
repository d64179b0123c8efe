#!/usr/bin/env bash
# bench-lt.sh [RUNS]: the cost of signing at B-LT over B-T, whole commands. Starts
# tests/interop/revocation-server.py --presigned on 127.0.0.1 (OCSP responses signed ahead of time,
# CRLs, caIssuers certificates and its time-stamp authority /tsa), then runs
# `kelmsign sign --standard cades --level b-t` and `--level b-lt` alternately RUNS times each
# (default 11) and prints each run's wall time and the medians in milliseconds. The server is
# stopped by its process id.
set -euo pipefail -o pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-11}
kelmsign=$root/build/bin/kelmsign
[ -x "$kelmsign" ] || { echo "build kelmsign first" >&2; exit 1; }
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/port"
python3 "$root/tests/interop/revocation-server.py" "$work/pki" --presigned >"$work/port" &
server=$!
read -r port <"$work/port"
base=http://127.0.0.1:$port
head -c 4096 /dev/urandom >"$work/in.bin"

run() {  # LEVEL: one signing, its wall time in ms
  local t0 t1
  t0=$(date +%s%N)
  "$kelmsign" sign --standard cades --key "$work/pki/good.key" --cert "$work/pki/good.pem" \
    --tsa-url "$base/tsa" --level "$1" --in "$work/in.bin" --out "$work/out-$1.p7s" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

run b-lt >/dev/null  # warms the page cache
: >"$work/b-t"
: >"$work/b-lt"
for _ in $(seq "$runs"); do
  run b-t >>"$work/b-t"
  run b-lt >>"$work/b-lt"
done
for level in b-t b-lt; do
  echo "$level: $(sort -n "$work/$level" | tr '\n' ' ')median $(median <"$work/$level") ms"
done
echo "requests: $(wc -l <"$work/pki/requests.log")"
