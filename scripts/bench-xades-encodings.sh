#!/usr/bin/env bash
# bench-xades-encodings.sh [MB]: an enveloped XML signature of a document of MB megabytes
# (default 20) in each encoding the signer reads, by build/bin/kelm-xades-sign and by
# `xmlsec1 --sign` of the same document with an equivalent enveloped template and the same RSA
# 2048 key. Prints, per encoding, both median times (hyperfine, 3 runs after a warm-up), the ratio
# ours/xmlsec1 and our peak resident memory against the document's size (GNU time). Needs
# hyperfine, xmlsec1, openssl and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-20}
source "$root/scripts/bench-lib.sh"
xades_bench_setup

printf '%-14s %9s %9s %8s %10s\n' encoding ours xmlsec1 ratio peak/doc
for item in UTF-8:0 UTF-8:1 UTF-16:1 ISO-8859-1:0 ISO-8859-15:0 windows-1252:0 US-ASCII:0; do
  enc=${item%:*}
  bom=${item#*:}
  doc=$work/doc.xml
  make_xml_doc $((mb * 1024 * 1024)) "$doc" "$enc" "$bom" 0
  make_xml_doc $((mb * 1024 * 1024)) "$work/tmpl.xml" "$enc" "$bom" 1
  hyperfine --warmup 1 --runs 3 --export-json "$work/t.json" \
    -n ours "$signer $key $cert.der $doc $work/out.xml" \
    -n xmlsec1 "xmlsec1 --sign --privkey-pem $key,$cert.pem --output $work/xmlsec.xml $work/tmpl.xml" \
    >/dev/null
  peak=$( { /usr/bin/time -f %M "$signer" "$key" "$cert.der" "$doc" "$work/out.xml"; } 2>&1 | tail -1)
  python3 - "$work/t.json" "$enc$([ "$bom" = 1 ] && echo +BOM)" "$peak" "$(stat -c %s "$doc")" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
peak_kib, size = int(sys.argv[3]), int(sys.argv[4])
print(f"{sys.argv[2]:14s} {r['ours']:8.3f}s {r['xmlsec1']:8.3f}s {r['ours'] / r['xmlsec1']:8.2f} "
      f"{peak_kib * 1024 / size:9.2f}x")
PY
done
