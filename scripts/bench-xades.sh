#!/usr/bin/env bash
# bench-xades.sh [MB]: times an enveloped XML signature of a pretty-printed document of MB
# megabytes (default 20) and of one ten times smaller, by build/bin/kelm-xades-sign and by
# `xmlsec1 --sign` with the same RSA 2048 key (RSA-SHA256, SHA-256 digests, C14N 1.0), and prints
# the ratios ours/xmlsec1 and large/small. Needs hyperfine, xmlsec1 and openssl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-20}
source "$root/scripts/bench-lib.sh"
xades_bench_setup

small=$((mb * 1024 * 1024 / 10))
large=$((mb * 1024 * 1024))
make_xml_doc "$small" "$work/small.xml" UTF-8 0 0
make_xml_doc "$large" "$work/large.xml" UTF-8 0 0
make_xml_doc "$large" "$work/large-tmpl.xml" UTF-8 0 1

hyperfine --warmup 1 --runs 5 --export-json "$work/times.json" \
  -n ours-small "$signer $key $cert.der $work/small.xml $work/out-small.xml" \
  -n ours-large "$signer $key $cert.der $work/large.xml $work/out-large.xml" \
  -n xmlsec1-large "xmlsec1 --sign --privkey-pem $key,$cert.pem --output $work/xmlsec-large.xml $work/large-tmpl.xml" \
  >/dev/null
# Our output verifies (the small one: xmlsec1 evaluates the XPath filter slowly on large files).
xmlsec1 --verify --trusted-pem "$work/pki/ca-rsa.pem" --id-attr:Id http://www.w3.org/2000/09/xmldsig#:KeyInfo \
  --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties --id-attr:ID urn:example:records:records \
  "$work/out-small.xml" >/dev/null 2>&1 && echo "our small signature verifies with xmlsec1"
python3 - "$work/times.json" "$mb" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
mb = sys.argv[2]
for k, v in r.items():
    print(f"{k:16s} {v:8.3f} s (median of 5)")
print(f"ours/xmlsec1 at {mb} MB : {r['ours-large'] / r['xmlsec1-large']:.2f}  (target <= 1.0)")
print(f"ours {mb} MB / {float(mb)/10:g} MB: {r['ours-large'] / r['ours-small']:.2f}  (target <= 12)")
PY
