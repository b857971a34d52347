#!/usr/bin/env python3
"""Validates --json reports against docs/report.schema.json.

usage: validate_report.py SCHEMA FILE_OR_FOLDER...

Every file (every *.json file of a folder) must hold exactly one JSON object
followed by one newline, with no key twice in any object, that the schema
accepts. Prints one line per bad report and exits 1 when there is one; exits
77 when the jsonschema module is missing (the caller skips).
"""
import json
import os
import sys

try:
    import jsonschema
except ImportError:
    print("python3 jsonschema module missing")
    sys.exit(77)


def no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("key %r appears twice" % key)
        seen[key] = value
    return seen


def check(path, validator):
    with open(path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\n") or raw.count(b"\n") != 1:
        return "not one line ending in a newline"
    try:
        report = json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates)
    except (UnicodeDecodeError, ValueError) as e:
        return "not JSON: %s" % e
    errors = sorted(validator.iter_errors(report), key=lambda e: list(e.absolute_path))
    if errors:
        return "; ".join("%s: %s" % ("/".join(map(str, e.absolute_path)) or "(top)", e.message[:300])
                         for e in errors[:5])
    return None


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    validator = cls(schema)
    files = []
    for arg in sys.argv[2:]:
        if os.path.isdir(arg):
            files += sorted(os.path.join(arg, n) for n in os.listdir(arg) if n.endswith(".json"))
        else:
            files.append(arg)
    bad = 0
    for path in files:
        problem = check(path, validator)
        if problem is not None:
            bad += 1
            print("%s: %s" % (path, problem))
    print("%d reports checked, %d bad" % (len(files), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
