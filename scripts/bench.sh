#!/usr/bin/env bash
# Runs every benchmark program of the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
for bin in $(find "$dir/bench" -type f -name 'bench_*' -perm -u+x | sort); do
  echo "=== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.2
done
