#!/usr/bin/env bash
# Makes a throw-away signing identity for trying KelmSigner: DIR/demo-key.pem (RSA-2048, not
# encrypted) and DIR/demo-cert.pem (self-signed, one year). Nothing here is a secret of the
# product: every run makes a new key, and "kelmsign demo" makes the same in its output folder.
# Usage: make-demo-identity.sh [DIR]   (default: build/demo)
set -euo pipefail
dir=${1:-build/demo}
mkdir -p "$dir"
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 365 \
  -keyout "$dir/demo-key.pem" -out "$dir/demo-cert.pem" \
  -subj "/C=ES/O=KelmSigner Demo/CN=KelmSigner Demo Signer" \
  -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2>/dev/null
echo "$dir/demo-cert.pem"
echo "$dir/demo-key.pem"
