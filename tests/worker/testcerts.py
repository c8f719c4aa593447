#!/usr/bin/env python3
"""Makes a test certificate authority and server certificates for 127.0.0.1, at test time.

    testcerts.py OUT_DIR

Writes into OUT_DIR (PEM):
    ca.pem                      the test authority (trusted only by the tests that name it)
    server.pem, server.key      valid now, for IP 127.0.0.1 and localhost, issued by ca.pem
    expired.pem, expired.key    issued by ca.pem, expired a day ago
    rogue.pem, rogue.key        self-signed, chains to nothing anyone trusts
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def write(out, stem, certificate, key):
    with open(os.path.join(out, stem + ".pem"), "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(out, stem + ".key"), "wb") as f:
            f.write(
                key.private_bytes(
                    serialization.Encoding.PEM,
                    serialization.PrivateFormat.PKCS8,
                    serialization.NoEncryption(),
                )
            )


def issue(subject_key, issuer_name, issuer_key, common, start, end, authority=False):
    builder = (
        x509.CertificateBuilder()
        .subject_name(name(common))
        .issuer_name(issuer_name)
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
    )
    if authority:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        builder = builder.add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
    else:
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        builder = builder.add_extension(
            x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
            ),
            critical=False,
        )
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False
        )
    # Signed again until both halves of the ECDSA signature fill their 32 bytes: Wine 8's crypto
    # rejects a signature whose r or s is encoded shorter (about 1 certificate in 64), where
    # Windows accepts it. A test authority of such a run made every HTTPS test under Wine fail.
    while True:
        certificate = builder.sign(issuer_key, hashes.SHA256())
        r, s = decode_dss_signature(certificate.signature)
        if r.bit_length() > 248 and s.bit_length() > 248:
            return certificate


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = issue(ca_key, name("Hollyvane Test CA"), ca_key, "Hollyvane Test CA", now - day, now + 30 * day, True)
    write(out, "ca", ca, None)

    server_key = ec.generate_private_key(ec.SECP256R1())
    write(out, "server", issue(server_key, ca.subject, ca_key, "127.0.0.1", now - day, now + 30 * day), server_key)

    expired_key = ec.generate_private_key(ec.SECP256R1())
    write(
        out, "expired", issue(expired_key, ca.subject, ca_key, "127.0.0.1", now - 30 * day, now - day), expired_key
    )

    rogue_key = ec.generate_private_key(ec.SECP256R1())
    write(out, "rogue", issue(rogue_key, name("127.0.0.1"), rogue_key, "127.0.0.1", now - day, now + 30 * day),
          rogue_key)


if __name__ == "__main__":
    main()
