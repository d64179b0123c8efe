# bench-lib.sh: what the whole-command benchmark scripts share; sourced, with $root set to the
# project's folder. The functions write into $work, the script's working folder.

# xades_bench_setup: for the XML signing benchmarks, sets signer (build/bin/kelm-xades-sign, which
# must be built), work (a new folder removed at exit), and key and cert (an RSA 2048 key and its
# certificate, PEM and path without extension, from make-pki.sh xades).
xades_bench_setup() {
  signer=$root/build/bin/kelm-xades-sign
  [ -x "$signer" ] || { echo "build kelm-xades-sign first" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  "$root/scripts/make-pki.sh" xades "$work/pki" >/dev/null
  key=$work/pki/rsa-sha256.key
  cert=$work/pki/rsa-sha256
}

# measure CMD...: runs CMD three times under /usr/bin/time -v and prints "seconds kibibytes": the
# best elapsed time and the largest maximum resident size.
measure() {
  local best_t="" best_m=""
  for _ in 1 2 3; do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    local t m
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$work/time.txt")
    m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then best_t=$t; fi
    if [ -z "$best_m" ] || [ "$m" -gt "$best_m" ]; then best_m=$m; fi
  done
  echo "$best_t $best_m"
}

# make_big_pdf OUT: a PDF written by ghostscript, pages of incompressible image data until the
# file passes 50 MB (kept when it exists).
make_big_pdf() {
  [ -f "$1" ] && return
  cat >"$work/big.ps" <<'PS'
%!PS
/rnd { rand 255 and } def
1 1 260 { pop
  gsave 36 36 translate 520 770 scale
  256 256 8 [256 0 0 256 0 0] { 768 string dup length 1 sub 0 exch 1 exch { 1 index exch rnd put } for } false 3 colorimage
  grestore showpage } for
PS
  gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dCompatibilityLevel=1.4 -dAutoFilterColorImages=false \
    -dColorImageFilter=/FlateEncode -dEncodeColorImages=true -sOutputFile="$1" "$work/big.ps"
}

# make_xml_doc BYTES OUT ENCODING BOM TEMPLATE: a pretty-printed document of invoice records, at
# least BYTES long, in ENCODING (UTF-8, UTF-16, ISO-8859-1, ISO-8859-15, windows-1252, US-ASCII;
# characters it lacks as references), with a byte-order mark when BOM is 1 and, when TEMPLATE is
# 1, the enveloped-signature template xmlsec1 --sign fills in.
make_xml_doc() {
  python3 - "$@" <<'PY'
import sys
size, out, enc, bom, tmpl = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5] == "1"
codec = {"UTF-8": "utf-8", "UTF-16": "utf-16-le", "ISO-8859-1": "latin-1", "ISO-8859-15": "iso8859_15",
         "windows-1252": "cp1252", "US-ASCII": "ascii"}[enc]
rec = ('  <record id="{0}" kind="invoice">\n    <name>Compañía {0}</name>\n'
       '    <amount currency="EUR">{0}.50</amount>\n    <note>a &amp; b &lt; c</note>\n'
       '  </record>\n')
parts, n, total = [f'<?xml version="1.0" encoding="{enc}"?>\n<records xmlns="urn:example:records">\n'], 0, 0
while total < size:
    r = rec.format(n); parts.append(r); total += len(r.encode(codec, "xmlcharrefreplace")); n += 1
if tmpl:
    parts.append('''  <Signature xmlns="http://www.w3.org/2000/09/xmldsig#">
    <SignedInfo>
      <CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
      <SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
      <Reference URI="">
        <Transforms>
          <Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
          <Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
        </Transforms>
        <DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
        <DigestValue/>
      </Reference>
    </SignedInfo>
    <SignatureValue/>
    <KeyInfo><X509Data/></KeyInfo>
  </Signature>
''')
parts.append('</records>\n')
data = ''.join(parts).encode(codec, "xmlcharrefreplace")
if bom:
    data = ("\ufeff".encode(codec)) + data
open(out, 'wb').write(data)
PY
}
