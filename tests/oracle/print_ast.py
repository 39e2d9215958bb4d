#!/usr/bin/env python3
"""Prints GraphQL documents with graphql-core's print_ast, as an independent
reference for the toolkit printer.

  print_ast.py [--omit-descriptions] FILE
      the printed document on stdout (FILE "-" is stdin); exit 1 with the
      syntax error on stderr
  print_ast.py [--omit-descriptions] --json FILE...
      one JSON array on stdout: per file an object {"file", "out"} or
      {"file", "error"}

--omit-descriptions removes every description before printing.

Exit 3 when graphql-core is not installed.
"""
import json
import sys

try:
    import graphql
except ImportError:
    sys.stderr.write("graphql-core is not installed\n")
    sys.exit(3)


def read(path):
    if path == "-":
        return sys.stdin.buffer.read().decode("utf-8")
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


class DropDescriptions(graphql.Visitor):
    def enter(self, node, *_args):
        if getattr(node, "description", None) is not None:
            node.description = None


def print_file(path, omit_descriptions):
    doc = graphql.parse(read(path), no_location=True)
    if omit_descriptions:
        graphql.visit(doc, DropDescriptions())
    return graphql.print_ast(doc)


def main(argv):
    omit = False
    if argv and argv[0] == "--omit-descriptions":
        omit = True
        argv = argv[1:]
    if argv and argv[0] == "--json":
        results = []
        for path in argv[1:]:
            try:
                results.append({"file": path, "out": print_file(path, omit)})
            except graphql.GraphQLError as e:
                results.append({"file": path, "error": e.message})
        sys.stdout.write(json.dumps(results, indent=1) + "\n")
        return 0
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    try:
        out = print_file(argv[0], omit)
    except graphql.GraphQLError as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    sys.stdout.buffer.write((out + "\n").encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
