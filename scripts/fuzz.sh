#!/usr/bin/env bash
# Runs every fuzz_* program in BUILD_DIR for SECONDS each, starting from its
# seed corpus in fuzz/corpus/<name>. Fails when any target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
seconds=${2:-20}
shopt -s nullglob
count=0
for bin in $(find "$dir/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort); do
  name=$(basename "$bin")
  name=${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "--- fuzz $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
    "$work" "${seeds[@]}" 2>&1 | tail -n 3
  rm -rf "$work"
  count=$((count + 1))
done
echo "fuzz targets run: $count"
