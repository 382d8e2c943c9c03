#!/usr/bin/env python3
"""Makes the signed files of the tag reader's tests, with keys made now.

make_tagged_files.py OUT_DIR PROGRAM.exe LIBRARY.dll PACKAGE.wxs

A self-signed code-signing certificate signs copies of PROGRAM and LIBRARY
and of an MSI package that wixl builds from PACKAGE through osslsigncode;
"-ac" adds a second certificate whose extension
1.3.6.1.4.1.4721.2.1.9999 holds a tag container. A signature's certificates
come out in DER set order, so the container is padded until that
certificate encodes longest and sorts last, where the reader looks.
"""
import datetime
import os
import shutil
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MARKER = b"Hosk2.0Tavik"
TAG_OID = x509.ObjectIdentifier("1.3.6.1.4.1.4721.2.1.9999")
OTHER_OID = x509.ObjectIdentifier("1.3.6.1.4.1.4721.2.1.1")
TAG = b"appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=Tagged&needsadmin=prefers"
PADDING = 4096


def container(tag):
    return MARKER + len(tag).to_bytes(2, "big") + tag


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def certificate(subject, key, signer_key, extensions):
    now = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject)).issuer_name(name(subject))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now)
               .not_valid_after(now + datetime.timedelta(days=3650)))
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    return builder.sign(signer_key, hashes.SHA256())


def extra_certificate(out, file_name, oid, value):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = certificate("Extra", key, key,
                       [(x509.UnrecognizedExtension(oid, value), False)])
    path = os.path.join(out, file_name)
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return path


def sign(out, source, target, cert, key, extra=None):
    command = ["osslsigncode", "sign", "-certs", cert, "-key", key,
               "-h", "sha256", "-in", source, "-out", os.path.join(out, target)]
    if extra:
        command[2:2] = ["-ac", extra]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def main():
    out, program, library, wxs = sys.argv[1:5]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert = certificate("Tag Test Signer", key, key, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False),
    ])
    cert_path = os.path.join(out, "signer.pem")
    key_path = os.path.join(out, "signer.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))

    padded = container(TAG) + b"\0" * PADDING
    tagged = extra_certificate(out, "tag.pem", TAG_OID, padded)
    no_marker = extra_certificate(out, "no_marker.pem", TAG_OID,
                                  b"no marker here" + b"\0" * PADDING)
    no_tag = extra_certificate(out, "no_tag.pem", OTHER_OID,
                               container(TAG) + b"\0" * PADDING)

    shutil.copy(program, os.path.join(out, "unsigned.exe"))
    sign(out, program, "tagged.exe", cert_path, key_path, tagged)
    sign(out, program, "signed_untagged.exe", cert_path, key_path)
    sign(out, program, "no_tag_extension.exe", cert_path, key_path, no_tag)
    sign(out, program, "no_marker.exe", cert_path, key_path, no_marker)
    sign(out, library, "tagged_library.dll", cert_path, key_path, tagged)
    shutil.copy(os.path.join(out, "tagged_library.dll"),
                os.path.join(out, "tagged_library.exe"))
    package = os.path.join(out, "package.msi")
    subprocess.run(["wixl", "-o", package, wxs], check=True)
    sign(out, package, "tagged.msi", cert_path, key_path, tagged)
    sign(out, package, "signed_untagged.msi", cert_path, key_path)
    shutil.copy(os.path.join(out, "tagged.exe"),
                os.path.join(out, "tagged_upper.EXE"))
    shutil.copy(program, os.path.join(out, "unsigned.dat"))
    with open(os.path.join(out, "tagged.exe"), "rb") as f:
        data = f.read()
    with open(os.path.join(out, "table_not_last.exe"), "wb") as f:
        f.write(data + b"\0" * 8)
    # One data directory fewer than the optional header holds.
    patched = bytearray(data)
    count_at = int.from_bytes(data[0x3c:0x40], "little") + 24 + 108
    patched[count_at:count_at + 4] = (15).to_bytes(4, "little")
    with open(os.path.join(out, "directories_short.exe"), "wb") as f:
        f.write(patched)
    # The same tag at the end of an unsigned file of another kind.
    with open(os.path.join(out, "tail.bin"), "wb") as f:
        f.write(os.urandom(100000) + container(TAG) + b"\0" * 16)
    shutil.copy(os.path.join(out, "tail.bin"), os.path.join(out, "tail.msi"))


if __name__ == "__main__":
    main()
