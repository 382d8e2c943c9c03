"""Writes CRX3 packages: a signed protocol-buffer header in front of a zip.

Test tooling only. Every proof is ECDSA P-256 with SHA-256; the package's
id comes from the first key, so that key names the package.
"""
import hashlib
import io
import struct
import zipfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

MAGIC = b"Cr24"
SIGNED_DATA_CONTEXT = b"CRX3 SignedData\x00"
# Zip end markers the reader refuses to find inside a header.
_ARCHIVE_END_MARKERS = (b"PK\x05\x06", b"PK\x06\x07")


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def public_key_der(key):
    """DER SubjectPublicKeyInfo of a private or public key."""
    public = key.public_key() if hasattr(key, "public_key") else key
    return public.public_bytes(serialization.Encoding.DER,
                               serialization.PublicFormat.SubjectPublicKeyInfo)


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def crx_id(public_der):
    """The 32-letter id ('a'..'p') of a DER public key."""
    digest = hashlib.sha256(public_der).digest()[:16]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest.hex())


def _varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, payload):
    """One length-delimited protocol-buffer field."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def zip_files(files):
    """A deflated zip of {name in archive: bytes}, names in sorted order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(files):
            archive.writestr(name, files[name])
    return buffer.getvalue()


def build_crx(archive, keys):
    """The package bytes: `archive` signed by every key of `keys`."""
    signed_data = _field(1, hashlib.sha256(public_key_der(keys[0])).digest()[:16])
    message = (SIGNED_DATA_CONTEXT + struct.pack("<I", len(signed_data)) +
               signed_data + archive)
    while True:
        proofs = b"".join(
            _field(3, _field(1, public_key_der(key)) +
                   _field(2, key.sign(message, ec.ECDSA(hashes.SHA256()))))
            for key in keys)
        header = proofs + _field(10000, signed_data)
        # ECDSA signatures are random: a rare one that holds a zip end marker
        # would make the header invalid, so such a header is signed again.
        if not any(marker in header for marker in _ARCHIVE_END_MARKERS):
            break
    return MAGIC + struct.pack("<II", 3, len(header)) + header + archive


# Reading, for checks of what the writer made.

def _read_varint(data, pos):
    shift = value = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def _fields(data):
    """(number, bytes) of every length-delimited field of a message."""
    pos = 0
    while pos < len(data):
        tag, pos = _read_varint(data, pos)
        if tag & 7 != 2:
            raise ValueError("unexpected wire type %d" % (tag & 7))
        size, pos = _read_varint(data, pos)
        yield tag >> 3, data[pos:pos + size]
        pos += size


def verify_crx(data):
    """Checks magic, version and every ECDSA proof of a package; returns
    (id, [DER key of each proof]). Raises ValueError on a bad package."""
    if data[:4] != MAGIC or struct.unpack("<I", data[4:8])[0] != 3:
        raise ValueError("not a CRX3 package")
    header_size = struct.unpack("<I", data[8:12])[0]
    header, archive = data[12:12 + header_size], data[12 + header_size:]
    proofs, signed_data = [], b""
    for number, payload in _fields(header):
        if number == 3:
            proof = dict(_fields(payload))
            proofs.append((proof.get(1, b""), proof.get(2, b"")))
        elif number == 10000:
            signed_data = payload
    declared = dict(_fields(signed_data)).get(1, b"")
    message = (SIGNED_DATA_CONTEXT + struct.pack("<I", len(signed_data)) +
               signed_data + archive)
    package_id = None
    for key_der, signature in proofs:
        key = serialization.load_der_public_key(key_der)
        try:
            key.verify(signature, message, ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            raise ValueError("a proof does not verify") from None
        if hashlib.sha256(key_der).digest()[:16] == declared:
            package_id = crx_id(key_der)
    if package_id is None:
        raise ValueError("no proof by the key that names the package")
    return package_id, [key_der for key_der, _ in proofs]
