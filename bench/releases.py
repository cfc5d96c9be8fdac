#!/usr/bin/env python3
"""Makes release folders of a program for tools/bench, the same bytes every time:
four 8 MiB libraries (half noise, half repeated code), 300 small files of text and
data in 30 folders. Each release changes a few places in two of the libraries,
rewrites ten small files, drops two and adds two.

    bench/releases.py --describe
    bench/releases.py NUMBER OUT_DIR      (NUMBER 1, 2, 3, ...)
"""
import os
import random
import sys

VERSION = 1
LIBRARY = 8 << 20


def describe():
    return "releases libraries=4x%d small=300 version=%d" % (LIBRARY, VERSION)


def library(index):
    rnd = random.Random(1000 + index)
    code = b"".join(b"call update_%05d; ret\n" % rnd.randrange(100000) for _ in range(4096))
    data = bytearray()
    while len(data) < LIBRARY:
        data += rnd.randbytes(64 << 10) if rnd.random() < 0.5 else code[:64 << 10]
    return data[:LIBRARY]


def small(index, release):
    rnd = random.Random(index * 7919 + release)
    size = rnd.randrange(512, 64 << 10)
    if index % 2:
        return (b"setting_%d = %d\n" % (index, release)) * (size // 16)
    return rnd.randbytes(size)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main():
    args = sys.argv[1:]
    if args == ["--describe"]:
        print(describe())
        return
    if len(args) != 2:
        sys.exit(__doc__)
    number, out = int(args[0]), args[1]
    for index in range(4):
        data = library(index)
        for release in range(2, number + 1):
            # Two of the four libraries change in each release, a few places each.
            if index in (release % 4, (release + 1) % 4):
                rnd = random.Random(release * 31 + index)
                for _ in range(8):
                    at = rnd.randrange(LIBRARY - 4096)
                    data[at:at + 4096] = rnd.randbytes(4096)
        write(os.path.join(out, "lib", "module%d.dll" % index), bytes(data))
    for index in range(300):
        if 2 * number - 2 <= index < 2 * number and number > 1:
            continue  # dropped in this release
        changed = number if (index + number) % 30 == 0 else 1
        write(os.path.join(out, "res%02d" % (index % 30), "file%03d.dat" % index), small(index, changed))
    for release in range(2, number + 1):
        write(os.path.join(out, "new", "added-in-%d.txt" % release), b"new in %d\n" % release * 100)
    write(os.path.join(out, "TarnwickBrowser.exe"), b"browser %d\n" % number * 1000)


if __name__ == "__main__":
    main()
