#!/usr/bin/env python3
"""The --json listing, checked from outside: every line of a run over the golden corpus is an
object the schema in doc/ allows, and it reads back into the same facts as the verbose
listing of the same run: the 'snd ' resources (IDs and offsets), the files written and their
rates, the exit status; with -N, the names it says it would write are those a real run writes.

Usage: json_check.py BRISONEL MAKE_CORPUS SCHEMA"""
import json, os, re, subprocess, sys, tempfile

exe, make_corpus, schema_path = sys.argv[1:4]
schema = json.load(open(schema_path))
kinds = {b["properties"]["type"]["const"]: b for b in schema["oneOf"]}
types = {"string": str, "integer": int, "number": (int, float), "boolean": bool}


def check(obj, line):
    """The schema's rules for one object: its kind, required and allowed fields, types."""
    assert isinstance(obj, dict), line
    branch = kinds.get(obj.get("type"))
    assert branch, f"unknown object type: {line}"
    for key in branch["required"]:
        assert key in obj, f"missing {key}: {line}"
    for key, value in obj.items():
        rule = branch["properties"].get(key)
        assert rule is not None, f"field {key} not in the schema: {line}"
        if "const" in rule:
            assert value == rule["const"], line
        elif "enum" in rule:
            assert value in rule["enum"], f"{key}: {line}"
        else:
            allowed = rule["type"] if isinstance(rule["type"], list) else [rule["type"]]
            assert (value is None and "null" in allowed) or any(
                k != "null" and isinstance(value, types[k]) and
                (not isinstance(value, bool) or k == "boolean") for k in allowed), \
                f"{key} is not {rule['type']}: {line}"


def run(args, folder, encoding="utf-8"):
    """Standard output (JSON must be UTF-8; a listing holds the forks' own bytes) and status."""
    r = subprocess.run([exe] + args, cwd=folder, capture_output=True)
    return r.stdout.decode(encoding), r.returncode


def outputs(folder):
    return sorted(f for f in os.listdir(folder) if f != "in")


with tempfile.TemporaryDirectory() as top:
    runs = {}
    for name in ("json", "listing", "quiet"):
        folder = os.path.join(top, name)
        os.mkdir(folder)
        subprocess.run([make_corpus, "1986", os.path.join(folder, "in")], check=True)
        runs[name] = folder
    text, status = run(["--json", "-V", "-C", "-I", "in"], runs["json"])
    listing, listing_status = run(["-V", "-C", "-I", "in"], runs["listing"], "latin-1")
    quiet, quiet_status = run(["--json", "-N", "-C", "-I", "in"], runs["quiet"])
    assert status == listing_status == quiet_status, (status, listing_status, quiet_status)

    objects = []
    for line in text.splitlines():
        obj = json.loads(line)
        check(obj, line)
        objects.append(obj)
    for line in quiet.splitlines():
        check(json.loads(line), line)
    # The stream starts with the tool's object and ends with the run's totals and status.
    for stream, st in ((objects, status), ([json.loads(l) for l in quiet.splitlines()], quiet_status)):
        assert stream[0]["type"] == "start" and stream[0]["format"] == 1, stream[0]
        assert stream[-1]["type"] == "end" and stream[-1]["status"] == st, stream[-1]
        assert [o["type"] for o in stream].count("start") == 1
        assert [o["type"] for o in stream].count("end") == 1
    assert objects[-1]["sounds"] == len([o for o in objects if o["type"] == "sound" and o["output"]])

    # The same resources, in the same order: each resource line of a sound type (with -C).
    listed, in_snd = [], False
    for line in listing.split("\n"):
        m = re.match(r"  Resource type: (.*);  Items: ", line)
        if m:
            in_snd = m.group(1) in ("snd ", "esnd", "csnd", "HSND")
        m = re.match(r"    \d+\. Name: .*  ID (-?\d+)  Data at offset ([0-9a-f]{8,})", line)
        if m and in_snd:
            listed.append((int(m.group(1)), int(m.group(2), 16)))
    resources = [(o["id"], o["offset"]) for o in objects if o["type"] == "resource"]
    assert resources == listed, "resources differ"

    # The same files written, at the same rates, in the same order.
    written = re.findall(r"Writing (.*?) \(or .*?\) at (\d+)hz\.", listing)
    said = [(o["output"], str(o["written_rate"])) for o in objects
            if o["type"] == "sound" and o["output"]]
    assert said == written, "outputs differ"
    assert outputs(runs["json"]) == outputs(runs["listing"]), "files differ"
    # A listing without output names what a run would write.
    would = [o["output"] for o in map(json.loads, quiet.splitlines())
             if o["type"] == "sound" and o["output"]]
    assert would == [w for w, _ in written], "-N names differ"
    print(f"json_check: {len(objects)} objects, {len(resources)} resources, {len(said)} files")
