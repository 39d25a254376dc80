#!/usr/bin/env bash
# Signs Windows files in place (Authenticode, with Debian's osslsigncode) with a certificate and its key:
#   QUILLET_SIGN_CERT           the code-signing certificate, PEM, with its chain
#   QUILLET_SIGN_KEY            its private key, PEM
#   QUILLET_SIGN_PASSWORD_FILE  a file holding the key's password, when it has one (never on a command line)
#   QUILLET_SIGN_TIMESTAMP      an RFC 3161 time-stamp server's address, so signatures outlive the certificate
# Usage: packaging/sign.sh FILE...
set -euo pipefail

: "${QUILLET_SIGN_CERT:?names no certificate}" "${QUILLET_SIGN_KEY:?names no key}"
for file in "$@"; do
  args=(sign -certs "$QUILLET_SIGN_CERT" -key "$QUILLET_SIGN_KEY" -h sha256 -n Corvelle -in "$file" -out "$file.signed")
  [ -n "${QUILLET_SIGN_PASSWORD_FILE:-}" ] && args+=(-readpass "$QUILLET_SIGN_PASSWORD_FILE")
  [ -n "${QUILLET_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$QUILLET_SIGN_TIMESTAMP")
  osslsigncode "${args[@]}" >/dev/null
  mv "$file.signed" "$file"
  echo "signed: $(basename "$file")" >&2
done
