#!/usr/bin/env python3
"""Turns the result files of one tools/bench run into a Markdown report:
medians, ratios against the peer of the same run, and the goals."""
import glob
import json
import os
import re
import statistics
import sys

MiB = 1024 * 1024


def read_keys(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                values[key] = value
    return values


def driver_runs(results, pattern):
    runs = [read_keys(p) for p in sorted(glob.glob(os.path.join(results, pattern)))]
    if not runs:
        sys.exit("report.py: no results for " + pattern)
    return runs


def median_of(runs, key):
    return statistics.median(float(r[key]) for r in runs)


def max_of(runs, key):
    return max(float(r[key]) for r in runs)


def hyperfine(results, name):
    """A group's results by command; with a second pass in reverse order, the samples of both."""
    with open(os.path.join(results, name)) as f:
        runs = {r["command"]: r for r in json.load(f)["results"]}
    reversed_path = os.path.join(results, name.replace(".json", "-reversed.json"))
    if os.path.exists(reversed_path):
        with open(reversed_path) as f:
            for other in json.load(f)["results"]:
                r = runs[other["command"]]
                n, m = len(r["times"]), len(other["times"])
                r["user"] = (r["user"] * n + other["user"] * m) / (n + m)
                r["system"] = (r["system"] * n + other["system"] * m) / (n + m)
                r["times"] = r["times"] + other["times"]
                r["median"] = statistics.median(r["times"])
    return runs


def max_rss_kib(path):
    with open(path) as f:
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    return int(match.group(1))


def timing_table(add, runs, names):
    """One row per tool of a hyperfine result, with the ratio of tarnwick's median to its."""
    t = runs["tarnwick"]["median"]
    add("| tool | median s | user s | system s | tarnwick / tool |")
    add("| --- | ---: | ---: | ---: | ---: |")
    for name in names:
        r = runs[name]
        add("| %s | %.3f | %.3f | %.3f | %.2f |" % (name, r["median"], r["user"], r["system"], t / r["median"]))
    add("")


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    results = sys.argv[1]
    machine = read_keys(os.path.join(results, "machine.txt"))
    out = []
    add = out.append

    add("Machine: %s, %s cores; work folder on %s; %s." % (
        machine["cpu"], machine["nproc"], machine["filesystem"], machine["kernel"]))
    goals = []
    if os.path.exists(os.path.join(results, "extract.json")):
        updater_sections(results, machine, add, goals)
    else:
        add("")
    if glob.glob(os.path.join(results, "small-full-tarnwick-*.txt")):
        commit_sections(results, add, goals)
    if os.path.exists(os.path.join(results, "publish.txt")):
        publishing_section(results, machine, add, goals)
    if os.path.exists(os.path.join(results, "delta-combined.txt")):
        delta_sections(results, machine, add, goals)

    add("### Goals")
    add("")
    add("| goal | this run | |")
    add("| --- | ---: | --- |")
    for goal, value, ok in goals:
        add("| %s | %s | %s |" % (goal, value, verdict(ok)))
    print("\n".join(out))


def commit_sections(results, add, goals):
    """Packages of small files (bench/smallfiles.py) and the mixed package's whole update into an empty folder."""
    add("### The commit: small files, and the mixed package's whole update into an empty folder")
    add("")
    add("| case | tarnwick s | peer | peer s | tarnwick / peer | goal |")
    add("| --- | ---: | --- | ---: | ---: | ---: |")

    def row(case, t, peer, t_peer, goal, name):
        ratio = t / t_peer
        add("| %s | %.3f | %s | %.3f | %.2f | %.1f |" % (case, t, peer, t_peer, ratio, goal))
        goals.append(("%s / (%s) <= %.1f" % (name, peer, goal), "%.2f" % ratio, ratio <= goal))
        return ratio

    full = driver_runs(results, "small-full-tarnwick-*.txt")
    # A driver from before the tidy-up came after the report removes the old copies on its clock.
    after = (" (the old copies then go in %.3f s)" % median_of(full, "tidy_seconds")) if "tidy_seconds" in full[0] else ""
    row("10,000 files over a full installation, to \"Update Finished.\"%s" % after,
        median_of(full, "extract_seconds"), "bsdtar -xf; sync -f",
        hyperfine(results, "small-full.json")["bsdtar -xf, then sync -f"]["median"], 0.4,
        "10,000 small files over the installation")
    row("100,000 files into an empty folder", median_of(driver_runs(results, "small-empty-tarnwick-*.txt"), "extract_seconds"),
        "writing the files on 8 threads, one syncfs",
        median_of(driver_runs(results, "small-empty-floor-*.txt"), "floor_seconds"), 1.5,
        "100,000 small files into an empty folder")
    for n in (1000, 10000):
        runs = hyperfine(results, "pinned1-%d.json" % n)
        row("%s files into an empty folder, both pinned to one core (`taskset -c 0`)" % format(n, ","),
            runs["tarnwick"]["median"], "bsdtar -xf; sync -f", runs["bsdtar -xf, then sync -f"]["median"], 1.0,
            "%s small files pinned to one core" % format(n, ","))
    e2e = driver_runs(results, "mixed-e2e-tarnwick-*.txt")
    row("the mixed package's whole update into an empty folder (download %.3f s, unpacking %.3f s)" % (
        median_of(e2e, "download_seconds"), median_of(e2e, "extract_seconds")),
        median_of(e2e, "finished_seconds"), "curl -o; bsdtar -xf; sync -f",
        hyperfine(results, "mixed-e2e.json")["curl -o && bsdtar -xf && sync -f"]["median"], 0.5,
        "mixed package's whole update into an empty folder")
    add("")


def delta_sections(results, machine, add, goals):
    add("### Deltas of real releases (tools/tarnwick-publish --delta-from)")
    add("")
    add("Debian's packages unpacked into release folders (links into the system dropped); %s; "
        "downloads through the tests' server (tarnwick-test-server) at 20 Mbit/s, median of %s runs." % (
            machine["delta_peers"], machine["delta_runs"]))
    add("")
    add("| release pair | files | release MiB | full package MiB | delta MiB | delta / package | patched, whole, removed | made in s |")
    add("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    # delta-*.txt also matches the patch memory runs (delta-tarnwick-*): a pair names its packages.
    pairs = [keys for keys in (read_keys(p) for p in sorted(glob.glob(os.path.join(results, "delta-*.txt"))))
             if "deb_old" in keys]
    for pair in pairs:
        ratio = int(pair["delta_bytes"]) / int(pair["package_bytes"])
        add("| %s -> %s | %s | %.1f | %.1f | %.2f | %.1f%% | %s, %s, %s | %.1f |" % (
            pair["deb_old"], pair["deb_new"].split("=", 1)[1], pair["release_files"],
            int(pair["release_bytes"]) / MiB, int(pair["package_bytes"]) / MiB, int(pair["delta_bytes"]) / MiB,
            100 * ratio, pair["patched"], pair["whole"], pair["removed"], float(pair["publish_seconds"])))
        goals.append(("%s delta / full package <= %s%%" % (pair["name"], pair["goal_percent"]),
                      "%.1f%%" % (100 * ratio), 100 * ratio <= float(pair["goal_percent"])))
    add("")
    add("| the largest file's patch, applied by zstd -d --long=31 --patch-from | patch MiB | file MiB | window MiB | s | peak MiB |")
    add("| --- | ---: | ---: | ---: | ---: | ---: |")
    for pair in (pair for pair in pairs if "largest_patch" in pair):
        add("| %s: %s | %.2f | %.1f | %.1f | %.2f | %.0f |" % (
            pair["name"], pair["largest_patch"], int(pair["largest_patch_bytes"]) / MiB,
            int(pair["largest_new_bytes"]) / MiB, int(pair["largest_window"]) / MiB,
            float(pair["largest_apply_seconds"]), int(pair["largest_apply_kib"]) / 1024))
    add("")
    add("| download at 20 Mbit/s (curl -o) | full package s | delta s | delta / package |")
    add("| --- | ---: | ---: | ---: |")
    for pair in pairs:
        def seconds(kind):
            with open(os.path.join(results, "throttled-%s-%s.txt" % (pair["name"], kind))) as f:
                return statistics.median(float(line) for line in f if line.strip())
        add("| %s | %.2f | %.2f | %.3f |" % (pair["name"], seconds("package"), seconds("delta"),
                                           seconds("delta") / seconds("package")))
    add("")
    add("| the updater, through 20 Mbit/s | update, full s | update, delta s | delta / full | "
        "downloaded, delta / full | unpacking the full package s | applying the delta s | apply / unpack |")
    add("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for pair in pairs:
        full = driver_runs(results, "update-delta-%s-full-*.txt" % pair["name"])
        delta = driver_runs(results, "update-delta-%s-delta-*.txt" % pair["name"])
        ratio = median_of(delta, "finished_seconds") / median_of(full, "finished_seconds")
        apply = median_of(delta, "extract_seconds") / median_of(full, "extract_seconds")
        add("| %s | %.2f | %.2f | %.3f | %.3f | %.2f | %.2f | %.2f |" % (
            pair["name"], median_of(full, "finished_seconds"), median_of(delta, "finished_seconds"), ratio,
            median_of(delta, "download_bytes") / median_of(full, "download_bytes"),
            median_of(full, "extract_seconds"), median_of(delta, "extract_seconds"), apply))
        goals.append(("%s update by delta / by full package, 20 Mbit/s <= 0.2" % pair["name"], "%.3f" % ratio,
                      ratio <= 0.2))
        goals.append(("%s applying the delta / unpacking the full package <= 2" % pair["name"], "%.2f" % apply,
                      apply <= 2))
    add("")
    combined = read_keys(os.path.join(results, "delta-combined.txt"))
    full, both = float(combined["full_seconds"]), float(combined["with_deltas_seconds"])
    add("One release (OpenJDK and LibreOffice, both new) from two earlier ones (both old; OpenJDK new and "
        "LibreOffice old), %s patches side by side: the full package alone takes %.1f s, with the two deltas "
        "%.1f s (%.1f s for the deltas, %.1f times the full package's); package %.1f MiB, deltas %.2f and %.2f MiB." % (
            combined["jobs"], full, both, both - full, (both - full) / full,
            int(combined["package_bytes"]) / MiB, int(combined["delta1_bytes"]) / MiB,
            int(combined["delta2_bytes"]) / MiB))
    add("")


def publishing_section(results, machine, add, goals):
    keys = read_keys(os.path.join(results, "publish.txt"))
    full = driver_runs(results, "publish-full-*.txt")
    deltas = driver_runs(results, "publish-deltas-*.txt")
    t_full, t_deltas = median_of(full, "seconds"), median_of(deltas, "seconds")
    ratio = t_deltas / t_full
    add("### Publishing a release with two deltas (tools/tarnwick-publish --deltas 2)")
    add("")
    add("Release 3 of bench/releases.py (%s files, %.1f MiB; four 8 MiB libraries, two of them changed in "
        "each release), published alone into an empty site and into a site holding the packages of 1 and 2 "
        "with --deltas 2 (%s patches side by side); the median of %s runs each." % (
            keys["release_files"], int(keys["release_bytes"]) / MiB, keys["jobs"], machine["runs"]))
    add("")
    add("| publishing | s | / full package alone | written |")
    add("| --- | ---: | ---: | --- |")
    add("| the full package alone | %.2f | 1.00 | package %.1f MiB |" % (t_full, int(keys["package_bytes"]) / MiB))
    add("| with the two deltas | %.2f | %.2f | deltas %.2f and %.2f MiB beside it |" % (
        t_deltas, ratio, int(keys["delta1_bytes"]) / MiB, int(keys["delta2_bytes"]) / MiB))
    add("")
    goals.append(("publishing with two deltas / the full package alone <= 3", "%.2f" % ratio, ratio <= 3))


def updater_sections(results, machine, add, goals):
    add("Peers: %s." % machine["peers"])
    add("Packages: browser %s entries, %.1f MiB uncompressed, %.1f MiB deflated; "
        "mixed %s entries, %.1f MiB uncompressed, %.1f MiB deflated; "
        "large 1 entry, %.1f MiB uncompressed, %.1f MiB deflated." % (
            machine["browser_entries"], int(machine["browser_bytes"]) / MiB,
            int(machine["browser_zip"]) / MiB, machine["mixed_entries"], int(machine["mixed_bytes"]) / MiB,
            int(machine["mixed_zip"]) / MiB, int(machine["large_bytes"]) / MiB,
            int(machine["large_zip"]) / MiB))
    add("Each figure is the median of %s runs; each extraction's of %s, half of them with the tools in the "
        "reverse order." % (machine["runs"], 2 * int(machine["runs"])))
    add("")

    # Extraction
    ex = hyperfine(results, "extract.json")
    t = ex["tarnwick"]["median"]
    add("### Extraction over an installation that holds every file (browser package)")
    add("")
    timing_table(add, ex, ["tarnwick", "unzip -o -q", "bsdtar -xf", "tarnwick, fsync off",
                           "tarnwick, fsync off, then sync -f", "unzip -o -q, then sync -f",
                           "bsdtar -xf, then sync -f"])
    nosync = ex["tarnwick, fsync off"]["median"]
    add("Flushing (one syncfs of the file system before the journal, writeback started as each file is written) "
        "takes %.0f%% of the extraction (%.3f s of %.3f s); "
        "one flush of the whole file system after the peers instead costs them %.3f s (unzip) "
        "and %.3f s (bsdtar)." % (
            100 * (t - nosync) / t, t - nosync, t,
            ex["unzip -o -q, then sync -f"]["median"] - ex["unzip -o -q"]["median"],
            ex["bsdtar -xf, then sync -f"]["median"] - ex["bsdtar -xf"]["median"]))
    add("")
    r_bsdtar = t / ex["bsdtar -xf, then sync -f"]["median"]
    r_unzip = t / ex["unzip -o -q, then sync -f"]["median"]
    goals.append(("extraction over the installation / (bsdtar -xf; sync -f) <= 0.6", "%.2f" % r_bsdtar, r_bsdtar <= 0.6))
    goals.append(("extraction over the installation / (unzip -o -q; sync -f) <= 0.8", "%.2f" % r_unzip, r_unzip <= 0.8))

    # The mixed package
    mx = hyperfine(results, "mixed.json")
    add("### Extraction over an installation that holds every file (mixed package)")
    add("")
    timing_table(add, mx, ["tarnwick", "bsdtar -xf, then sync -f"])
    r_mixed = mx["tarnwick"]["median"] / mx["bsdtar -xf, then sync -f"]["median"]
    goals.append(("mixed package over the installation / (bsdtar -xf; sync -f) <= 0.7", "%.2f" % r_mixed,
                  r_mixed <= 0.7))
    mm = driver_runs(results, "mixed-memory-*.txt")
    mixed_peak = [(float(r["extract_peak_kib"]) - float(r["idle_rss_kib"])) / 1024 for r in mm]
    add("Its peak while unpacking is %.1f MiB above the size before it (largest %.1f MiB), "
        "eight 16 MiB entries inflated whole by the staging threads within their budget." % (
            statistics.median(mixed_peak), max(mixed_peak)))
    add("")

    # Two cores
    pn = hyperfine(results, "pinned.json")
    add("### Extraction over an installation, both pinned to 2 cores (`taskset -c 0,1`, browser package)")
    add("")
    timing_table(add, pn, ["tarnwick", "bsdtar -xf, then sync -f"])
    r_pinned = pn["tarnwick"]["median"] / pn["bsdtar -xf, then sync -f"]["median"]
    goals.append(("pinned to 2 cores / (bsdtar -xf; sync -f) <= 1.0", "%.2f" % r_pinned, r_pinned <= 1.0))

    # Extraction into an empty folder
    em = hyperfine(results, "empty.json")
    t_em = em["tarnwick"]["median"]
    add("### Extraction into an empty folder (browser package)")
    add("")
    timing_table(add, em, ["tarnwick", "unzip -o -q, then sync -f", "bsdtar -xf, then sync -f"])
    r_empty = t_em / em["bsdtar -xf, then sync -f"]["median"]
    goals.append(("extraction into an empty folder / (bsdtar -xf; sync -f) <= 0.6", "%.2f" % r_empty, r_empty <= 0.6))

    # Download
    dl = driver_runs(results, "download-tarnwick-*.txt")
    size_mib = float(dl[0]["download_bytes"]) / MiB
    t_dl = median_of(dl, "download_seconds")
    cpu_dl = median_of(dl, "download_cpu_seconds")
    curl = hyperfine(results, "curl.json")["curl -o"]
    t_curl = curl["median"]
    cpu_curl = curl["user"] + curl["system"]
    add("### Download of the browser package from 127.0.0.1 (python3 -m http.server)")
    add("")
    add("| tool | median s | slowest s | MiB/s | CPU ms per MiB |")
    add("| --- | ---: | ---: | ---: | ---: |")
    add("| tarnwick (window, progress bar) | %.3f | %.3f | %.0f | %.2f |" % (
        t_dl, max_of(dl, "download_seconds"), size_mib / t_dl, 1000 * cpu_dl / size_mib))
    add("| curl -o | %.3f | %.3f | %.0f | %.2f |" % (
        t_curl, curl["max"], size_mib / t_curl, 1000 * cpu_curl / size_mib))
    add("")
    r_tp = (size_mib / t_dl) / (size_mib / t_curl)
    r_cpu = cpu_dl / cpu_curl
    add("Throughput tarnwick / curl: %.2f; CPU per MiB tarnwick / curl: %.2f; "
        "per download about %d progress notifications (bar and label; Qt sends at most one "
        "every 100 ms) and %d chunks handed to the window (readyRead)." % (
            r_tp, r_cpu, median_of(dl, "progress_notifications"), median_of(dl, "ready_read_notifications")))
    add("")
    goals.append(("download throughput / curl >= 0.9", "%.2f" % r_tp, r_tp >= 0.9))
    goals.append(("download CPU per MiB / curl <= 1.5", "%.2f" % r_cpu, r_cpu <= 1.5))

    # The whole update, as the user waits for it
    e2e = driver_runs(results, "e2e-tarnwick-*.txt")
    t_e2e = median_of(e2e, "finished_seconds")
    e2e_peers = hyperfine(results, "e2e.json")
    peer = e2e_peers["curl -o && unzip -o -q"]["median"]
    add("### The whole update: \"Update\" pressed to \"Update Finished.\" (browser package)")
    add("")
    add("| tool | median s |")
    add("| --- | ---: |")
    add("| tarnwick (download %.3f s, unpacking %.3f s) | %.3f |" % (
        median_of(e2e, "download_seconds"), median_of(e2e, "extract_seconds"), t_e2e))
    for name in ["curl -o && unzip -o -q", "curl -o && unzip -o -q && sync -f", "curl -o && bsdtar -xf && sync -f"]:
        add("| %s | %.3f |" % (name, e2e_peers[name]["median"]))
    add("")
    r_e2e = t_e2e / e2e_peers["curl -o && bsdtar -xf && sync -f"]["median"]
    add("Ratio tarnwick / (curl -o && unzip -o -q): %.2f; / (curl -o && unzip -o -q && sync -f): %.2f; "
        "/ (curl -o && bsdtar -xf && sync -f): %.2f." % (
            t_e2e / peer, t_e2e / e2e_peers["curl -o && unzip -o -q && sync -f"]["median"], r_e2e))
    add("")
    goals.append(("whole update / (curl -o && bsdtar -xf && sync -f) <= 1.1", "%.2f" % r_e2e, r_e2e <= 1.1))

    # Memory
    mem = driver_runs(results, "memory-tarnwick-*.txt")
    idle = median_of(mem, "idle_rss_kib") / 1024
    peak = median_of(mem, "extract_peak_kib") / 1024
    dl_peak = median_of(mem, "download_peak_kib") / 1024
    dl_end = median_of(mem, "download_end_rss_kib") / 1024
    unzip_peak = statistics.median(max_rss_kib(p) for p in glob.glob(os.path.join(results, "memory-unzip-*.time"))) / 1024
    add("### Memory: the large package (one entry of 1 GiB)")
    add("")
    add("| measure | median MiB | largest MiB |")
    add("| --- | ---: | ---: |")
    for label, key in [("tarnwick idle after start-up (offer box shown)", "idle_rss_kib"),
                       ("tarnwick peak while downloading", "download_peak_kib"),
                       ("tarnwick resident when the download ends", "download_end_rss_kib"),
                       ("tarnwick peak while unpacking", "extract_peak_kib")]:
        add("| %s | %.1f | %.1f |" % (label, median_of(mem, key) / 1024, max_of(mem, key) / 1024))
    unzip_peaks = [max_rss_kib(p) / 1024 for p in glob.glob(os.path.join(results, "memory-unzip-*.time"))]
    add("| unzip -o -q peak (/usr/bin/time -v) | %.1f | %.1f |" % (unzip_peak, max(unzip_peaks)))
    add("")
    add("Chunks handed to the window per download (readyRead), fewest to most: %s." % ", ".join(
        "%d" % v for v in sorted(float(r["ready_read_notifications"]) for r in mem)))
    add("")
    add("Unpacking peaks %.1f MiB above the idle size (%.1f MiB above what the download left); "
        "the download peaks %.1f MiB above it; unpacking takes %.2f s." % (
            peak - idle, peak - dl_end, dl_peak - idle, median_of(mem, "extract_seconds")))
    add("")
    goals.append(("unpacking peak - idle <= 96 MiB (large package)", "%.1f MiB" % (peak - idle), peak - idle <= 96))
    worst = max(float(r["extract_peak_kib"]) - float(r["idle_rss_kib"]) for r in mem) / 1024
    goals.append(("the same in the worst run", "%.1f MiB" % worst, worst <= 96))
    goals.append(("unpacking peak - size before it <= 96 MiB (mixed package, worst run)", "%.1f MiB" % max(mixed_peak),
                  max(mixed_peak) <= 96))

    # A delta's patch
    patches = driver_runs(results, "delta-tarnwick-*.txt")
    p_idle = median_of(patches, "idle_rss_kib") / 1024
    p_peak = median_of(patches, "patch_peak_kib") / 1024
    old_mib = median_of(patches, "old_kib") / 1024
    zstd_peak = statistics.median(max_rss_kib(p) for p in glob.glob(os.path.join(results, "delta-zstd-*.time"))) / 1024
    add("### Memory: a delta's patch (a %.0f MiB file changed in a few places)" % old_mib)
    add("")
    add("| measure | median MiB |")
    add("| --- | ---: |")
    add("| tarnwick idle before the patch | %.1f |" % p_idle)
    add("| tarnwick peak while patching (old file mapped, new one through a mapped scratch file) | %.1f |" % p_peak)
    add("| zstd -d --patch-from peak (/usr/bin/time -v) | %.1f |" % zstd_peak)
    add("")
    add("Patching peaks %.1f MiB above idle, %.1f MiB above the old file's size; ratio tarnwick / zstd peak: %.2f; "
        "it takes %.2f s." % (p_peak - p_idle, p_peak - p_idle - old_mib, p_peak / zstd_peak,
                              median_of(patches, "patch_seconds")))
    add("")
    goals.append(("patch peak - idle <= old file + 64 MiB", "%.1f MiB (old file %.0f MiB)" % (p_peak - p_idle, old_mib),
                  p_peak - p_idle <= old_mib + 64))

    # Start-up
    with open(os.path.join(results, "startup.json")) as f:
        st = json.load(f)
    t_st = statistics.median(st["tarnwick"])
    t_min = statistics.median(st["minimal"])
    add("### Start-up")
    add("")
    add("| measure | median ms |")
    add("| --- | ---: |")
    add("| tarnwick-updater: start to check request at the server | %.1f |" % (1000 * t_st))
    add("| minimal Qt Widgets program: start to exit after showing its window | %.1f |" % (1000 * t_min))
    add("")
    r_st = t_st / t_min
    goals.append(("start-up / minimal Qt program <= 1.2", "%.2f" % r_st, r_st <= 1.2))


if __name__ == "__main__":
    main()
