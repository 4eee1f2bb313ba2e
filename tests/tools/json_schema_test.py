#!/usr/bin/python3
"""Every tolvane-sim --json document against its schema in tools/schemas/.

Each command runs on the built-in board, on every board in boards/ and boards/failing/, and on the
small boards of tests/tools/json_boards/ (nothing on the board, no protocol, a SPI part no record
takes), on each image given; `call` with every service, `s3` with every tamper kind on the built-in
board. The schemas themselves must be strict: every object lists all its keys as required and
allows no other, so a key that comes and goes between boards fails here.

Usage: json_schema_test.py TOLVANE_SIM SOURCE_DIR IMAGE...  (IMAGE: host, efi)
Runs with Debian's interpreter, which sees python3-jsonschema (scripts/setup.sh installs it).
"""
import concurrent.futures
import copy
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("SKIP: python3-jsonschema is not installed (scripts/setup.sh installs it)")
    sys.exit(77)

TOOL, SOURCE, IMAGES = sys.argv[1], sys.argv[2], sys.argv[3:]
SCHEMAS = os.path.join(SOURCE, "tools", "schemas")
COMMAND_SCHEMAS = ["boot", "s3", "call", "bootscript", "board-check", "timeline"]

CALLS = [
    ["sata-port-reset", "0"],
    ["sata-port-reset", "9"],
    ["program-subsystem-id", "0", "29", "0", "0x8086", "0x0F34", "0x72708086"],
    ["program-subsystem-id", "0", "40", "9", "0x8086", "0x0F34", "0x72708086"],
    ["pci-controller-policy", "0:19.0"],
    ["pci-controller-policy", "7:0.0"],
    ["pci-function-policy", "1:0.0"],
    ["irq-routing"],
    ["flash-region-table"],
    ["flash-region-list"],
]
TAMPERS = ["none", "table", "header-length", "opcode", "record-length", "record-address", "terminate", "added-record",
           "state-record", "moved-table", "lockbox", "address", "malformed"]


def load_schemas():
    store, validators = {}, {}
    for name in COMMAND_SCHEMAS + ["common"]:
        with open(os.path.join(SCHEMAS, name + ".schema.json")) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        store[schema["$id"]] = schema
    for name in COMMAND_SCHEMAS:
        schema = store[next(i for i in store if i.endswith("/" + name + ".schema.json"))]

        def refuse_remote(uri):
            raise AssertionError("the schemas name %s, which is not one of tools/schemas/" % uri)

        resolver = jsonschema.RefResolver.from_schema(schema, store=store, handlers={"https": refuse_remote})
        validators[name] = jsonschema.Draft202012Validator(schema, resolver=resolver)
    return store, validators


def strictness_problems(store):
    """Objects whose keys are not all required, or that allow keys they do not list."""
    problems = []

    def walk(node, where):
        # An if/then pair only picks the shape of one member of an object checked where it stands.
        if isinstance(node, dict):
            if "properties" in node and where.rsplit("/", 1)[-1] not in ("if", "then"):
                keys = sorted(node["properties"])
                if sorted(node.get("required", [])) != keys:
                    problems.append(where + ": not every key is required")
                if node.get("additionalProperties") is not False:
                    problems.append(where + ": other keys are allowed")
            for key, value in node.items():
                walk(value, where + "/" + key)
        elif isinstance(node, list):
            for i, value in enumerate(node):
                walk(value, "%s/%d" % (where, i))

    for uri, schema in store.items():
        walk(schema, uri.rsplit("/", 1)[1])
    return problems


def dumps(directory):
    """Boot script dumps: a closed table, one never closed, one cut inside its first record."""
    write = struct.pack("<HBIIQ", 0x0002, 23, 2, 1, 0xFED00010) + struct.pack("<I", 0x12345678)
    body = write + struct.pack("<HB", 0x00FF, 3)
    paths = []
    for name, total, cut in [("closed", 13 + len(body), None), ("open", 0, None), ("cut", 13 + len(body), 20)]:
        data = struct.pack("<HBHI4s", 0x00AA, 13, 0, total, b"\0" * 4) + body
        path = os.path.join(directory, name + ".bin")
        with open(path, "wb") as f:
            f.write(data[:cut] if cut else data)
        paths.append(path)
    return paths


def runs(directory):
    boards = ([""] + sorted(glob.glob(os.path.join(SOURCE, "boards", "*.toml"))) +
              sorted(glob.glob(os.path.join(SOURCE, "boards", "failing", "*.toml"))) +
              sorted(glob.glob(os.path.join(SOURCE, "tests", "tools", "json_boards", "*.toml"))))
    for image in IMAGES:
        for board in boards:
            on = ["--board", board] if board else []
            yield "boot", image, ["boot", "--json"] + on
            yield "timeline", image, ["timeline", "-o", "-"] + on
            for tamper in TAMPERS if not board else ["none"]:
                yield "s3", image, ["s3", "--json", "--tamper", tamper] + on
            for call in CALLS:
                yield "call", image, ["call", "--json"] + on + call
    bad = os.path.join(directory, "bad.toml")
    with open(bad, "w") as f:
        f.write('name = "bad"\n[lpc]\nspi_base = "no"\n')
    for board in boards[1:] + [bad]:
        yield "board-check", None, ["board", "check", "--json", board]
    for dump in dumps(directory):
        yield "bootscript", None, ["bootscript", "--json", dump]


def run(command, image, args):
    env = dict(os.environ)
    env.pop("TOLVANE_IMAGE", None)
    full = [TOOL] + (["--image", image] if image else []) + args
    result = subprocess.run(full, capture_output=True, text=True, env=env)
    label = " ".join(full[1:])
    # Bad input is one line on standard error and no document (s3 on a board that calls nothing);
    # board check answers a board it refuses with its document.
    if result.returncode == 2 and command != "board-check":
        if result.stdout or result.stderr.count("\n") != 1:
            return label, None, ["exit 2 with output %r, error %r" % (result.stdout[:200], result.stderr[:200])]
        return label, None, []
    if result.returncode not in (0, 1, 2):
        return label, None, ["exit %d: %s" % (result.returncode, result.stderr[:300])]
    try:
        document = json.loads(result.stdout)
    except ValueError as e:
        return label, None, ["not one JSON document: %s" % e]
    return label, document, None


def main():
    store, validators = load_schemas()
    failures = strictness_problems(store)
    documents = {}
    checked = 0
    with tempfile.TemporaryDirectory() as directory:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
            futures = [(command, pool.submit(run, command, image, args)) for command, image, args in runs(directory)]
            for command, future in futures:
                label, document, problems = future.result()
                if problems is not None:
                    failures += ["%s: %s" % (label, p) for p in problems]
                    continue
                checked += 1
                if command != "call" or document["call"]["service"] == "program-subsystem-id":
                    documents.setdefault(command, document)
                errors = list(validators[command].iter_errors(document))
                for error in errors[:5]:
                    path = "/".join(str(p) for p in error.absolute_path)
                    failures.append("%s: at /%s: %s" % (label, path, error.message[:300]))
                if len(errors) > 5:
                    failures.append("%s: %d more" % (label, len(errors) - 5))

    # The validator sees through every reference: a document with a key taken out of a part that
    # the command's schema reaches only through common.schema.json is refused.
    for command, path in [("boot", ["sections", "flash", "size_bytes"]),
                          ("boot", ["sections", "s3_resume", "smm_instance"]),
                          ("s3", ["boot_script", 0, "data"]),
                          ("call", ["call", "results", "subsystem_ids_now"]),
                          ("bootscript", ["records", 0, "table_length"]),
                          ("timeline", ["traceEvents", 0, "ph"])]:
        if command not in documents:
            failures.append("no %s document to take a key out of" % command)
            continue
        altered = copy.deepcopy(documents[command])
        parent = altered
        try:
            for step in path[:-1]:
                parent = parent[step]
            del parent[path[-1]]
        except (KeyError, IndexError, TypeError):
            failures.append("%s has no %s to take out" % (command, "/".join(map(str, path))))
            continue
        if validators[command].is_valid(altered):
            failures.append("%s without %s still passes its schema" % (command, "/".join(map(str, path))))

    for failure in failures:
        print("FAIL " + failure)
    print("%d documents checked against tools/schemas/, %d failures" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
