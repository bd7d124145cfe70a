#!/usr/bin/env python3
"""Brisonel's benchmarks: each case timed side by side with its baseline, in alternating
runs, with the median time of each, their ratio and the peak memory of ours.

Usage: bench/bench.py BUILD_DIR DATA_DIR [--runs N] [--cases B1,B2,...]
BUILD_DIR holds brisonel and make_bench_forks (a Release build); DATA_DIR is a scratch
folder on the file system to measure (the inputs are generated there once and kept).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time


TIME = "/usr/bin/time"  # GNU time: the peak RSS of the command itself (%M, in KiB)


def run_once(cmd, cwd):
    """Runs cmd (a list, no shell) under GNU time; gives (seconds, peak RSS in KiB, status).
    Both sides of a comparison run the same way, so the wrapper costs them alike."""
    report = os.path.join(cwd, "..", ".bench-rss")
    start = time.perf_counter()
    status = subprocess.call([TIME, "-q", "-f", "%M", "-o", report] + cmd, cwd=cwd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    with open(report) as f:
        rss = int(f.read().split()[-1])
    return elapsed, rss, status


def compare(name, ours, baseline, cwd, runs, setup=None):
    """Alternates ours and baseline; gives a row of medians."""
    t_ours, t_base, rss = [], [], []
    for i in range(runs + 1):  # the first pair warms the caches and is not counted
        for which, cmd, times in (("ours", ours, t_ours), ("base", baseline, t_base)):
            if cmd is None:
                continue
            if setup:
                setup()
            t, r, status = run_once(cmd, cwd)
            if status != 0 and which == "base":
                sys.exit(f"{name}: baseline failed ({status}): {cmd}")
            if i:
                times.append(t)
                if which == "ours":
                    rss.append(r)
    m_ours = statistics.median(t_ours)
    m_base = statistics.median(t_base) if t_base else None
    return [name, m_ours, m_base, (m_ours / m_base) if m_base else None, max(rss)]


def count_system_calls(cmd, cwd):
    """The system calls of the tool in cmd (strace -c -f), or None without strace."""
    if shutil.which("strace") is None:
        return None
    report = os.path.join(cwd, "..", ".bench-strace")
    subprocess.call(["strace", "-c", "-f", "-o", report] + cmd, cwd=cwd,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(report) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    return None


def name_checks(cmd, cwd):
    """The checks of output names over a whole pipeline (strace -f): the stat calls on a
    WAV's name or the temporary file's, and the links and renames refused because the name
    was taken; also the stat calls of any kind (the dynamic loader's included). None without
    strace."""
    if shutil.which("strace") is None:
        return None
    report = os.path.join(cwd, "..", ".bench-strace")
    subprocess.call(["strace", "-f", "-qq", "-o", report,
                     "-e", "trace=%stat,%lstat,%fstat,linkat,renameat2,rename"] + cmd, cwd=cwd,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    names = stats = 0
    with open(report) as f:
        for line in f:
            call = line.split(None, 1)[-1]
            if "stat" in call.split("(", 1)[0]:
                stats += 1
                quoted = call.split('"')
                if len(quoted) > 2 and (quoted[1].endswith(".WAV") or quoted[1].endswith("$$$")):
                    names += 1
            elif "EEXIST" in call:
                names += 1
    return names, stats
def ensure_named(data, build):
    """A folder of 8,000 copies of the sample fork (three sounds each)."""
    named = os.path.join(data, "named")
    if not os.path.isdir(named):
        os.makedirs(named + ".new", exist_ok=True)
        sample = os.path.join(named + ".new", "SAMPLE.RSC")
        subprocess.run([os.path.join(build, "make_sample"), sample], check=True,
                       stdout=subprocess.DEVNULL)
        fork = open(sample, "rb").read()
        os.remove(sample)
        for k in range(8000):
            with open(os.path.join(named + ".new", f"F{k:05}.RSC"), "wb") as f:
                f.write(fork)
        os.rename(named + ".new", named)
    return named


def ensure(data, case, build):
    folder = os.path.join(data, case)
    if not os.path.isdir(folder):
        os.makedirs(folder + ".new", exist_ok=True)
        subprocess.run([os.path.join(build, "make_bench_forks"), case, folder + ".new"], check=True)
        os.rename(folder + ".new", folder)
    return folder


def fresh(path):
    def make():
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    return make


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("data")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cases", default="B1,B2,B3,B3J,B4,B5,B6,B7,B8,B9,B10,B12,B13,B13Z,B14")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data)
    tool = os.path.join(build, "brisonel")
    cases = args.cases.split(",")
    os.makedirs(data, exist_ok=True)
    rows, notes = [], []

    if "B1" in cases:
        ensure(data, "bulk", build)
        out = os.path.join(data, "out")
        forks = sorted(os.listdir(os.path.join(data, "bulk")))
        rows.append(compare(
            "B1 bulk: 16 forks, 64 sounds of 4 MiB, -O vs cp",
            [tool, "-O", "../bulk/BULK*.RSC"],
            ["cp"] + [os.path.join("..", "bulk", f) for f in forks] + ["."],
            out, args.runs, setup=fresh(out)))
        # The least a program does to write the same files: the sounds' places and names
        # from the tool's own --json listing (not timed), then allocate, header, pread/write.
        fresh(out)()
        listing = subprocess.run([tool, "--json", "-N", "../bulk/BULK*.RSC"], cwd=out,
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
        manifest = os.path.join(data, "bulk-manifest.txt")
        with open(manifest, "w") as f:
            for line in listing.splitlines():
                o = json.loads(line)
                if o.get("type") == "sound" and o.get("output"):
                    f.write(f"{o['file']}\t{o['start']}\t{o['end']}\t{o['written_rate']}"
                            f"\t{o['output']}\n")
        rows.append(compare(
            "B1F bulk: the same, vs bench/floor_copy writing the same files",
            [tool, "-O", "../bulk/BULK*.RSC"],
            [os.path.join(build, "floor_copy"), manifest],
            out, args.runs, setup=fresh(out)))

    if "B2" in cases or "B5" in cases:
        ensure(data, "many", build)
        archive = os.path.join(data, "many.tar")
        if not os.path.exists(archive):
            with tarfile.open(archive + ".new", "w") as tar:
                for f in range(4):
                    for s in range(5000):
                        info = tarfile.TarInfo(f"Sound {f}-{s}.WAV")
                        info.size = 556
                        tar.addfile(info, fileobj=__import__("io").BytesIO(bytes(556)))
            os.rename(archive + ".new", archive)
        script = 'rm -rf out && mkdir out && cd out && exec "$@"'
        rows.append(compare(
            "B2 many: 4 forks, 20,000 sounds of 512 bytes vs tar -x",
            ["sh", "-c", script, "sh", tool, "../many/MANY*.RSC"],
            ["sh", "-c", script, "sh", "tar", "-xf", "../many.tar"],
            data, args.runs))
        out = os.path.join(data, "out")
        fresh(out)()
        calls = count_system_calls([tool, "../many/MANY*.RSC"], out)
        shutil.rmtree(out, ignore_errors=True)
        if calls is not None:
            notes.append(f"B2: {calls / 20000:.2f} system calls per sound (strace -c -f, "
                         "start-up included)")

    if "B3" in cases:
        listing = ensure(data, "listing", build)
        report = os.path.join(data, "listing-report.txt")
        with open(report, "wb") as f:
            subprocess.run([tool, "-N", "-V", "LIST*.RSC"], cwd=listing, stdout=f, check=True)
        forks = sorted(os.path.join(listing, f) for f in os.listdir(listing))
        rows.append(compare(
            "B3 listing: -N -V, 200 forks of 5,000 resources vs cat",
            [tool, "-N", "-V", "LIST*.RSC"],
            ["sh", "-c", 'cat "$@" >/dev/null', "sh"] + forks + [report],
            listing, args.runs))

    if "B3" in cases:
        # The floor: a plain program that prints the same bytes (checked here first).
        floor = os.path.join(build, "floor_listing")
        same = subprocess.run(
            ["sh", "-c", f'"{floor}" LIST*.RSC | cmp -s - "{report}"'], cwd=listing).returncode == 0
        rows.append(compare(
            "B3F listing: -N -V vs a floor program printing the same bytes" +
            ("" if same else " (NOT THE SAME BYTES)"),
            ["sh", "-c", f'exec "{tool}" -N -V LIST*.RSC >/dev/null'],
            ["sh", "-c", f'exec "{floor}" LIST*.RSC >/dev/null'],
            listing, args.runs))

    if "B3J" in cases:
        listing = ensure(data, "listing", build)
        rows.append(compare(
            "B3J JSON: --json -N vs -V -N, the forks of B3",
            ["sh", "-c", f'exec "{tool}" --json -N LIST*.RSC >/dev/null'],
            ["sh", "-c", f'exec "{tool}" -V -N LIST*.RSC >/dev/null'],
            listing, args.runs))

    if "B4" in cases:
        hostile = ensure(data, "hostile", build)
        row = compare("B4 largest map: -V -N, 64 x 65,535 references",
                      ["sh", "-c", f'exec "{tool}" -V -N HOSTILE.RSC >/dev/null'], None,
                      hostile, args.runs)
        rows.append(row)
        notes.append(f"B4: {64 * 65535 / row[1] / 1e6:,.1f} million references listed per second")
        # A map that claims more than it holds is no fork's: passed over at once, not listed.
        claims = ensure(data, "claims", build)
        listed = subprocess.run([tool, "-V", "-N", "CLAIMS.RSC"], cwd=claims,
                                stdout=subprocess.PIPE, text=True).stdout
        if "Resource type" in listed:
            sys.exit("B4: CLAIMS.RSC, a map claiming 67 million references, was listed")
        row = compare("B4C claims: -V -N, a 10 KB map claiming 1,024 x 65,535 references",
                      ["sh", "-c", f'exec "{tool}" -V -N CLAIMS.RSC >/dev/null'], None,
                      claims, args.runs)
        rows.append(row)

    if "B5" in cases:
        huge = ensure(data, "huge", build)
        out = os.path.join(data, "out")
        row = compare("B5 memory: one sound of 1 GiB, -O",
                      [tool, "-O", "../huge/HUGE.RSC"], None, out, max(1, args.runs // 2),
                      setup=fresh(out))
        rows.append(row)
        many = ensure(data, "many", build)
        rows.append(compare("B5 memory: the conversion of B2, run alone",
                            [tool, "../many/MANY*.RSC"], None, out, max(1, args.runs // 2),
                            setup=fresh(out)))
        shutil.rmtree(out, ignore_errors=True)

    if "B6" in cases:
        codecs = ensure(data, "codecs", build)
        out = os.path.join(data, "out")
        for kind, label in (("IMA", "IMA 4:1 stereo"), ("MACE", "MACE 3:1")):
            rows.append(compare(
                f"B6 decoding: 64 MiB of {label}, -C -O vs ffmpeg",
                [tool, "-C", "-O", f"../codecs/{kind}.RSC"],
                ["ffmpeg", "-v", "error", "-y", "-i", f"../codecs/{kind}.AIFC", f"{kind}.WAV"],
                out, args.runs, setup=fresh(out)))
        shutil.rmtree(out, ignore_errors=True)

    if "B7" in cases:
        commands = ensure(data, "commands", build)
        row = compare("B7 commands: -N, 100 x 65,535 commands, headers far away",
                      [tool, "-N", "COMMANDS.RSC"], None, commands, args.runs)
        rows.append(row)
        notes.append(f"B7: {100 * 65535 / row[1] / 1e6:,.0f} million commands per second")
        floor = os.path.join(build, "floor_listing")
        rows.append(compare(
            "B7F commands: -N vs a floor program walking the same commands",
            ["sh", "-c", f'exec "{tool}" -N COMMANDS.RSC >/dev/null'],
            ["sh", "-c", f'exec "{floor}" --quiet COMMANDS.RSC >/dev/null'],
            commands, args.runs))
        rows.append(compare(
            "B7J commands: --json -N vs -N, the fork of B7",
            ["sh", "-c", f'exec "{tool}" --json -N COMMANDS.RSC >/dev/null'],
            ["sh", "-c", f'exec "{tool}" -N COMMANDS.RSC >/dev/null'],
            commands, args.runs))

    if "B8" in cases:
        image = ensure(data, "image", build)
        rows.append(compare(
            "B8 image: -N, an HFS image of 2,000 files vs cat",
            [tool, "-N", "IMAGE.DSK"],
            ["sh", "-c", 'cat "$@" >/dev/null', "sh", "IMAGE.DSK"],
            image, args.runs))

    if "B9" in cases:
        named = ensure_named(data, build)
        names = sorted(os.listdir(named))
        rows.append(compare(
            "B9 named files: -N, the 8,000 files of a folder named each vs the folder",
            [tool, "-N"] + [os.path.join("named", n) for n in names],
            [tool, "-N", "named"],
            data, args.runs))

    if "B10" in cases:
        # 600 runs of one fork each (three sounds of the same three names), 15 at a time:
        # into one output folder, against each into a folder of its own.
        named = ensure_named(data, build)
        forks = sorted(os.listdir(named))[:600]
        one = ('rm -rf out && mkdir out && cd out && printf "%s\\n" "$@" | '
               f'xargs -P 15 -I{{}} "{tool}" ../named/{{}} >/dev/null')
        apart = ('rm -rf out && mkdir out && cd out && for f in "$@"; do mkdir "$f.d"; done && '
                 'printf "%s\\n" "$@" | '
                 f'xargs -P 15 -I{{}} "{tool}" --output-dir={{}}.d ../named/{{}} >/dev/null')
        rows.append(compare(
            "B10 shared folder: 600 runs, xargs -P 15, into one folder vs a folder each",
            ["sh", "-c", one, "sh"] + forks, ["sh", "-c", apart, "sh"] + forks,
            data, args.runs))
        shared = name_checks(["sh", "-c", one, "sh"] + forks, data)
        sounds = len(os.listdir(os.path.join(data, "out")))
        alone = name_checks(["sh", "-c", apart, "sh"] + forks, data)
        if shared is not None:
            notes.append(f"B10: {shared[0] / sounds:.2f} name checks a sound over the pipeline "
                         f"into one folder ({alone[0] / sounds:.2f} into folders of their own): "
                         "stat calls on output names and links refused as taken, strace -f; "
                         f"{shared[1] / sounds:.2f} stat calls of any kind a sound, the dynamic "
                         "loader's included")
        shutil.rmtree(os.path.join(data, "out"), ignore_errors=True)

    if "B12" in cases or "B13" in cases or "B13Z" in cases:
        plus = ensure(data, "plus", build)
    if "B12" in cases:
        rows.append(compare(
            "B12 HFS Plus: -N, a volume of 2,000 files vs cat",
            [tool, "-N", "PLUS.IMG"],
            ["sh", "-c", 'cat "$@" >/dev/null', "sh", "PLUS.IMG"],
            plus, args.runs))
    # The disk in zlib chunks, and in bzip2 chunks, whose decoder needs the most memory of any.
    for case, image, label in (("B13", "PLUS.DMG", "64 MiB of zlib chunks"),
                               ("B13Z", "PLUS-BZ2.DMG", "the same in bzip2 chunks")):
        if case in cases:
            rows.append(compare(
                f"{case} .dmg: -N, {label} vs dmg2img to a raw image",
                ["sh", "-c", f'exec "{tool}" -N {image} >/dev/null'],
                ["sh", "-c", f"exec dmg2img -s -i {image} -o /dev/null >/dev/null"],
                plus, args.runs))

    if "B14" in cases:
        tree = ensure(data, "folders", build)
        rows.append(compare(
            "B14 folders: -N, 20,000 subfolders vs find",
            ["sh", "-c", f'exec "{tool}" -N TREE >/dev/null'],
            ["sh", "-c", "exec find TREE >/dev/null"],
            tree, args.runs))

    print(f"{'case':58} {'ours s':>9} {'base s':>9} {'ratio':>7} {'peak RSS':>10}")
    for name, ours, base, ratio, rss in rows:
        b = f"{base:9.3f}" if base is not None else f"{'-':>9}"
        r = f"{ratio:7.2f}" if ratio is not None else f"{'-':>7}"
        print(f"{name:58} {ours:9.3f} {b} {r} {rss / 1024:8.1f} MiB")
    for n in notes:
        print(n)
    print(f"({os.cpu_count()} cores; medians of {args.runs} alternating runs)")


if __name__ == "__main__":
    main()
