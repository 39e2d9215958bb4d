#!/usr/bin/env python3
"""Introspection oracle for the toolkit tests, backed by graphql-core.

  introspect.py introspect SCHEMA      prints {"__schema": ...} of the schema
  introspect.py sdl INTROSPECTION      prints the SDL a client builds from an
                                       introspection result, in the canonical
                                       form of normalize-sdl
  introspect.py normalize-sdl SDL      prints an SDL text in one canonical form

`introspect` builds the schema the way a server does. When the text breaks a
rule of the type system that only repeats a definition (a field, argument,
enum value, input field, type or directive written twice), the later
occurrences are dropped, each drop is listed on standard error as
"skipped: ...", and the rest is introspected. Any other fault exits with 1.

Both sides of a comparison go through the same normalisation: the fields
this toolkit's introspection record does not model (`isOneOf`, the
`@oneOf` directive and the `isOneOf` field of `__Type`) are removed, and
types are sorted by name.
"""
import json
import sys

try:
    import graphql
    from graphql import (build_client_schema, build_schema, introspection_from_schema, parse,
                         print_ast, print_schema)
    from graphql.language import ast as gast
except ImportError:  # pragma: no cover
    print("graphql-core missing", file=sys.stderr)
    sys.exit(3)


def read(path):
    if path == "-":
        return sys.stdin.read()
    with open(path, encoding="utf-8") as f:
        return f.read()


def drop_repeated(document):
    """Removes repeated definitions in place (the first one stays)."""
    skipped = []

    def dedup(items, what):
        seen, out = set(), []
        for item in items or ():
            name = item.name.value
            if name in seen:
                skipped.append(f"{what} {name}")
                continue
            seen.add(name)
            out.append(item)
        return tuple(out)

    types, directives, defs = set(), set(), []
    fields_by_type = {}
    for d in document.definitions:
        if isinstance(d, gast.TypeDefinitionNode):
            if d.name.value in types:
                skipped.append(f"type {d.name.value}")
                continue
            types.add(d.name.value)
        if isinstance(d, gast.DirectiveDefinitionNode):
            if d.name.value in directives:
                skipped.append(f"directive @{d.name.value}")
                continue
            directives.add(d.name.value)
            d.arguments = dedup(d.arguments, f"argument of @{d.name.value}")
        if isinstance(d, (gast.TypeDefinitionNode, gast.TypeExtensionNode)):
            name = d.name.value
            seen = fields_by_type.setdefault(name, set())
            for attr in ("fields", "values"):
                items = getattr(d, attr, None)
                if items is None:
                    continue
                kept = []
                for item in items:
                    if item.name.value in seen:
                        skipped.append(f"{name}.{item.name.value}")
                        continue
                    seen.add(item.name.value)
                    if getattr(item, "arguments", None):
                        item.arguments = dedup(item.arguments,
                                               f"argument of {name}.{item.name.value}")
                    kept.append(item)
                setattr(d, attr, tuple(kept))
        defs.append(d)
    document.definitions = tuple(defs)
    return skipped


def normalize_result(result):
    schema = result["__schema"]
    for t in schema["types"]:
        t.pop("isOneOf", None)
        if t["name"] == "__Type":
            t["fields"] = [f for f in t["fields"] if f["name"] != "isOneOf"]
    schema["directives"] = [d for d in schema["directives"] if d["name"] != "oneOf"]
    schema["types"].sort(key=lambda t: t["name"])
    return result


def introspect(path):
    document = parse(read(path))
    for s in drop_repeated(document):
        print("skipped: " + s, file=sys.stderr)
    from graphql.utilities import build_ast_schema
    schema = build_ast_schema(document)
    errors = graphql.validate_schema(schema)
    if errors:
        for e in errors:
            print("invalid: " + e.message, file=sys.stderr)
        sys.exit(1)
    return normalize_result(introspection_from_schema(schema))


def load_introspection(path):
    data = json.loads(read(path))
    if "data" in data and isinstance(data["data"], dict):
        data = data["data"]
    return data


def normalize_sdl(text):
    """One definition per block, sorted, each printed by the standard printer."""
    document = parse(text)
    blocks = sorted(print_ast(d) for d in document.definitions)
    return "\n\n".join(blocks)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    cmd, path = sys.argv[1], sys.argv[2]
    try:
        if cmd == "introspect":
            # One member a line, so that a change of the answer shows as a short diff.
            print(json.dumps(introspect(path), sort_keys=True, indent=1))
        elif cmd == "sdl":
            print(normalize_sdl(print_schema(build_client_schema(load_introspection(path)))))
        elif cmd == "normalize-sdl":
            print(normalize_sdl(read(path)))
        else:
            print(__doc__, file=sys.stderr)
            sys.exit(2)
    except graphql.GraphQLError as e:
        print("error: " + str(e), file=sys.stderr)
        sys.exit(1)
    except TypeError as e:
        print("error: " + str(e), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
