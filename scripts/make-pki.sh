#!/usr/bin/env bash
# make-pki.sh PROFILE DIR [ARGS]: the test PKIs, made with the openssl command (tokens with
# SoftHSM2 and OpenSC's pkcs11-tool). Every profile writes into DIR and, except token, is
# idempotent: a DIR with a complete PKI of the profile (the file .complete) is left as it is.
#
# keys: key files in every form the key readers take, and PKCS#12 and RFC 3161 samples.
#   A root and an intermediate CA, RSA 2048 and EC P-256 end-entity certificates, and the end-entity
#   keys in every PEM form the key readers accept: PKCS#1 "RSA PRIVATE KEY", SEC 1 "EC PRIVATE KEY",
#   PKCS#8 "PRIVATE KEY" and encrypted PKCS#8 (PBES2, PBKDF2 with hmacWithSHA256/384/512, AES-CBC
#   with 128/192/256-bit keys). Also P-384, P-521, Ed25519 and X25519 keys, and PKCS#12 files.
#   Every password is "test1234". Iteration counts are low so that the tests stay fast.
#
# certs [AIA_BASE]: certificates of many algorithms, names and extensions.
#   A root and an intermediate RSA CA; end-entity certificates with RSA 1024/2048/3072/4096 keys
#   signed with SHA-1/224/256/384/512 and RSASSA-PSS; self-signed EC P-256/P-384/P-521 certificates
#   signed with ECDSA-SHA256/384/512 and a P-256 key under a P-384 CA; a self-signed DSA
#   certificate; version 1 certificates; names with many attribute types in different orders and
#   with UTF-8 accents; and a certificate with the common extensions plus the European qualified
#   statements and policies (written as arbitrary DER where openssl has no named support).
#
#   AIA_BASE (default http://127.0.0.1:9) is the URL prefix of the CA-issuers and OCSP addresses:
#   the end entities point to AIA_BASE/int.der, the intermediate to AIA_BASE/root.pem, and
#   "missing.pem" to AIA_BASE/absent.der (which is not written).
#
#   Also writes every certificate in DER (NAME.der) beside its PEM (NAME.pem). A DIR counts as
#   complete only for the same AIA_BASE.
#
# cms: the PKI of the CMS and PDF signers.
#   ca.pem: an RSA 3072 root whose name holds attributes in an unusual order (e-mail, locality,
#   state, serial number) so that a signer that rebuilt the issuer Name instead of copying it would
#   name a CA that does not exist. End entities (NAME.pem / NAME.der certificate, NAME.key PKCS#8
#   key, PKCS#1 NAME.rsa.key): rsa2048-sha256, rsa3072-sha384, rsa4096-sha512, rsapss-sha256 (an
#   RSASSA-PSS certificate, salt 32), rsa1024-sha256, ec256-sha256, ec384-sha384 and ec521-sha512;
#   the rsa2048-sha256 key again in certificates its CA signed otherwise: rsa2048-sha1,
#   rsa2048-sha224, rsapss-maxsalt (RSASSA-PSS with OpenSSL's default, the longest salt). Serial
#   numbers start with a high bit set (INTEGER with a leading 00). ecca.pem: a P-384 root that issued
#   rsa2048-ecca (an RSA key in a certificate signed with ecdsa-with-SHA384).
#
# xades: the PKI of the XML signer.
#   ca-rsa (RSA 2048) issues rsa-sha1, rsa-sha256, rsa-sha384, rsa-sha512 (RSA 2048 keys, the
#   certificate signed with that digest); ca-ec (P-384) issues ec-p256 (ECDSA-SHA256),
#   ec-p384 (ECDSA-SHA384) and ec-p521 (ECDSA-SHA512). ca.pem holds both CAs. Each end entity has
#   NAME.key (PKCS#8 PEM), NAME.pem and NAME.der; rsa-sha256.p12 is a PKCS#12 of rsa-sha256
#   (password "test"). tsa.key/tsa.pem is a time-stamping authority under ca-rsa.
#
# chain: a three-level PKI, root -> intermediate -> signer.
#   root.pem (RSA 2048, self-signed) issues int.pem (RSA 2048 CA), which issues signer.pem (RSA
#   2048, key signer.key) and ec-signer.pem (P-256, key ec-signer.key). NAME-chain.pem holds the
#   signer's certificate followed by int.pem; NAME.p12 the key, the certificate and int.pem
#   (openssl pkcs12 -export -certfile, password "test"). full.p12 also holds the root.
#
# token [both|rsa|ec|empty|choice|second]: a SoftHSM2 token.
#   In DIR: a private configuration (DIR/softhsm2.conf, to be
#   given in SOFTHSM2_CONF), a token labelled "kelm-test" with user PIN 1234, and on it an RSA-2048
#   key with its certificate (sha256WithRSAEncryption, CKA_ID 01) and a P-256 key with its
#   certificate (ecdsa-with-SHA256, CKA_ID 02), issued by two small CAs of the same key types
#   (DIR/ca.pem for RSA, DIR/ca-ec.pem for EC).
#   The "choice" kind holds what a national identity card carries instead: an authentication
#   certificate (digitalSignature only, label "auth", CKA_ID 11), a signing certificate
#   (nonRepudiation, label "sign", CKA_ID 12), both with their keys, and a certificate without a
#   private key (label "nokey", CKA_ID 13). The "second" kind, run on a DIR made before, adds a
#   second token "kelm-second" (PIN 1234) in another slot with one RSA key and certificate (label
#   "second", CKA_ID 21); the module may list the two slots in either order.
#   The "chain" kind holds a signer under an intermediate CA: its key and certificate (label
#   "chain", CKA_ID 31), the intermediate (label "int", CKA_ID 32) and its self-signed root
#   (DIR/root.pem, label "root", CKA_ID 33) as certificate objects without keys.
#
# revocation [BASE]: a PKI whose certificates say where their revocation status is, kept by
#   `openssl ca` in index files. BASE (default http://127.0.0.1:9) is the URL prefix the
#   certificates name; tests/interop/revocation-server.py serves it. root.pem (RSA 2048) issues
#   int.pem (OCSP BASE/ocsp-root, caIssuers BASE/root.der, CRL BASE/root.crl), which issues
#   good, revoked (revoked for keyCompromise), unknown (issued outside the index: a responder does
#   not know it), crlonly (no OCSP address), down (an OCSP address where nothing listens),
#   bigcrl (only a CRL address, BASE/big.crl, that answers without end) and
#   ocsp, the delegated responder (id-kp-OCSPSigning, id-pkix-ocsp-nocheck), and the time-stamp
#   authorities tsa and tsarevoked (revoked for keyCompromise); other.pem is a
#   responder of the same name under another root of the same name (otherroot.pem). The end
#   entities name OCSP BASE/ocsp, caIssuers BASE/int.der and CRL BASE/int.crl. Each has NAME.pem,
#   NAME.der and NAME.key; int.crl and root.crl (DER) are the CAs' CRLs, int-index.txt and
#   root-index.txt their indexes, ca.cnf the `openssl ca` configuration. A DIR counts as complete
#   only for the same BASE.
set -euo pipefail
usage="usage: make-pki.sh keys|certs|cms|xades|chain|revocation|token DIR [ARGS]"
profile=${1:?$usage}
dir=${2:?$usage}
shift 2
ossl() { openssl "$@" 2>/dev/null; }

profile_keys() {
  [ -f .complete ] && return 0
  local pass=test1234 iter=1000 days=3650
  # --- CAs -------------------------------------------------------------------------------------
  cat >ca.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_ee]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:signer@example.com, DNS:signer.example.com
EOF
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key
  ossl req -new -x509 -key root.key -sha256 -days $days -subj "/C=ES/O=Kelm Test/CN=Kelm Test Root" \
    -config ca.cnf -extensions v3_ca -set_serial 1 -out root.pem
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out inter.key
  ossl req -new -key inter.key -subj "/C=ES/O=Kelm Test/CN=Kelm Test Intermediate" -out inter.csr
  ossl x509 -req -in inter.csr -CA root.pem -CAkey root.key -sha256 -days $days -set_serial 2 \
    -extfile ca.cnf -extensions v3_ca -out inter.pem
  ossl x509 -in inter.pem -outform DER -out inter.der

  # --- End-entity keys and certificates ---------------------------------------------------------
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.pkcs8.pem
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pkcs8.pem
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pkcs8.pem
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out p521.pkcs8.pem
  ossl genpkey -algorithm ED25519 -out ed25519.pkcs8.pem
  ossl genpkey -algorithm X25519 -out x25519.pkcs8.pem
  serial=10
  for k in rsa2048 p256; do
    ossl req -new -key $k.pkcs8.pem -subj "/C=ES/O=Kelm Test/CN=Signer $k" -out $k.csr
    ossl x509 -req -in $k.csr -CA inter.pem -CAkey inter.key -sha256 -days $days \
      -set_serial $serial -extfile ca.cnf -extensions v3_ee -out $k.pem
    ossl x509 -in $k.pem -outform DER -out $k.der
    serial=$((serial + 1))
  done

  # Unencrypted DER of every key, the reference the tests compare with.
  for k in rsa2048 p256 p384 p521 ed25519 x25519; do
    ossl pkcs8 -topk8 -nocrypt -in $k.pkcs8.pem -outform DER -out $k.pkcs8.der
  done
  ossl rsa -in rsa2048.pkcs8.pem -traditional -out rsa2048.pkcs1.pem
  for k in p256 p384 p521; do
    ossl ec -in $k.pkcs8.pem -out $k.sec1.pem
  done

  # Encrypted PKCS#8: every AES key size and every SHA-2 PRF.
  enc() {  # enc KEY CIPHER PRF
    ossl pkcs8 -topk8 -in "$1.pkcs8.pem" -v2 "$2" -v2prf "$3" -iter $iter -passout pass:$pass \
      -out "$1.$2.$3.pem"
}
for c in aes-128-cbc aes-192-cbc aes-256-cbc; do
  for p in hmacWithSHA256 hmacWithSHA384 hmacWithSHA512; do
    enc rsa2048 $c $p
  done
done
enc p256 aes-256-cbc hmacWithSHA256
enc p384 aes-128-cbc hmacWithSHA384
enc p521 aes-192-cbc hmacWithSHA512
# PBES2's default PRF (HMAC-SHA-1) is not supported by the readers.
enc rsa2048 aes-256-cbc hmacWithSHA1

# --- PKCS#12 -----------------------------------------------------------------------------------
cat rsa2048.pem inter.pem >rsa2048.chain.pem
ossl pkcs12 -export -inkey rsa2048.pkcs8.pem -in rsa2048.pem -passout pass:$pass -iter $iter \
  -out rsa2048.p12
ossl pkcs12 -export -inkey rsa2048.pkcs8.pem -in rsa2048.chain.pem -name Signer -passout pass:$pass \
  -iter $iter -out rsa2048.chain.p12
ossl pkcs12 -export -inkey p256.pkcs8.pem -in p256.pem -passout pass:$pass -iter $iter -out p256.p12
ossl pkcs12 -export -inkey rsa2048.pkcs8.pem -in rsa2048.pem -passout pass:$pass -iter $iter \
  -nomac -certpbe AES-256-CBC -keypbe AES-256-CBC -out rsa2048.nomac.p12
ossl pkcs12 -export -inkey rsa2048.pkcs8.pem -in rsa2048.pem -passout pass:$pass -iter $iter \
  -macalg sha384 -out rsa2048.sha384mac.p12
# The form older tools export: a triple-DES key bag, RC2 certificates, a SHA-1 MAC; also the other
# legacy schemes, a file without a MAC and a password beyond ASCII.
ossl pkcs12 -export -legacy -inkey rsa2048.pkcs8.pem -in rsa2048.pem -passout pass:$pass \
  -out rsa2048.legacy.p12
ossl pkcs12 -export -legacy -keypbe PBE-SHA1-2DES -certpbe PBE-SHA1-RC2-128 -inkey p256.pkcs8.pem \
  -in p256.pem -passout pass:$pass -out p256.legacy.p12
ossl pkcs12 -export -legacy -nomac -inkey rsa2048.pkcs8.pem -in rsa2048.pem -passout pass:$pass \
  -out rsa2048.legacy-nomac.p12
# A certificate alone: its bag carries no attributes.
ossl pkcs12 -export -nokeys -in rsa2048.pem -passout pass:$pass -iter $iter -out rsa2048.nokey.p12

# Certificates and key in the clear (no PBE), with a friendly name: the SafeContents readable as
# they are.
ossl pkcs12 -export -inkey rsa2048.pkcs8.pem -in rsa2048.chain.pem -name Signer -certpbe NONE \
  -keypbe NONE -passout pass:$pass -iter $iter -out rsa2048.plain.p12
# A password beyond ASCII and beyond Latin-1: UTF-8 octets for PBKDF2, a BMPString for the MAC.
upass='pässwörd€'
ossl pkcs12 -export -inkey p256.pkcs8.pem -in p256.pem -passout "pass:$upass" -iter $iter \
  -out p256.unicode.p12
ossl pkcs12 -export -legacy -inkey p256.pkcs8.pem -in p256.pem -passout "pass:$upass" \
  -out p256.unicode-legacy.p12
ossl pkcs8 -topk8 -in p256.pkcs8.pem -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter $iter \
  -passout "pass:$upass" -out p256.unicode.pem

# --- RFC 3161 -----------------------------------------------------------------------------------
# A time-stamping authority under the intermediate, a request for a SHA-512 digest (64 octets of
# AA) and the authority's reply to it.
cat >tsa.cnf <<'EOF'
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = ./tsaserial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.2
certs = ./inter.pem
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
[v3_tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
EOF
echo 01 >tsaserial
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out tsa.key
ossl req -new -key tsa.key -subj "/C=ES/O=Kelm Test/CN=Kelm Test TSA" -out tsa.csr
ossl x509 -req -in tsa.csr -CA inter.pem -CAkey inter.key -sha256 -days $days -set_serial 30 \
  -extfile tsa.cnf -extensions v3_tsa -out tsa.pem
ossl ts -query -digest "$(printf 'aa%.0s' $(seq 64))" -sha512 -cert -no_nonce -out sha512.tsq
ossl ts -reply -queryfile sha512.tsq -signer tsa.pem -inkey tsa.key -config tsa.cnf -out sha512.tsr
ossl ts -reply -in sha512.tsr -token_out -out sha512.token.der

rm -f ./*.csr
touch .complete
}

profile_certs() {
  local aia=${1:-http://127.0.0.1:9}
  if [ -f .complete ] && [ "$(cat .complete)" = "$aia" ]; then
    return 0
  fi
  rm -f ./*.pem ./*.der ./*.key ./*.srl ./*.csr .complete
  local days=3650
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
}

# The extensions of a CA ([ca]) and of a signer ([ee]) that the cms and xades profiles share.
ca_and_signer_extensions() {
  cat <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ee]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
}

profile_cms() {
  [ -f .complete ] && return 0
  ca_and_signer_extensions >ext.cnf
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out ca.key
  ossl req -new -x509 -key ca.key -sha256 -days 3650 -out ca.pem -extensions ca -config ext.cnf \
    -subj "/emailAddress=ca@example.org/L=Zaragoza/C=ES/ST=Aragon/O=Kelm Test/OU=Signing (Test) CA/serialNumber=Q1234567/CN=Kelm Test Root"
  n=0
  make_ee() {  # name keyspec digest [extra sign options]
    local name=$1 alg=$2 digest=$3
    shift 3
    n=$((n + 1))
    case $alg in
      *-*) cp "$alg.key" "$name.key" ;;  # the key of an earlier certificate
      rsa*) ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${alg#rsa} -out "$name.key" ;;
      pss*) ossl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:${alg#pss} -out "$name.key" ;;
      ec*) ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-${alg#ec} -out "$name.key" ;;
    esac
    ossl req -new -key "$name.key" -subj "/C=ES/O=Kelm Test/CN=Signer $name (\\\\test)" -out "$name.csr"
    ossl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -"$digest" -days 3650 \
      -set_serial "0x8A01$(printf '%02X' $n)C0FFEE" -extfile ext.cnf -extensions ee "$@" -out "$name.pem"
    ossl x509 -in "$name.pem" -outform DER -out "$name.der"
    case $alg in
      rsa*|pss*) ossl rsa -in "$name.key" -traditional -out "$name.rsa.key" || true ;;
    esac
}
make_ee rsa2048-sha256 rsa2048 sha256
make_ee rsa3072-sha384 rsa3072 sha384
make_ee rsa4096-sha512 rsa4096 sha512
make_ee rsa1024-sha256 rsa1024 sha256
make_ee ec256-sha256 ec256 sha256
make_ee ec384-sha384 ec384 sha384
make_ee ec521-sha512 ec521 sha512
make_ee rsa2048-sha1 rsa2048-sha256 sha1
make_ee rsa2048-sha224 rsa2048-sha256 sha224
make_ee rsapss-maxsalt rsa2048-sha256 sha256 -sigopt rsa_padding_mode:pss
# RSASSA-PSS: the CA signs the certificate with PSS (SHA-256, MGF1-SHA-256, salt 32).
make_ee rsapss-sha256 rsa2048 sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256
# An RSA key under an EC CA: the certificate's signatureAlgorithm (ecdsa-with-SHA384) is its
# issuer's, not the signer's.
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ecca.key
ossl req -new -x509 -key ecca.key -sha384 -days 3650 -out ecca.pem -extensions ca -config ext.cnf \
  -subj "/C=ES/O=Kelm Test/CN=Kelm Test EC Root"
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048-ecca.key
ossl req -new -key rsa2048-ecca.key -subj "/C=ES/O=Kelm Test/CN=Signer under EC CA" -out rsa2048-ecca.csr
ossl x509 -req -in rsa2048-ecca.csr -CA ecca.pem -CAkey ecca.key -sha384 -days 3650 \
  -set_serial 0x0A01 -extfile ext.cnf -extensions ee -out rsa2048-ecca.pem
ossl x509 -in rsa2048-ecca.pem -outform DER -out rsa2048-ecca.der
touch .complete
}

profile_xades() {
  [ -f .complete ] && return 0
  ca_and_signer_extensions >ext.cnf
  cat >>ext.cnf <<'CNF'
[tsa]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca-rsa.key
  ossl req -new -x509 -key ca-rsa.key -sha256 -days 3650 -out ca-rsa.pem \
    -subj "/C=ES/O=Kelm Test & Co/OU=XML Signatures/CN=Kelm RSA Test CA" -extensions ca -config ext.cnf
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ca-ec.key
  ossl req -utf8 -new -x509 -key ca-ec.key -sha384 -days 3650 -out ca-ec.pem \
    -subj "/C=PL/L=Kraków/O=Kelm Test/CN=Kelm EC Test CA" -extensions ca -config ext.cnf
  cat ca-rsa.pem ca-ec.pem >ca.pem
  serial=1000
  issue() {  # name keyalg-args ca digest subject ext
    local name=$1 ca=$3 md=$4 subj=$5 ext=${6:-ee}
    # shellcheck disable=SC2086
    ossl genpkey $2 -out "$name.key"
    ossl req -new -key "$name.key" -subj "$subj" -out "$name.csr" -config ext.cnf
    serial=$((serial + 1))
    ossl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "$serial" \
      -"$md" -days 3650 -extfile ext.cnf -extensions "$ext" -out "$name.pem"
    ossl x509 -in "$name.pem" -outform DER -out "$name.der"
    rm -f "$name.csr"
}
for md in sha1 sha256 sha384 sha512; do
  issue "rsa-$md" "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" ca-rsa "$md" \
    "/C=ES/O=Kelm Test/CN=Firmante RSA $md"
done
issue ec-p256 "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" ca-ec sha256 "/C=PL/CN=Signer P-256"
issue ec-p384 "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" ca-ec sha384 "/C=PL/CN=Signer P-384"
issue ec-p521 "-algorithm EC -pkeyopt ec_paramgen_curve:P-521" ca-ec sha512 "/C=PL/CN=Signer P-521"
issue tsa "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" ca-rsa sha256 "/C=ES/O=Kelm Test/CN=Kelm Test TSA" tsa
ossl pkcs12 -export -inkey rsa-sha256.key -in rsa-sha256.pem -passout pass:test -out rsa-sha256.p12
touch .complete
}

profile_chain() {
  [ -f .complete ] && return 0
  ca_and_signer_extensions >ext.cnf
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key
  ossl req -new -x509 -key root.key -sha256 -days 3650 -out root.pem -extensions ca -config ext.cnf \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Chain Root"
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out int.key
  ossl req -new -key int.key -subj "/C=ES/O=Kelm Test/CN=Kelm Chain Intermediate" -out int.csr
  ossl x509 -req -in int.csr -CA root.pem -CAkey root.key -sha256 -days 3650 -set_serial 0x7001 \
    -extfile ext.cnf -extensions ca -out int.pem
  for name in signer ec-signer; do
    case $name in
      signer) ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" ;;
      *) ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" ;;
    esac
    ossl req -new -key "$name.key" -subj "/C=ES/O=Kelm Test/CN=Chain $name" -out "$name.csr"
    ossl x509 -req -in "$name.csr" -CA int.pem -CAkey int.key -sha256 -days 3650 \
      -set_serial "0x71$(printf '%02X' ${#name})" -extfile ext.cnf -extensions ee -out "$name.pem"
    cat "$name.pem" int.pem >"$name-chain.pem"
    ossl pkcs12 -export -inkey "$name.key" -in "$name.pem" -certfile int.pem -passout pass:test \
      -out "$name.p12"
  done
  cat int.pem root.pem >int-root.pem
  ossl pkcs12 -export -inkey signer.key -in signer.pem -certfile int-root.pem -passout pass:test \
    -out full.p12
  rm -f ./*.csr
  touch .complete
}

profile_revocation() {
  local base=${1:-http://127.0.0.1:9}
  if [ -f .complete ] && [ "$(cat .complete)" = "$base" ]; then
    return 0
  fi
  rm -rf ./*.pem ./*.der ./*.key ./*.crl ./*-index.txt* ./*-serial* ./*-crlnumber* ./new .complete
  mkdir -p new
  for ca in root int; do
    : >"$ca-index.txt"
    echo 1000 >"$ca-serial"
    echo 01 >"$ca-crlnumber"
  done
  cat >ca.cnf <<EOF
[ca]
default_ca = int
[root]
database = root-index.txt
serial = root-serial
crlnumber = root-crlnumber
certificate = root.pem
private_key = root.key
new_certs_dir = new
default_md = sha256
default_days = 3650
default_crl_days = 30
policy = any
unique_subject = no
[int]
database = int-index.txt
serial = int-serial
crlnumber = int-crlnumber
certificate = int.pem
private_key = int.key
new_certs_dir = new
default_md = sha256
default_days = 3650
default_crl_days = 30
policy = any
unique_subject = no
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[root_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[int_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$base/ocsp-root, caIssuers;URI:$base/root.der
crlDistributionPoints = URI:$base/root.crl
[ee]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$base/ocsp, caIssuers;URI:$base/int.der
crlDistributionPoints = URI:$base/int.crl
[crlonly]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
authorityInfoAccess = caIssuers;URI:$base/int.der
crlDistributionPoints = URI:$base/int.crl
[down]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
authorityInfoAccess = OCSP;URI:http://127.0.0.1:9/ocsp, caIssuers;URI:$base/int.der
crlDistributionPoints = URI:$base/int.crl
[bigcrl]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
crlDistributionPoints = URI:$base/big.crl
[responder]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
noCheck = ignored
[tsa]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$base/ocsp, caIssuers;URI:$base/int.der
crlDistributionPoints = URI:$base/int.crl
EOF
  key() { ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key"; }
  key root
  ossl req -new -x509 -key root.key -sha256 -days 3650 -config ca.cnf -extensions root_ca \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Revocation Root" -out root.pem
  key int
  ossl req -new -key int.key -config ca.cnf -subj "/C=ES/O=Kelm Test/CN=Kelm Revocation CA" \
    -out int.csr
  ossl ca -batch -config ca.cnf -name root -extensions int_ca -in int.csr -out int.pem
  local name ext
  for name in good revoked crlonly down bigcrl ocsp tsa tsarevoked; do
    ext=ee
    case $name in
      crlonly | down | bigcrl) ext=$name ;;
      ocsp) ext=responder ;;
      tsa | tsarevoked) ext=tsa ;;
    esac
    key "$name"
    ossl req -new -key "$name.key" -config ca.cnf -subj "/C=ES/O=Kelm Test/CN=Revocation $name" \
      -out "$name.csr"
    ossl ca -batch -config ca.cnf -name int -extensions "$ext" -in "$name.csr" -out "$name.pem"
  done
  # Issued outside the index, so that the responder answers "unknown".
  key unknown
  ossl req -new -key unknown.key -config ca.cnf -subj "/C=ES/O=Kelm Test/CN=Revocation unknown" \
    -out unknown.csr
  ossl x509 -req -in unknown.csr -CA int.pem -CAkey int.key -set_serial 0x7777 -days 3650 \
    -extfile ca.cnf -extensions ee -out unknown.pem
  # A responder that looks right by its name but was issued by another root of the same name.
  key otherroot
  ossl req -new -x509 -key otherroot.key -days 3650 -config ca.cnf -extensions root_ca \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Revocation Root" -out otherroot.pem
  key other
  ossl req -new -key other.key -config ca.cnf -subj "/C=ES/O=Kelm Test/CN=Revocation ocsp" \
    -out other.csr
  ossl x509 -req -in other.csr -CA otherroot.pem -CAkey otherroot.key -set_serial 0x7778 \
    -days 3650 -extfile ca.cnf -extensions responder -out other.pem
  ossl ca -batch -config ca.cnf -name int -revoke revoked.pem -crl_reason keyCompromise
  ossl ca -batch -config ca.cnf -name int -revoke tsarevoked.pem -crl_reason keyCompromise
  ossl ca -batch -config ca.cnf -name int -gencrl -out int-crl.pem
  ossl ca -batch -config ca.cnf -name root -gencrl -out root-crl.pem
  for ca in int root; do
    ossl crl -in "$ca-crl.pem" -outform DER -out "$ca.crl"
    rm -f "$ca-crl.pem"
  done
  for f in *.pem; do
    ossl x509 -in "$f" -outform DER -out "${f%.pem}.der"
  done
  rm -f ./*.csr
  echo "$base" >.complete
}

profile_token() {
  local what=${1:-both}
  module=${KELM_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
  dir=$(pwd)
  mkdir -p tokens
  export SOFTHSM2_CONF=$dir/softhsm2.conf
  if [ "$what" != second ]; then
  cat > "$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
CONF
  softhsm2-util --init-token --free --label kelm-test --so-pin 5678 --pin 1234 >/dev/null
  fi
  [ "$what" = empty ] && return 0

  if [ "$what" != second ]; then  # the second token's certificate comes from the same CA
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
      -subj "/C=ES/O=Kelm Test/CN=Kelm Test Token CA" -sha256 2>/dev/null
    openssl ecparam -name prime256v1 -out p256.param
    openssl req -x509 -newkey ec:p256.param -nodes -keyout ca-ec.key -out ca-ec.pem -days 3650 \
      -subj "/C=ES/O=Kelm Test/CN=Kelm Test Token EC CA" -sha256 2>/dev/null
  fi
  issue() {  # name keyspec subject ca [key usage]
    local name=$1 keyspec=$2 subject=$3 ca=$4 usage=${5:-digitalSignature,nonRepudiation}
    openssl req -newkey "$keyspec" -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" \
      2>/dev/null
    printf 'keyUsage=critical,%s\nsubjectKeyIdentifier=hash\n' "$usage" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 3650 \
      -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    openssl x509 -in "$name.pem" -outform DER -out "$name.cert.der"
    openssl pkcs8 -topk8 -nocrypt -in "$name.key" -outform DER -out "$name.key.der"
}
load() {  # file type id label [token]
  pkcs11-tool --module "$module" --login --pin 1234 --token-label "${5:-kelm-test}" \
    --write-object "$1" --type "$2" --id "$3" --label "$4" >/dev/null
}
if [ "$what" = choice ]; then
  issue auth rsa:2048 "/C=ES/O=Kelm Test/CN=Card Holder (Authentication)" ca digitalSignature
  issue sign ec:p256.param "/C=ES/O=Kelm Test/CN=Card Holder (Signature)" ca-ec nonRepudiation
  issue nokey rsa:2048 "/C=ES/O=Kelm Test/CN=Someone Else" ca
  load auth.key.der privkey 11 auth
  load auth.cert.der cert 11 auth
  load sign.key.der privkey 12 sign
  load sign.cert.der cert 12 sign
  load nokey.cert.der cert 13 nokey
  return 0
fi
if [ "$what" = chain ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Token Chain Root" -sha256 \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr \
    -subj "/C=ES/O=Kelm Test/CN=Kelm Token Chain Intermediate" 2>/dev/null
  printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n' >int.ext
  openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -days 3650 -sha256 \
    -extfile int.ext -out int.pem 2>/dev/null
  openssl x509 -in int.pem -outform DER -out int.cert.der
  openssl x509 -in root.pem -outform DER -out root.cert.der
  issue chain rsa:2048 "/C=ES/O=Kelm Test/CN=Token Chain Signer" int
  load chain.key.der privkey 31 chain
  load chain.cert.der cert 31 chain
  load int.cert.der cert 32 int
  load root.cert.der cert 33 root
  return 0
fi
if [ "$what" = second ]; then
  issue second rsa:2048 "/C=ES/O=Kelm Test/CN=Second Token Signer" ca
  softhsm2-util --init-token --free --label kelm-second --so-pin 5678 --pin 1234 >/dev/null
  load second.key.der privkey 21 second kelm-second
  load second.cert.der cert 21 second kelm-second
  return 0
fi
issue rsa rsa:2048 "/C=ES/O=Kelm Test/CN=Token RSA Signer" ca
issue ec ec:p256.param "/C=ES/O=Kelm Test/CN=Token EC Signer" ca-ec

if [ "$what" != ec ]; then
  load rsa.key.der privkey 01 rsa-key
  load rsa.cert.der cert 01 rsa-cert
fi
if [ "$what" != rsa ]; then
  load ec.key.der privkey 02 ec-key
  load ec.cert.der cert 02 ec-cert
fi
}

case $profile in
  keys | certs | cms | xades | chain | revocation | token) ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
mkdir -p "$dir"
cd "$dir"
"profile_$profile" "$@"
