#!/usr/bin/env bash
# make-test-token.sh DIR [KIND]: the token profile of make-pki.sh, kept for the XML signer's tests
# until they call make-pki.sh themselves.
exec "$(dirname "$0")/make-pki.sh" token "$@"
