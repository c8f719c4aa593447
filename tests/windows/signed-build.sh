#!/usr/bin/env bash
# windows.build: scripts/cross-windows.sh BUILD_DIR with the installer signed by a code-signing
# certificate made here (a test authority of its own, valid for two days), then the signature
# checked with osslsigncode verify against that authority, and the program's PE file: no debug
# sections in it, the debug file beside it. BUILD_DIR/test-signing/ keeps the authority
# (ca.pem) for the Wine tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: signed-build.sh BUILD_DIR}
mkdir -p "$build"
build=$(cd "$build" && pwd)
program=$build/app/hollyvane-setup.exe

certs=$build/test-signing
rm -rf "$certs"
mkdir -p "$certs"
chmod 700 "$certs"
(
  cd "$certs"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Hollyvane Test Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Hollyvane Test Publisher" \
    2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 \
    -extfile signer.ext 2>/dev/null
)
# The password as a publisher's CI hands it over: in the environment only.
HOLLYVANE_SIGN_PASSWORD=$(openssl rand -hex 16)
export HOLLYVANE_SIGN_PASSWORD
openssl pkcs12 -export -inkey "$certs/signer.key" -in "$certs/signer.pem" -certfile "$certs/ca.pem" \
  -out "$certs/signer.p12" -passout env:HOLLYVANE_SIGN_PASSWORD
export HOLLYVANE_SIGN_PKCS12=$certs/signer.p12
unset HOLLYVANE_SIGN_PASSWORD_FILE HOLLYVANE_SIGN_TIMESTAMP_URL

"$top/scripts/cross-windows.sh" "$build"

echo "signed-build: osslsigncode verify"
osslsigncode verify -CAfile "$certs/ca.pem" -in "$program" | tee "$certs/verify.txt"
grep -q "Signature verification: ok" "$certs/verify.txt"
grep -q "Hollyvane Test Publisher" "$certs/verify.txt"
"$top/tests/windows/pecheck.py" "$program" --gui --lean --signed
ls -l "$program" "$program.debug"
