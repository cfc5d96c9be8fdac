"""tarnwick-publish orders versions as the updater does: the shared table's pairs, and no cycle among them."""
import itertools
import sys
import types

tool, table = sys.argv[1], sys.argv[2]
# The tool has no .py name to import it by: its source runs as a module of its own.
publish = types.ModuleType("tarnwick_publish")
with open(tool, encoding="utf-8") as source:
    exec(compile(source.read(), tool, "exec"), publish.__dict__)
compare = publish.compare_versions

pairs = []
with open(table, encoding="utf-8") as rows:
    for line in rows.read().split("\n"):
        fields = line.split("\t")
        if not line.startswith("#") and len(fields) == 3:
            pairs.append((fields[0], fields[1], int(fields[2])))
assert len(pairs) > 20, "the table was not read"

failures = []
for a, b, order in pairs:
    if compare(a, b) != order or compare(b, a) != -order:
        failures.append("%r against %r: %d, not %d" % (a, b, compare(a, b), order))
versions = sorted({v for a, b, _ in pairs for v in (a, b)})
for a, b, c in itertools.product(versions, repeat=3):
    if compare(a, b) <= 0 and compare(b, c) <= 0 and compare(a, c) > 0:
        failures.append("%r <= %r <= %r, but %r after %r" % (a, b, c, a, c))
for failure in failures[:20]:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
