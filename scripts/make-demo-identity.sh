#!/usr/bin/env bash
# Makes a throw-away signing identity for trying KelmSigner: DIR/demo-key.pem (RSA-2048, not
# encrypted, readable by you only) and DIR/demo-cert.pem (self-signed, one year), with the
# program's own `keygen` and `self-signed` commands, as "kelmsign demo" does in its output folder.
# Nothing here is a secret of the product: every run makes a new key.
# Usage: make-demo-identity.sh [DIR]   (default: build/demo; needs build/bin/kelmsign)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kelmsign=$root/build/bin/kelmsign
dir=${1:-build/demo}
mkdir -p "$dir"
"$kelmsign" keygen --algorithm rsa-2048 --out "$dir/demo-key.pem" >/dev/null
"$kelmsign" self-signed --key "$dir/demo-key.pem" \
  --subject "C=ES,O=KelmSigner Demo,CN=KelmSigner Demo Signer" --days 365 \
  --out "$dir/demo-cert.pem" >/dev/null
echo "$dir/demo-cert.pem"
echo "$dir/demo-key.pem"
