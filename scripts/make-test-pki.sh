#!/usr/bin/env bash
# make-test-pki.sh DIR: writes a small test PKI with the openssl command into DIR.
#
# A root and an intermediate CA, RSA 2048 and EC P-256 end-entity certificates, and the end-entity
# keys in every PEM form the key readers accept: PKCS#1 "RSA PRIVATE KEY", SEC 1 "EC PRIVATE KEY",
# PKCS#8 "PRIVATE KEY" and encrypted PKCS#8 (PBES2, PBKDF2 with hmacWithSHA256/384/512, AES-CBC
# with 128/192/256-bit keys). Also P-384, P-521, Ed25519 and X25519 keys, and PKCS#12 files.
# Every password is "test1234". Iteration counts are low so that the tests stay fast.
#
# Idempotent: a DIR that already holds a complete PKI (the file .complete) is left as it is.
set -euo pipefail
dir=${1:?usage: make-test-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f .complete ] && exit 0
pass=test1234
iter=1000
days=3650
ossl() { openssl "$@" 2>/dev/null; }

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
