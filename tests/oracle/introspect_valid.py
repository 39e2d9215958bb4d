#!/usr/bin/env python3
"""Checks that introspection results are schemas a client can rebuild.

  introspect_valid.py RESULT...   each RESULT a file holding {"data":{"__schema":...}}
                                  or {"__schema":...}; "-" reads standard input

For every file graphql-core's build_client_schema must accept the result.
Prints one line per file ("ok PATH: N types" or "invalid PATH: reason") and
exits with 1 when any file is rejected, 3 when graphql-core is missing.
"""
import json
import sys

try:
    from graphql import build_client_schema, print_schema
except ImportError:  # pragma: no cover
    print("graphql-core missing", file=sys.stderr)
    sys.exit(3)


def load(path):
    text = sys.stdin.read() if path == "-" else open(path, encoding="utf-8").read()
    data = json.loads(text)
    if isinstance(data, dict) and isinstance(data.get("data"), dict):
        data = data["data"]
    return data


def check(path):
    try:
        schema = build_client_schema(load(path))
        # Printing resolves every lazily built part of the schema.
        print_schema(schema)
    except Exception as e:  # any rejection is a finding, whatever its class
        return f"invalid {path}: {type(e).__name__}: {e}"
    return f"ok {path}: {len(schema.type_map)} types"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    failed = False
    for path in sys.argv[1:]:
        line = check(path)
        failed = failed or line.startswith("invalid")
        print(line)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
