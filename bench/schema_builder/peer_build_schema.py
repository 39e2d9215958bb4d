#!/usr/bin/env python3
"""Peer figure for bench_schema_builder: graphql-core's build_schema followed
by introspection_from_schema on the same schema text, the work the agent's
BuildSchemaFromString does (it also prints and re-parses, and hashes).

The GitHub schema declares two fields twice, which graphql-core's SDL
validation refuses; the text is built with assume_valid_sdl=True, as the
agent's toolkit tolerates the repeats.

Usage: peer_build_schema.py SCHEMA [ITERATIONS]
Prints one line: "graphql-core build_schema+introspection_from_schema: N ms"
(the median of the iterations after one warm-up run).
"""
import statistics
import sys
import time

from graphql import build_schema, introspection_from_schema


def main() -> None:
    path = sys.argv[1]
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with open(path, encoding="utf-8") as f:
        text = f.read()
    introspection_from_schema(build_schema(text, assume_valid_sdl=True))
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        introspection_from_schema(build_schema(text, assume_valid_sdl=True))
        times.append((time.perf_counter() - start) * 1000.0)
    print(f"graphql-core build_schema+introspection_from_schema: {statistics.median(times):.1f} ms")


if __name__ == "__main__":
    main()
