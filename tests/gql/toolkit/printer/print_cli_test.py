#!/usr/bin/env python3
"""Checks `tarvo print` end to end: every .graphql file of the given
directories prints as the reference printer printed it (from a path and from
standard input), syntax errors exit 1 with FILE:LINE:COLUMN: MESSAGE, and bad
arguments exit 2 with the usage line. The reference's answers are the ones
recorded for the printer's differential test (`make oracle` re-records them).

  print_cli_test.py TARVO RECORDING DIR...
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def run(args, stdin=b""):
    p = subprocess.run(args, input=stdin, capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    tarvo, recording, dirs = argv[0], argv[1], argv[2:]
    # print_ast.py --json: [{"file": "FOLDER/NAME", "out": TEXT} or {"file", "error"}, ...]
    with open(recording, encoding="utf-8") as f:
        reference = {r["file"]: r.get("out") for r in json.load(f)}

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    files = sorted(os.path.join(d, f) for d in dirs for f in os.listdir(d) if f.endswith(".graphql"))
    check(files, "no .graphql files found")
    for path in files:
        name = os.path.join(os.path.basename(os.path.dirname(path)), os.path.basename(path))
        want = reference.get(name)
        check(want is not None, f"{path}: no recorded answer of the reference printer for {name}")
        want = (want or "").encode("utf-8") + b"\n"
        code, got, err = run([tarvo, "print", path])
        check(code == 0 and got == want, f"{path}: tarvo print differs (exit {code}) {err[:300]!r}")
        with open(path, "rb") as f:
            code, got, err = run([tarvo, "print", "-"], f.read())
        check(code == 0 and got == want, f"{path} on stdin: tarvo print differs (exit {code})")

    with tempfile.TemporaryDirectory() as tmp:
        bad = os.path.join(tmp, "bad.graphql")
        with open(bad, "w") as f:
            f.write("query {\n  a(x: )\n}\n")
        code, out, err = run([tarvo, "print", bad])
        text = err.decode("utf-8", "replace")
        check(code == 1, f"syntax error: exit {code}, want 1")
        check(out == b"", "syntax error: something on stdout")
        check(re.fullmatch(re.escape(bad) + r":2:8: Syntax Error: .+\n", text) is not None,
              f"syntax error: stderr {text!r}")
        code, _, err = run([tarvo, "print", "-"], b"type {")
        check(code == 1 and re.match(r"-:1:6: ", err.decode()), f"stdin syntax error: {code} {err!r}")

        code, out, err = run([tarvo, "print", "--omit-descriptions", "-"], b'"d" type T { "f" f: Int }')
        check(code == 0 and out == b"type T {\n  f: Int\n}\n", f"--omit-descriptions: {out!r}")

        code, _, err = run([tarvo, "print", os.path.join(tmp, "missing.graphql")])
        check(code == 1 and b"missing.graphql" in err, f"missing file: exit {code} {err!r}")

    for args in ([], ["a", "b"], ["--bogus", "x"]):
        code, out, err = run([tarvo, "print"] + args)
        check(code == 2 and b"usage: tarvo print" in err, f"args {args}: exit {code} {err!r}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(files)} files, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
