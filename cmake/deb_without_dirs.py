#!/usr/bin/python3
"""Rewrites a .deb so that its data archive no longer lists some directories.

Usage: deb_without_dirs.py PACKAGE.deb ./opt/ [...]

dpkg counts every directory a package lists as the package's own and deletes
it on removal once it is empty. A directory that the system's base set-up
makes (/opt, by base-files) must therefore not be listed: purging the package
would take it away. Only directory entries go; everything else is copied
with its metadata unchanged.
"""
import io
import os
import sys
import tarfile

AR_MAGIC = b"!<arch>\n"


def read_ar(data):
    if not data.startswith(AR_MAGIC):
        sys.exit("deb_without_dirs: not an ar archive")
    members, pos = [], len(AR_MAGIC)
    while pos < len(data):
        header = data[pos:pos + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode().strip())
        members.append((name, header, data[pos + 60:pos + 60 + size]))
        pos += 60 + size + (size % 2)
    return members


def ar_header(header, size):
    return header[:48] + str(size).ljust(10).encode() + header[58:60]


def drop_dirs(archive, dirs):
    mode = "gz" if archive[:2] == b"\x1f\x8b" else "xz" if archive[:6] == b"\xfd7zXZ\x00" else ""
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:" + mode) as src, \
            tarfile.open(fileobj=out, mode="w:" + mode, format=tarfile.GNU_FORMAT) as dst:
        dropped = set()
        for member in src.getmembers():
            name = member.name if member.name.endswith("/") or not member.isdir() else member.name + "/"
            if member.isdir() and name in dirs:
                dropped.add(name)
                continue
            dst.addfile(member, src.extractfile(member) if member.isfile() else None)
    missing = set(dirs) - dropped
    if missing:
        sys.exit("deb_without_dirs: not in the package: " + " ".join(sorted(missing)))
    return out.getvalue()


def main():
    path, dirs = sys.argv[1], set(sys.argv[2:])
    with open(path, "rb") as f:
        members = read_ar(f.read())
    out = bytearray(AR_MAGIC)
    for name, header, body in members:
        if name.startswith("data.tar"):
            body = drop_dirs(body, dirs)
        out += ar_header(header, len(body)) + body
        if len(body) % 2:
            out += b"\n"
    with open(path + ".tmp", "wb") as f:
        f.write(out)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
