#!/usr/bin/env python3
"""Every relative link of the README and the guides reaches a file, and a heading there, and
every picture in docs/ is shown somewhere: links.py ROOT. Checks README.md and docs/*.md under
ROOT; links to other sites are left alone."""
import glob
import os
import re
import sys

root = sys.argv[1]
pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))


def without_code(text):
    # Links inside code blocks and code spans are examples, not links.
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """The heading anchors GitHub makes: lowercase, punctuation dropped, spaces to '-', repeats numbered."""
    seen = {}
    found = set()
    text = re.sub(r"^```.*?^```", "", open(path, encoding="utf-8").read(), flags=re.M | re.S)
    for heading in re.findall(r"^#{1,6}\s+(.*?)\s*#*\s*$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


problems = []
links = 0
linked = set()
for page in pages:
    text = without_code(open(page, encoding="utf-8").read())
    for target in re.findall(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # another site
        links += 1
        path, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        name = os.path.relpath(page, root)
        linked.add(resolved)
        if not os.path.exists(resolved):
            problems.append(f"{name}: {target}: no file {os.path.relpath(resolved, root)}")
        elif anchor and (not resolved.endswith(".md") or anchor not in anchors(resolved)):
            problems.append(f"{name}: {target}: no heading #{anchor} in {os.path.relpath(resolved, root)}")

for picture in sorted(glob.glob(os.path.join(root, "docs", "*.png"))):
    if os.path.normpath(picture) not in linked:
        problems.append(f"{os.path.relpath(picture, root)} is shown on no page")

for p in problems:
    print(p)
print(f"{len(pages)} pages, {links} relative links, {len(problems)} problems")
sys.exit(1 if problems else 0)
