#!/usr/bin/env bash
# bench-sign-small.sh [WORKDIR]: a 1 KiB file signed end to end (process start to exit) by
# `kelmsign sign --standard cades` with a PEM key, beside `openssl cms -sign` of the same file
# with the same key and certificate, with hyperfine (medians over many runs, both in one run).
#   new output:       the signed file does not exist yet (removed before each run)
#   replacing output: an earlier signed file of that name is replaced (ours syncs it first)
# Keys: RSA-2048 and P-256. Needs a Release build (cmake --build build --target kelmsign).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin/kelmsign
work=${1:-${TMPDIR:-/tmp}/kelm-bench-sign-small}
runs=${KELM_BENCH_RUNS:-100}
mkdir -p "$work"
cd "$work"
head -c 1024 /dev/urandom >in.bin
for k in rsa ec; do
  case $k in
    rsa) spec=(-newkey rsa:2048) ;;
    ec) spec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
  esac
  [ -f $k.pem ] || openssl req -x509 "${spec[@]}" -nodes -keyout $k.key -out $k.pem -days 30 \
    -subj "/CN=Bench $k" -addext keyUsage=critical,digitalSignature,nonRepudiation 2>/dev/null
done

median() {  # JSON file: "command median-ms" per result
  python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["results"]: print("%.1f" % (r["median"] * 1000))' "$1"
}
for k in rsa ec; do
  ours="$bin sign --standard cades --key $k.key --cert $k.pem --in in.bin --out ours.p7s"
  peer="openssl cms -sign -binary -in in.bin -signer $k.pem -inkey $k.key -outform DER -out peer.p7s"
  for mode in new replacing; do
    prepare="rm -f ours.p7s peer.p7s"
    [ $mode = replacing ] && prepare="touch ours.p7s peer.p7s"
    hyperfine -N -w 10 -r "$runs" --prepare "$prepare" --export-json "$k-$mode.json" "$ours" "$peer" \
      >/dev/null 2>&1
    read -r -d '' t_ours t_peer < <(median "$k-$mode.json") || true
    awk -v k=$k -v m=$mode -v a="$t_ours" -v b="$t_peer" \
      'BEGIN{printf "%-3s %-9s ours %6.1f ms  openssl cms -sign %6.1f ms  ratio ours/openssl %.2f\n", k, m, a, b, a/b}'
  done
done
openssl cms -verify -binary -inform DER -in ours.p7s -content in.bin -CAfile ec.pem -purpose any \
  -out /dev/null 2>/dev/null && echo "our last signature verifies"
