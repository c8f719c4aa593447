#!/usr/bin/env bash
# Signs a Windows program with Authenticode (osslsigncode), when a certificate is given.
#
#   scripts/sign-windows.sh PROGRAM.exe [--pkcs12=FILE] [--timestamp-url=URL]
#
# The certificate: a PKCS#12 file with the code-signing certificate, its chain and its private key,
# from --pkcs12 (the build setting HOLLYVANE_SIGN_PKCS12), else the environment's
# HOLLYVANE_SIGN_PKCS12. Its password: the file HOLLYVANE_SIGN_PASSWORD_FILE names, else the
# environment's HOLLYVANE_SIGN_PASSWORD, handed to osslsigncode in a file only this user can read
# (never on a command line, which ps shows to everyone); none for a file without a password.
# The timestamp server (RFC 3161): --timestamp-url (HOLLYVANE_SIGN_TIMESTAMP_URL), else the
# environment's HOLLYVANE_SIGN_TIMESTAMP_URL; without one the signature carries no time and stops
# verifying once the certificate expires.
# Without a certificate the program stays unsigned, and the script says so (status 0). A program
# signed before is signed anew: its old signature is removed first.
set -euo pipefail
program=${1:?usage: sign-windows.sh PROGRAM.exe [--pkcs12=FILE] [--timestamp-url=URL]}
shift
pkcs12=
timestamp=
for argument in "$@"; do
  case $argument in
    --pkcs12=*) pkcs12=${argument#--pkcs12=} ;;
    --timestamp-url=*) timestamp=${argument#--timestamp-url=} ;;
    *) echo "sign-windows: unknown option $argument" >&2; exit 2 ;;
  esac
done
pkcs12=${pkcs12:-${HOLLYVANE_SIGN_PKCS12:-}}
case $pkcs12 in
  "" | /*) ;;
  *)
    echo "sign-windows: the certificate must be given with an absolute path, not $pkcs12" >&2
    exit 1
    ;;
esac
timestamp=${timestamp:-${HOLLYVANE_SIGN_TIMESTAMP_URL:-}}
if [ -z "$pkcs12" ]; then
  echo "sign-windows: no certificate (HOLLYVANE_SIGN_PKCS12): $program is not signed"
  exit 0
fi
if ! command -v osslsigncode >/dev/null; then
  echo "sign-windows: osslsigncode not found (Debian package osslsigncode; scripts/setup-debian.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
password_file=${HOLLYVANE_SIGN_PASSWORD_FILE:-}
if [ -z "$password_file" ]; then
  password_file=$work/password
  # printf is the shell's own: the password appears in no process's arguments.
  (umask 077 && printf '%s' "${HOLLYVANE_SIGN_PASSWORD:-}" >"$password_file")
fi

if ! osslsigncode remove-signature -in "$program" -out "$work/unsigned.exe" >/dev/null 2>&1; then
  cp "$program" "$work/unsigned.exe"
fi
options=(sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n "Hollyvane installer")
if [ -n "$timestamp" ]; then
  options+=(-ts "$timestamp")
fi
osslsigncode "${options[@]}" -in "$work/unsigned.exe" -out "$work/signed.exe" >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  echo "sign-windows: signing $program failed" >&2
  exit 1
}
# Written over the program in place, so that the build's file keeps its name and mode.
cat "$work/signed.exe" >"$program"
echo "sign-windows: signed $program with $(basename "$pkcs12")${timestamp:+, timestamped by $timestamp}"
