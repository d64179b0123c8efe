#!/usr/bin/env bash
# make-xades-pki.sh DIR: a test PKI for XML signatures, made with the openssl command.
#
# ca-rsa (RSA 2048) issues rsa-sha1, rsa-sha256, rsa-sha384, rsa-sha512 (RSA 2048 keys, the
# certificate signed with that digest); ca-ec (P-384) issues ec-p256 (ECDSA-SHA256),
# ec-p384 (ECDSA-SHA384) and ec-p521 (ECDSA-SHA512). ca.pem holds both CAs. Each end entity has
# NAME.key (PKCS#8 PEM), NAME.pem and NAME.der; rsa-sha256.p12 is a PKCS#12 of rsa-sha256
# (password "test"). tsa.key/tsa.pem is a time-stamping authority under ca-rsa. Idempotent: a DIR
# with a .complete file is left as it is.
set -euo pipefail
dir=${1:?usage: make-xades-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f .complete ] && exit 0
ossl() { openssl "$@" 2>/dev/null; }
cat >ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ee]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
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
