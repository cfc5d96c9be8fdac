#!/usr/bin/env python3
"""A release's package and the delta from the release before, as the publisher makes them.

  delta.py list DIR                              DIR/.tarnwick/files: the files of DIR
  delta.py make FROM TO FROMVER TOVER FULL DELTA  the whole package of TO, and the delta
                                                 from FROM (patches by zstd --patch-from)
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile


def files_of(root):
    found = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".tarnwick"]
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            found[path] = os.path.join(folder, name)
    return found


def listing(files):
    return "".join(p + "\n" for p in sorted(files, key=lambda p: p.encode())).encode()


def add(package, name, data, mode, stored=False):
    info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = mode << 16 | (0x10 if name.endswith("/") else 0)
    info.flag_bits |= 0x800
    info.compress_type = zipfile.ZIP_STORED if stored or name.endswith("/") else zipfile.ZIP_DEFLATED
    package.writestr(info, data)


def folders_of(files):
    return {p[: i + 1] for p in files for i, c in enumerate(p) if c == "/"}


def write(out, entries):
    with zipfile.ZipFile(out, "w") as package:
        for name, data, mode, stored in sorted(entries, key=lambda e: e[0].encode()):
            add(package, name, data, mode, stored)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    if sys.argv[1] == "list":
        root = sys.argv[2]
        os.makedirs(os.path.join(root, ".tarnwick"), exist_ok=True)
        open(os.path.join(root, ".tarnwick", "files"), "wb").write(listing(files_of(root)))
        return
    before_dir, after_dir, from_version, to_version, full_out, delta_out = sys.argv[2:8]
    before, after = files_of(before_dir), files_of(after_dir)
    common = [(".tarnwick/", b"", 0o40755, False), (".tarnwick/files", listing(after), 0o100644, False)]
    common += [(f, b"", 0o40755, False) for f in folders_of(after)]
    write(full_out, common + [(p, open(after[p], "rb").read(), 0o100644, False) for p in after])

    manifest = "tarnwick-delta\t1\nfrom\t%s\nto\t%s\n" % (from_version, to_version)
    entries = list(common)
    with tempfile.TemporaryDirectory() as work:
        for path in sorted(set(before) | set(after), key=lambda p: p.encode()):
            if path not in after:
                manifest += "remove\t%s\n" % path
                continue
            new = open(after[path], "rb").read()
            old = open(before[path], "rb").read() if path in before else None
            if old == new:
                continue
            patch = None
            if old is not None:
                frame = os.path.join(work, "frame")
                subprocess.run(["zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + before[path], after[path],
                                "-o", frame], check=True, stderr=subprocess.DEVNULL)
                patch = open(frame, "rb").read()
            if patch is not None and len(patch) < len(new):
                manifest += "patch\t%s\t%s\t%s\t%d\n" % (path, sha(old), sha(new), len(new))
                entries.append((".tarnwick/patch/" + path, patch, 0o100644, True))
            else:
                manifest += "file\t%s\t%s\t%d\n" % (path, sha(new), len(new))
                entries.append((path, new, 0o100644, False))
    entries.append((".tarnwick/delta", manifest.encode(), 0o100644, False))
    write(delta_out, entries)


main()
