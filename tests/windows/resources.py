#!/usr/bin/env python3
"""Checks the resources of a built tarnwick-updater.exe on the build machine's side:
resources.py EXE ICON CMAKECACHE

The manifest's entries, the version information against the build's cache variables, and
that the first icon group is ICON's images. Reads them with wrestool and windres."""
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

exe, icon_file, cache_file = sys.argv[1:4]
problems = []


def check(what, ok):
    print(f"   {'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        problems.append(what)


def raw_resource(kind, name=None):
    args = ["wrestool", "-x", "--raw", f"--type={kind}"]
    if name is not None:
        args.append(f"--name={name}")
    return subprocess.run(args + [exe], check=True, capture_output=True).stdout


# --- the manifest
ns = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}
manifest = ET.fromstring(raw_resource(24, 1))
level = manifest.find(".//v3:requestedExecutionLevel", ns)
check("manifest: requestedExecutionLevel asInvoker", level is not None and level.get("level") == "asInvoker")
systems = {e.get("Id").lower() for e in manifest.findall(".//compat:supportedOS", ns)}
check("manifest: supportedOS Windows 10/11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in systems)
long_paths = manifest.find(".//ws2016:longPathAware", ns)
check("manifest: longPathAware true", long_paths is not None and long_paths.text.strip().lower() == "true")
awareness = manifest.find(".//ws2016:dpiAwareness", ns)
modes = [m.strip().lower() for m in awareness.text.split(",")] if awareness is not None else []
check("manifest: dpiAwareness PerMonitorV2, then PerMonitor", modes[:2] == ["permonitorv2", "permonitor"])
legacy = manifest.find(".//ws2005:dpiAware", ns)
check("manifest: dpiAware true/pm (before Windows 10 1607)",
      legacy is not None and legacy.text.strip().lower() == "true/pm")

# --- the version information, as the build's cache set it
cache = {}
with open(cache_file, encoding="utf-8") as f:
    for line in f:
        m = re.match(r"^(TARNWICK_[A-Z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
        if m:
            cache[m.group(1)] = m.group(2)
rc = subprocess.run(["x86_64-w64-mingw32-windres", "-i", exe, "-O", "rc"], check=True,
                    capture_output=True, text=True).stdout
values = dict(re.findall(r'VALUE "(\w+)", "((?:[^"]|"")*)"', rc))
expected = {
    "FileVersion": cache.get("TARNWICK_VERSION"),
    "ProductVersion": cache.get("TARNWICK_VERSION"),
    "ProductName": cache.get("TARNWICK_PRODUCT_NAME"),
    "CompanyName": cache.get("TARNWICK_COMPANY_NAME"),
    "FileDescription": cache.get("TARNWICK_FILE_DESCRIPTION"),
    "LegalCopyright": cache.get("TARNWICK_LEGAL_COPYRIGHT"),
    "OriginalFilename": "tarnwick-updater.exe",
}
for key, value in expected.items():
    shown = values.get(key, "").replace('""', '"')
    check(f"version: {key} {shown!r}", value is not None and shown == value)
numbers = re.match(r"^(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:\.(\d+))?", cache.get("TARNWICK_VERSION", ""))
fields = ", ".join(str(int(n or 0)) for n in numbers.groups()) if numbers else "?"
check(f"version: FILEVERSION {fields}", re.search(rf"^\s*FILEVERSION {fields}$", rc, re.M) is not None)

# --- the first icon group holds the program's icon, image for image
listing = subprocess.run(["wrestool", "-l", exe], check=True, capture_output=True, text=True).stdout
groups = re.findall(r"--type=14 --name=(\S+)", listing)
check(f"icon: first icon group {groups[:1]}", groups[:1] == ["1"])
with open(icon_file, "rb") as f:
    ico = f.read()
_, _, count = struct.unpack_from("<HHH", ico)
images = []
for i in range(count):
    size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
    images.append(ico[offset:offset + size])
group = raw_resource(14, groups[0]) if groups else b""
ids = [struct.unpack_from("<H", group, 6 + 14 * i + 12)[0] for i in range(struct.unpack_from("<H", group, 4)[0])] \
    if len(group) >= 6 else []
check(f"icon: the first group is {icon_file.rsplit('/', 1)[-1]} ({count} images)",
      len(ids) == count and [raw_resource(3, n) for n in ids] == images)

sys.exit(1 if problems else 0)
