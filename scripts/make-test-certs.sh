#!/usr/bin/env bash
# make-test-certs.sh DIR [AIA_BASE]: writes test certificates with the openssl command into DIR.
#
# A root and an intermediate RSA CA; end-entity certificates with RSA 1024/2048/3072/4096 keys
# signed with SHA-1/224/256/384/512 and RSASSA-PSS; self-signed EC P-256/P-384/P-521 certificates
# signed with ECDSA-SHA256/384/512 and a P-256 key under a P-384 CA; a self-signed DSA
# certificate; version 1 certificates; names with many attribute types in different orders and
# with UTF-8 accents; and a certificate with the common extensions plus the European qualified
# statements and policies (written as arbitrary DER where openssl has no named support).
#
# AIA_BASE (default http://127.0.0.1:9) is the URL prefix of the CA-issuers and OCSP addresses:
# the end entities point to AIA_BASE/int.der, the intermediate to AIA_BASE/root.pem, and
# "missing.pem" to AIA_BASE/absent.der (which is not written).
#
# Also writes every certificate in DER (NAME.der) beside its PEM (NAME.pem). Idempotent: a DIR
# whose .complete file holds the same AIA_BASE is left as it is.
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR [AIA_BASE]}
aia=${2:-http://127.0.0.1:9}
mkdir -p "$dir"
cd "$dir"
if [ -f .complete ] && [ "$(cat .complete)" = "$aia" ]; then
  exit 0
fi
rm -f ./*.pem ./*.der ./*.key ./*.srl ./*.csr .complete
days=3650
ossl() { openssl "$@" 2>/dev/null; }

cat >ext.cnf <<EOF
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[v3_int]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
authorityInfoAccess = caIssuers;URI:$aia/root.pem

[v3_ee]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:signer@example.com, DNS:signer.example.com
authorityInfoAccess = caIssuers;URI:$aia/int.der, OCSP;URI:$aia/ocsp

[v3_missing]
basicConstraints = CA:false
keyUsage = digitalSignature
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:$aia/absent.der

[v3_plain]
basicConstraints = CA:false
keyUsage = digitalSignature, keyEncipherment, dataEncipherment, keyAgreement

[v3_full]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection, clientAuth, codeSigning, timeStamping, 1.3.6.1.4.1.311.10.3.12, 1.2.840.113583.1.1.5, 1.2.3.4.5.6
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = @san
issuerAltName = URI:http://issuer.example.test/, email:ca@example.test
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/, caIssuers;URI:http://ca.example.test/int.crt
crlDistributionPoints = URI:http://crl.example.test/a.crl, URI:http://crl2.example.test/b.crl
certificatePolicies = ia5org, 0.4.0.194112.1.2, 0.4.0.2042.1.2, @ownpolicy
nsComment = "Test certificate comment"
1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs

[san]
email.1 = firmante@example.es
DNS.1 = www.example.es
DNS.2 = mail.example.es
URI.1 = https://example.es/me
IP.1 = 10.0.0.1
IP.2 = 2001:db8::1
dirName.1 = san_dn
otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.es

[san_dn]
CN = Directorio Nunez
O = Dir Org

[ownpolicy]
policyIdentifier = 1.3.6.1.4.1.99999.1.2
CPS.1 = "https://cps.example.test/cps"
userNotice.1 = @notice

[notice]
explicitText = "UTF8:Política de firma: uso cualificado"

[qcs]
s1 = SEQUENCE:qc_compliance
s2 = SEQUENCE:qc_limit
s3 = SEQUENCE:qc_retention
s4 = SEQUENCE:qc_sscd
s5 = SEQUENCE:qc_pds
s6 = SEQUENCE:qc_type
s7 = SEQUENCE:qc_cc

[qc_compliance]
oid = OID:0.4.0.1862.1.1

[qc_limit]
oid = OID:0.4.0.1862.1.2
value = SEQUENCE:qc_money

[qc_money]
currency = PRINTABLESTRING:EUR
amount = INTEGER:1000
exponent = INTEGER:0

[qc_retention]
oid = OID:0.4.0.1862.1.3
years = INTEGER:15

[qc_sscd]
oid = OID:0.4.0.1862.1.4

[qc_pds]
oid = OID:0.4.0.1862.1.5
locations = SEQUENCE:pds_list

[pds_list]
l1 = SEQUENCE:pds_en
l2 = SEQUENCE:pds_es

[pds_en]
url = IA5STRING:https://pds.example.test/pds_en.pdf
lang = PRINTABLESTRING:en

[pds_es]
url = IA5STRING:https://pds.example.test/pds_es.pdf
lang = PRINTABLESTRING:es

[qc_type]
oid = OID:0.4.0.1862.1.6
types = SEQUENCE:qc_type_list

[qc_type_list]
t1 = OID:0.4.0.1862.1.6.1

[qc_cc]
oid = OID:0.4.0.1862.1.7
countries = SEQUENCE:qc_countries

[qc_countries]
c1 = PRINTABLESTRING:ES
EOF

# self NAME KEYSPEC SUBJECT: a self-signed CA certificate and its key.
self() {
  ossl req -x509 -new -newkey "$2" -nodes -keyout "$1.key" -utf8 -subj "$3" -days $days -sha256 \
    -out "$1.pem" -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# issue NAME KEYSPEC SUBJECT CA SECTION [X509 OPTIONS...]: a key and a certificate signed by CA.
issue() {
  local name=$1 keyspec=$2 subj=$3 ca=$4 section=$5
  shift 5
  ossl req -new -newkey "$keyspec" -nodes -keyout "$name.key" -utf8 -subj "$subj" -out "$name.csr"
  ossl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "0x$(openssl rand -hex 9)" \
    -days $days -extfile ext.cnf -extensions "$section" -out "$name.pem" "$@"
  rm -f "$name.csr"
}

self root rsa:2048 "/C=ES/O=Kelm Test PKI/OU=Certification/CN=Kelm Test Root CA"
ossl req -new -newkey rsa:2048 -nodes -keyout int.key -utf8 \
  -subj "/C=ES/ST=Madrid/L=Madrid/O=Kelm Test PKI/OU=Certification/organizationIdentifier=VATES-A12345678/CN=Kelm Test Intermediate CA" \
  -out int.csr
ossl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 0x1001 -days $days \
  -extfile ext.cnf -extensions v3_int -out int.pem -sha256
rm -f int.csr

ee="/C=ES/ST=Andalucía/L=Sevilla/O=Kelm Signers S.L./OU=Firma/CN=Firmante"
issue rsa1024-sha1 rsa:1024 "$ee RSA1024" int v3_ee -sha1
issue rsa2048-sha224 rsa:2048 "$ee RSA2048 SHA224" int v3_ee -sha224
issue rsa2048-sha256 rsa:2048 "$ee RSA2048" int v3_ee -sha256
issue rsa3072-sha384 rsa:3072 "$ee RSA3072" int v3_ee -sha384
issue rsa4096-sha512 rsa:4096 "$ee RSA4096" int v3_ee -sha512
issue rsa2048-pss rsa:2048 "$ee RSA2048 PSS" int v3_ee -sha256 \
  -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256
issue rsa2048-pss512 rsa:2048 "$ee RSA2048 PSS512" int v3_ee -sha512 \
  -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:64 -sigopt rsa_mgf1_md:sha512
issue missing rsa:2048 "/CN=Issuer Not Found" int v3_missing -sha256
ossl ecparam -name prime256v1 -out p256.param
issue ec-under-rsa ec:p256.param "/CN=EC under RSA/O=Kelm" int v3_ee -sha256
rm -f p256.param

# EC keys: self-signed (the signature verifies against the certificate's own key).
ecself() {
  local name=$1 curve=$2 md=$3 subj=$4
  ossl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:"$curve" -nodes -keyout "$name.key" \
    -utf8 -subj "$subj" -days $days -"$md" -out "$name.pem" -addext "keyUsage=digitalSignature"
}
ecself ec-p256 P-256 sha256 "/C=FR/O=Kelm EC/CN=EC P-256 self"
ecself ec-p384 P-384 sha384 "/C=FR/O=Kelm EC/CN=EC P-384 self"
ecself ec-p521 P-521 sha512 "/C=FR/O=Kelm EC/CN=EC P-521 self"
# A P-384 CA signing a P-256 end entity with ECDSA-SHA384.
ossl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout ecca.key \
  -subj "/C=FR/O=Kelm EC/CN=Kelm EC CA" -days $days -sha384 -out ecca.pem \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign"
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec-ee.key \
  -subj "/C=FR/O=Kelm EC/CN=EC end entity" -out ec-ee.csr
ossl x509 -req -in ec-ee.csr -CA ecca.pem -CAkey ecca.key -set_serial 0x00C0FFEE -days $days \
  -sha384 -extfile ext.cnf -extensions v3_plain -out ec-ee.pem
rm -f ec-ee.csr

# RSA self-signed, large enough for its own key to check the signature; and RSA 1024 self-signed.
ossl req -x509 -new -newkey rsa:2048 -nodes -keyout self2048.key -subj "/CN=Self RSA 2048" \
  -days $days -sha256 -out self2048.pem
ossl req -x509 -new -newkey rsa:1024 -nodes -keyout self1024.key -subj "/CN=Self RSA 1024" \
  -days $days -sha256 -out self1024.pem

# DSA, self-signed with DSA-SHA256.
ossl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 -out dsa.param
ossl genpkey -paramfile dsa.param -out dsa.key
ossl req -x509 -new -key dsa.key -subj "/C=DE/CN=DSA self" -days $days -sha256 -out dsa.pem
rm -f dsa.param

# Version 1: RSA (a known algorithm, refused) and Ed25519 (an unknown one, read on).
ossl req -new -newkey rsa:2048 -nodes -keyout v1-rsa.key -subj "/CN=Version One RSA" -out v1.csr
ossl x509 -req -in v1.csr -signkey v1-rsa.key -days $days -sha256 -out v1-rsa.pem
ossl genpkey -algorithm ed25519 -out v1-ed25519.key
ossl req -new -key v1-ed25519.key -subj "/CN=Version One Ed25519/O=Kelm" -out v1.csr
ossl x509 -req -in v1.csr -signkey v1-ed25519.key -days $days -set_serial 0x01 -out v1-ed25519.pem
rm -f v1.csr

# Names: every attribute the reader knows, some it does not, different orders, UTF-8 accents,
# a multi-valued RDN and characters that RFC 4514 escapes.
ossl req -x509 -new -newkey rsa:2048 -nodes -keyout names-ca.key -utf8 \
  -subj "/emailAddress=ca@names.example/CN=Autoridad Ñ, \"Pruebas\" \\+1/serialNumber=CA-0001/organizationIdentifier=VATES-Q0000000J/OU=Unidad Ü/O=Órgano <Emisor>; S.A./street=Calle Mayor 1/L=Málaga/ST=Andalucía/C=ES/initials=AE/GN=Ana/SN=Émisora/pseudonym=emi" \
  -days $days -sha256 -out names-ca.pem -addext "basicConstraints=critical,CA:true" \
  -addext "subjectKeyIdentifier=hash" -addext "keyUsage=critical,keyCertSign"
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout names.key -utf8 \
  -subj "/C=PT/ST=Lisboa/L=São João/O=Organização Ç/OU=Departamento ª/organizationIdentifier=VATPT-500000000/CN=João Gonçalves/GN=João/SN=Gonçalves/serialNumber=IDCPT-12345678/initials=JG/emailAddress=joao@example.pt/title=Engenheiro/description=Descrição # 1/dnQualifier=dnq-7/street=Rua Augusta 10/postalCode=1100-053/DC=example/UID=jg01/businessCategory=Private Organization/CN= #lead and trail # " \
  -out names.csr
ossl x509 -req -in names.csr -CA names-ca.pem -CAkey names-ca.key -set_serial 0x008F -days $days \
  -sha256 -extfile ext.cnf -extensions v3_plain -out names.pem
ossl req -new -newkey rsa:2048 -nodes -keyout names-mv.key -utf8 \
  -subj "/CN=Multi Valor+serialNumber=MV-1+O=Multi/OU=Zweite Einheit/C=DE/L=Köln" -out names-mv.csr
ossl x509 -req -in names-mv.csr -CA names-ca.pem -CAkey names-ca.key -set_serial 0x01 -days $days \
  -sha256 -extfile ext.cnf -extensions v3_plain -out names-mv.pem
rm -f names.csr names-mv.csr

# Every extension the reader handles.
ossl req -new -newkey rsa:2048 -nodes -keyout full.key -utf8 \
  -subj "/C=ES/O=Extensiones S.A./CN=Certificado Completo/emailAddress=completo@example.es" -out full.csr
ossl x509 -req -in full.csr -CA int.pem -CAkey int.key -set_serial 0x7FEDCBA987654321 -days $days \
  -sha256 -extfile ext.cnf -extensions v3_full -out full.pem
rm -f full.csr

for f in *.pem; do
  openssl x509 -in "$f" -outform DER -out "${f%.pem}.der"
done
echo "$aia" >.complete
