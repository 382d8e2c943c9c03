#!/usr/bin/env python3
"""Test fixture of installer_util: 7z archives and a small full-disk drive.

  archive_fixture.py archives DIR          7z archives made by Debian's 7z
                                           into DIR/archives
  archive_fixture.py perf DIR              a 100 MiB updater.7z, solid
                                           (DIR/solid.7z) and not
                                           (DIR/non_solid.7z)
  archive_fixture.py start DIR PREFIX      the archives, then a 1 MiB tmpfs
                                           mounted at DIR/tmpfs and linked as
                                           a drive of the Wine prefix PREFIX
  archive_fixture.py stop DIR PREFIX       unlinks and unmounts the drive

`start` writes DIR/drive.txt ("R:") when the drive is there, or
DIR/drive-skip.txt with the reason when it cannot be (mount not permitted,
no free drive letter, no prefix).
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

SEVEN_ZIP = shutil.which("7z") or "7z"


def seven_zip(archive, sources, options, cwd):
    subprocess.run([SEVEN_ZIP, "a", "-bd", "-y", "-t7z", *options, archive,
                    *sources], cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fix_crcs(data):
    """The start header's CRCs after its next header was edited."""
    data = bytearray(data)
    offset, size = struct.unpack("<QQ", data[12:28])
    header = data[32 + offset:32 + offset + size]
    data[28:32] = struct.pack("<I", zlib.crc32(header))
    data[8:12] = struct.pack("<I", zlib.crc32(bytes(data[12:32])))
    return bytes(data)


def replace_in_header(data, old, new):
    """Replaces bytes that stand once in a header stored plain."""
    offset, size = struct.unpack("<QQ", data[12:28])
    start = 32 + offset
    header = data[start:start + size]
    assert header[:1] == b"\x01", "the header must be stored uncompressed"
    assert header.count(old) == 1, old
    header = header.replace(old, new)
    data = data[:20] + struct.pack("<Q", len(header)) + data[28:start] + header
    return fix_crcs(data)


def rename_entry(data, old, new):
    """Replaces one entry name of an archive whose header is stored plain."""
    assert len(old) == len(new)
    return replace_in_header(data, old.encode("utf-16-le"),
                             new.encode("utf-16-le"))


def make_sources(src):
    rng = random.Random(7)
    text = "".join("line %d of the payload\n" % i for i in range(1500))
    write(os.path.join(src, "text.txt"), text.encode())
    write(os.path.join(src, "random.bin"),
          rng.randbytes(70000))
    write(os.path.join(src, "empty.txt"), b"")
    write(os.path.join(src, "sub", "nested.txt"), b"nested\n")
    os.makedirs(os.path.join(src, "emptydir"), exist_ok=True)
    write(os.path.join(src, "big", "big.bin"),
          rng.randbytes(2 * 1024 * 1024))
    for name in ("ok.txt", "qq_evil.txt", "aaa.txt", "c_x.txt", "_root.txt",
                 "x", "y"):
        write(os.path.join(src, "names", name), name.encode())
    os.makedirs(os.path.join(src, "names", "qq_dir"), exist_ok=True)


def make_archives(out):
    src = os.path.join(out, "src")
    arc = os.path.join(out, "archives")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(arc)
    make_sources(src)
    tree = ["text.txt", "random.bin", "empty.txt", "sub", "emptydir"]
    bcj2 = ["-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0s0:1",
            "-mb0s1:2", "-mb0s2:3"]
    kinds = {
        "lzma.7z": ["-m0=LZMA", "-ms=off"],
        "lzma_solid.7z": ["-m0=LZMA", "-ms=on"],
        "lzma2.7z": ["-m0=LZMA2", "-ms=off"],
        "lzma2_solid.7z": ["-m0=LZMA2", "-ms=on"],
        "bcj.7z": ["-m0=BCJ", "-m1=LZMA", "-ms=on"],
        "bcj2.7z": bcj2 + ["-ms=on"],
        "copy.7z": ["-m0=Copy", "-ms=off", "-mhc=off"],
        "encrypted_contents.7z": ["-pSECRET", "-mhe=off"],
        "encrypted_header.7z": ["-pSECRET", "-mhe=on"],
    }
    for name, options in kinds.items():
        seven_zip(os.path.join(arc, name), tree, options, src)
    seven_zip(os.path.join(arc, "big.7z"), ["big.bin"], ["-m0=Copy"],
              os.path.join(src, "big"))

    copy = open(os.path.join(arc, "copy.7z"), "rb").read()
    at = copy.index(b"line 700 of the payload")
    write(os.path.join(arc, "crc.7z"),
          copy[:at] + bytes([copy[at] ^ 1]) + copy[at + 1:])
    lzma = open(os.path.join(arc, "lzma.7z"), "rb").read()
    write(os.path.join(arc, "truncated.7z"), lzma[:len(lzma) // 2])
    # No entries: a start header whose next header is empty.
    start = b"\x00" * 20
    write(os.path.join(arc, "empty.7z"),
          b"7z\xbc\xaf\x27\x1c\x00\x04" +
          struct.pack("<I", zlib.crc32(start)) + start)

    names = os.path.join(src, "names")
    hostile = {
        "parent.7z": (["ok.txt", "qq_evil.txt"], "qq_evil.txt", "..\\evil.txt"),
        "parent_dir.7z": (["qq_dir"], "qq_dir", "..\\dir"),
        "device.7z": (["aaa.txt"], "aaa.txt", "nul.txt"),
        "colon.7z": (["c_x.txt"], "c_x.txt", "c:x.txt"),
        "rooted.7z": (["_root.txt"], "_root.txt", "\\root.txt"),
        "no_name.7z": (["x", "y"], "x\0y", "\0xy"),
    }
    for name, (files, old, new) in hostile.items():
        data = plain_archive(out, files, names)
        write(os.path.join(arc, name), rename_entry(data, old, new))
    # A stored file that claims 2^63 bytes.
    data = plain_archive(out, ["x"], names)
    write(os.path.join(arc, "huge.7z"), replace_in_header(
        data, b"\x0c\x01\x00",
        b"\x0c\xff" + struct.pack("<Q", 1 << 63) + b"\x00"))
    # No names at all: the names property turned into a dummy one.
    names_property = b"\x11\x05\x00" + "x\0".encode("utf-16-le")
    write(os.path.join(arc, "nameless.7z"), replace_in_header(
        data, names_property, b"\x19" + names_property[1:]))


def plain_archive(out, files, cwd):
    """Stored files under a header that is not compressed either."""
    path = os.path.join(out, "plain.7z")
    seven_zip(path, files, ["-m0=Copy", "-ms=off", "-mhc=off"], cwd)
    data = open(path, "rb").read()
    os.remove(path)
    return data


def make_perf_archives(out):
    """About 120 MiB in bin/: four fifths random, the rest text, so that the
    LZMA2 archive is about 100 MiB."""
    shutil.rmtree(out, ignore_errors=True)
    src = os.path.join(out, "src")
    rng = random.Random(100)
    text = "".join("payload line %d\n" % i for i in range(300000)).encode()
    for i in range(6):
        data = bytearray()
        while len(data) < 20 * 1024 * 1024:
            data += rng.randbytes(4 * 1024 * 1024) + text[:1024 * 1024]
        name = "updater.exe" if i == 0 else "payload%d.bin" % i
        write(os.path.join(src, "bin", name), bytes(data))
    for name, solid in (("solid.7z", "on"), ("non_solid.7z", "off")):
        seven_zip(os.path.join(out, name), ["bin"],
                  ["-m0=LZMA2", "-mx=3", "-mmt=2", "-ms=" + solid], src)
    shutil.rmtree(src)


def mount_drive(out, prefix):
    skip = os.path.join(out, "drive-skip.txt")
    mount = os.path.join(out, "tmpfs")
    dosdevices = os.path.join(prefix, "dosdevices")
    if not os.path.isdir(dosdevices):
        write(skip, b"no Wine prefix at " + prefix.encode())
        return
    letter = next((l for l in "rstuvwxy" if not os.path.lexists(
        os.path.join(dosdevices, l + ":"))), None)
    if not letter:
        write(skip, b"no free drive letter in the Wine prefix")
        return
    os.makedirs(mount, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m",
                             "tmpfs", mount], capture_output=True)
    if result.returncode != 0:
        write(skip, b"mounting a tmpfs is not permitted here: " +
              result.stderr.strip())
        return
    os.symlink(mount, os.path.join(dosdevices, letter + ":"))
    write(os.path.join(out, "drive.txt"), (letter.upper() + ":").encode())


def unmount_drive(out, prefix):
    mount = os.path.join(out, "tmpfs")
    drive = os.path.join(out, "drive.txt")
    if os.path.exists(drive):
        letter = open(drive).read().strip().lower()
        link = os.path.join(prefix, "dosdevices", letter)
        if os.path.islink(link) and os.readlink(link) == mount:
            os.remove(link)
        os.remove(drive)
    if os.path.ismount(mount):
        subprocess.run(["umount", mount], check=True)


def main():
    action, out = sys.argv[1], os.path.abspath(sys.argv[2])
    if action == "archives":
        make_archives(out)
    elif action == "perf":
        make_perf_archives(out)
    elif action == "start":
        unmount_drive(out, sys.argv[3])
        make_archives(out)
        mount_drive(out, sys.argv[3])
    elif action == "stop":
        unmount_drive(out, sys.argv[3])
    else:
        sys.exit("unknown action " + action)


if __name__ == "__main__":
    main()
