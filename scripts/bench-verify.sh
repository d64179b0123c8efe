#!/usr/bin/env bash
# bench-verify.sh [cades|pades|xades|all] [WORKDIR]: whole-command timings of `kelmsign verify`
# beside a peer on the same file, with /usr/bin/time -v (elapsed time and maximum resident
# size), best of three after a warm-up read:
#   cades  a detached CAdES signature of a 1 GiB file, against `openssl dgst -sha256` of the file;
#   pades  a signed 50 MB PDF (ghostscript), against `sha256sum` of the file;
#   xades  an enveloped XAdES signature of a 20 MB document, against `xmlsec1 --verify` of the
#          same signed file.
# Needs a Release build of build/bin/kelmsign, openssl, ghostscript and xmlsec1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
work=${2:-${TMPDIR:-/tmp}/kelm-bench-verify}
bin=$root/build/bin/kelmsign
[ -x "$bin" ] || { echo "build kelmsign first" >&2; exit 1; }
mkdir -p "$work"
source "$root/scripts/bench-lib.sh"
bash "$root/scripts/make-pki.sh" xades "$work/pki" >/dev/null
key=$work/pki/rsa-sha256.key
cert=$work/pki/rsa-sha256.pem

report() {  # name ours-t ours-m peer-name peer-t size time-target memory-target(file:N|mib|none)
  local note=""
  case $8 in
    file:*) note=$(awk -v m="$3" -v s="$6" -v n="${8#file:}" \
      'BEGIN{printf "; peak / file size %.3f (target <= %s)", m*1024/s, n}') ;;
    mib) note=$(awk -v m="$3" 'BEGIN{printf "; peak %.1f MiB (target <= 64)", m/1024}') ;;
  esac
  awk -v n="$1" -v a="$2" -v m="$3" -v p="$4" -v b="$5" -v tt="$7" -v note="$note" 'BEGIN{
    printf "%s: ours %.3f s, %.1f MiB peak; %s %.3f s\n", n, a, m/1024, p, b
    printf "  time ratio %.3f (target <= %s)%s\n", a/b, tt, note }'
}

if [ "$what" = cades ] || [ "$what" = all ]; then
  [ -f "$work/1g.bin" ] || head -c 1073741824 /dev/urandom >"$work/1g.bin"
  "$bin" sign --standard cades --key "$key" --cert "$cert" --in "$work/1g.bin" \
    --out "$work/1g.p7s" >/dev/null
  cat "$work/1g.bin" >/dev/null
  "$bin" verify --in "$work/1g.p7s" --original "$work/1g.bin" | head -1
  read -r t_ours m_ours < <(measure "$bin" verify --in "$work/1g.p7s" --original "$work/1g.bin")
  read -r t_peer _ < <(measure openssl dgst -sha256 "$work/1g.bin")
  report "CAdES detached, 1 GiB" "$t_ours" "$m_ours" "openssl dgst -sha256" "$t_peer" \
    "$(stat -c %s "$work/1g.bin")" 1.1 mib
fi

if [ "$what" = pades ] || [ "$what" = all ]; then
  make_big_pdf "$work/big.pdf"
  "$bin" sign --standard pades --key "$key" --cert "$cert" --in "$work/big.pdf" \
    --out "$work/big-signed.pdf" >/dev/null
  cat "$work/big-signed.pdf" >/dev/null
  "$bin" verify --in "$work/big-signed.pdf" | head -1
  read -r t_ours m_ours < <(measure "$bin" verify --in "$work/big-signed.pdf")
  read -r t_peer _ < <(measure sha256sum "$work/big-signed.pdf")
  report "PAdES, $(stat -c %s "$work/big-signed.pdf") bytes" "$t_ours" "$m_ours" sha256sum \
    "$t_peer" "$(stat -c %s "$work/big-signed.pdf")" 1.5 file:2
  # Signed three times: three signatures, each revision after the first compared with the one
  # before it.
  "$bin" sign --standard pades --key "$key" --cert "$cert" --in "$work/big-signed.pdf" \
    --out "$work/big-signed2.pdf" >/dev/null
  "$bin" sign --standard pades --key "$key" --cert "$cert" --in "$work/big-signed2.pdf" \
    --out "$work/big-signed3.pdf" >/dev/null
  cat "$work/big-signed3.pdf" >/dev/null
  "$bin" verify --in "$work/big-signed3.pdf" | grep -c '^Valid Signature'
  read -r t_ours m_ours < <(measure "$bin" verify --in "$work/big-signed3.pdf")
  read -r t_peer _ < <(measure sha256sum "$work/big-signed3.pdf")
  report "PAdES three signatures, $(stat -c %s "$work/big-signed3.pdf") bytes" "$t_ours" \
    "$m_ours" sha256sum "$t_peer" "$(stat -c %s "$work/big-signed3.pdf")" 1.5 mib
fi

if [ "$what" = xades ] || [ "$what" = all ]; then
  # xmlsec1 evaluates the XPath filter our layouts write very slowly on large documents (more than
  # a quarter of an hour at 20 MB), so the file both verify is an XAdES-BES signature that xmlsec1
  # itself makes from a template: the document with the enveloped-signature transform, and the
  # signed properties with the certificate's digest.
  certb64=$(openssl x509 -in "$cert" -outform DER | base64 -w0)
  certdigest=$(openssl x509 -in "$cert" -outform DER | openssl dgst -sha256 -binary | base64 -w0)
  issuer=$(openssl x509 -in "$cert" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=//')
  serial=$(openssl x509 -in "$cert" -noout -serial | sed 's/^serial=//')
  python3 - "$work/20m-tmpl.xml" "$work/20m.xml" "$certb64" "$certdigest" "$issuer" "$serial" <<'PY'
import sys
from xml.sax.saxutils import escape
tmpl, plain, cert, digest, issuer, serial = sys.argv[1:7]
size = 20 * 1024 * 1024
rec = ('  <record id="{0}" kind="invoice">\n    <name>Compañía {0}</name>\n'
       '    <amount currency="EUR">{0}.50</amount>\n    <note>a &amp; b &lt; c</note>\n'
       '  </record>\n')
parts, n, total = ['<?xml version="1.0" encoding="UTF-8"?>\n<records xmlns="urn:example:records">\n'], 0, 0
while total < size:
    r = rec.format(n); parts.append(r); total += len(r.encode()); n += 1
ds, c14n = 'http://www.w3.org/2000/09/xmldsig#', 'http://www.w3.org/TR/2001/REC-xml-c14n-20010315'
sha256 = 'http://www.w3.org/2001/04/xmlenc#sha256'
signature = f"""<ds:Signature xmlns:ds="{ds}" Id="sig"><ds:SignedInfo>
<ds:CanonicalizationMethod Algorithm="{c14n}"/>
<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="{ds}enveloped-signature"/>
<ds:Transform Algorithm="{c14n}"/></ds:Transforms><ds:DigestMethod Algorithm="{sha256}"/>
<ds:DigestValue/></ds:Reference>
<ds:Reference URI="#xades-sp" Type="http://uri.etsi.org/01903#SignedProperties"><ds:Transforms>
<ds:Transform Algorithm="{c14n}"/></ds:Transforms><ds:DigestMethod Algorithm="{sha256}"/>
<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>
<ds:KeyInfo><ds:X509Data><ds:X509Certificate>{cert}</ds:X509Certificate></ds:X509Data></ds:KeyInfo>
<ds:Object><xades:QualifyingProperties xmlns:xades="http://uri.etsi.org/01903/v1.3.2#" Target="#sig">
<xades:SignedProperties Id="xades-sp"><xades:SignedSignatureProperties>
<xades:SigningTime>2026-01-20T13:31:57Z</xades:SigningTime><xades:SigningCertificate><xades:Cert>
<xades:CertDigest><ds:DigestMethod Algorithm="{sha256}"/><ds:DigestValue>{digest}</ds:DigestValue>
</xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>{escape(issuer)}</ds:X509IssuerName>
<ds:X509SerialNumber>{int(serial, 16)}</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>
</xades:SigningCertificate></xades:SignedSignatureProperties></xades:SignedProperties>
</xades:QualifyingProperties></ds:Object></ds:Signature>
"""
open(plain, 'w', encoding='utf-8').write(''.join(parts) + '</records>\n')
open(tmpl, 'w', encoding='utf-8').write(''.join(parts) + signature + '</records>\n')
PY
  xmlsec1 --sign --privkey-pem "$key" --id-attr:Id "http://uri.etsi.org/01903/v1.3.2#:SignedProperties" \
    --output "$work/20m-signed.xml" "$work/20m-tmpl.xml"
  cat "$work/20m-signed.xml" >/dev/null
  "$bin" verify --in "$work/20m-signed.xml" | head -1
  xmlsec=(xmlsec1 --verify --trusted-pem "$work/pki/ca.pem"
          --id-attr:Id "http://uri.etsi.org/01903/v1.3.2#:SignedProperties" "$work/20m-signed.xml")
  "${xmlsec[@]}" 2>&1 | tail -1
  read -r t_ours m_ours < <(measure "$bin" verify --in "$work/20m-signed.xml")
  read -r t_peer _ < <(measure "${xmlsec[@]}")
  report "XAdES enveloped, $(stat -c %s "$work/20m-signed.xml") bytes" "$t_ours" "$m_ours" \
    "xmlsec1 --verify" "$t_peer" "$(stat -c %s "$work/20m-signed.xml")" 0.5 file:4
  # For comparison: our own basic layout (XPath filter) of the same document, verified by us.
  "$bin" sign --standard xades --key "$key" --cert "$cert" --in "$work/20m.xml" \
    --out "$work/20m-ours.xml" >/dev/null
  read -r t_own m_own < <(measure "$bin" verify --in "$work/20m-ours.xml")
  awk -v a="$t_own" -v m="$m_own" -v s="$(stat -c %s "$work/20m-ours.xml")" \
    'BEGIN{printf "  our basic layout of the same document, verified by us: %.3f s, %.1f MiB peak (%.3f x the file)\n", a, m/1024, m*1024/s}'
fi
