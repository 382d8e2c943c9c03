#!/usr/bin/env python3
"""Signs a copy of a setup program with a tag, with keys made now.

make_tagged_setup.py IN.exe OUT.exe TAG

osslsigncode signs IN with a self-signed code-signing certificate and adds
the certificate whose extension carries the tag container, the way the tag
reader's own test files are made (updater/test_data/make_tagged_files.py).
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "test_data"))
import make_tagged_files as tagged  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID  # noqa: E402
from cryptography import x509  # noqa: E402


def main():
    source, target, tag = sys.argv[1:4]
    out = os.path.dirname(os.path.abspath(target))
    with tempfile.TemporaryDirectory(dir=out) as keys:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cert = tagged.certificate("Setup Test Signer", key, key, [
            (x509.BasicConstraints(ca=True, path_length=None), True),
            (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False),
        ])
        cert_path = os.path.join(keys, "signer.pem")
        key_path = os.path.join(keys, "signer.key")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.TraditionalOpenSSL,
                serialization.NoEncryption()))
        extra = tagged.extra_certificate(
            keys, "tag.pem", tagged.TAG_OID,
            tagged.container(tag.encode()) + b"\0" * tagged.PADDING)
        tagged.sign(out, source, os.path.basename(target), cert_path, key_path,
                    extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
