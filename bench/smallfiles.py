#!/usr/bin/env python3
"""Makes a package of COUNT small files for tools/bench, the same bytes every time:
scripts and data of 100 bytes to 4 KiB, half of each repeated text and half noise,
100 to a folder, ten folders to a parent.

    bench/smallfiles.py --describe COUNT
    bench/smallfiles.py COUNT OUT.zip
"""
import random
import sys
import zipfile

VERSION = 1


def describe(count):
    return "small count=%d seed=%d version=%d" % (count, count, VERSION)


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--describe":
        print(describe(int(args[1])))
        return
    if len(args) != 2:
        sys.exit(__doc__)
    count, out = int(args[0]), args[1]
    rnd = random.Random(count)
    text = b"function update(entry) { return entry.name + ' ' + entry.size; }\n" * 64
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as package:
        for i in range(count):
            size = rnd.randint(100, 4096)
            start = rnd.randrange(len(text) - size // 2)
            data = text[start:start + size // 2] + rnd.randbytes(size - size // 2)
            package.writestr("d%03d/e%d/f%06d.js" % (i // 1000, i // 100 % 10, i), data)


if __name__ == "__main__":
    main()
