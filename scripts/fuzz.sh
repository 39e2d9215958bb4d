#!/usr/bin/env bash
# Runs every fuzz_* program in BUILD_DIR for SECONDS each, FUZZ_JOBS of them at a time (default:
# one per core), each starting from its seed corpus fuzz/corpus/<name>; what a run discovers goes
# to a scratch folder, never into the seeds. A target that finds a crash, a leak or a time-out
# fails the whole run: its report is printed in full and the input that caused it is kept in
# BUILD_DIR/fuzz-artifacts/<name>/.
#
#   scripts/fuzz.sh [BUILD_DIR [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
seconds=${2:-20}
jobs=${FUZZ_JOBS:-$(nproc)}

mapfile -t bins < <(find "$dir/fuzz" -type f -name 'fuzz_*' -perm -u+x 2>/dev/null | sort)
if [ ${#bins[@]} -eq 0 ]; then
  echo "fuzz: no fuzz_* programs under $dir/fuzz" >&2
  exit 1
fi
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  if [ ! -d "fuzz/corpus/${name#fuzz_}" ]; then
    echo "fuzz: ${name#fuzz_} has no seed corpus: add fuzz/corpus/${name#fuzz_}/" >&2
    exit 1
  fi
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
artifacts=$dir/fuzz-artifacts
rm -rf "$artifacts"

# One target: its log in $logs/<name>.log, its exit status in $logs/<name>.rc.
run_one() {
  local bin=$1 seconds=$2 logs=$3 artifacts=$4
  local name work rc=0
  name=$(basename "$bin")
  name=${name#fuzz_}
  work=$(mktemp -d)
  mkdir -p "$artifacts/$name"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name/" "$work" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1 ||
    rc=$?
  rm -rf "$work"
  echo "$rc" >"$logs/$name.rc"
  return 0
}
export -f run_one

start=$SECONDS
echo "fuzz: ${#bins[@]} targets, ${seconds}s each, $jobs at a time"
printf '%s\n' "${bins[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2" "$3" "$4"' _ {} "$seconds" "$logs" "$artifacts"

failed=0
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  name=${name#fuzz_}
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo "?")
  if [ "$rc" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -n 1)
    cov=$(grep -oE 'cov: [0-9]+' "$logs/$name.log" | tail -n 1 || true)
    echo "fuzz $name: ok (${runs:-?} runs, ${cov:-cov: ?})"
  else
    failed=$((failed + 1))
    echo "=== fuzz $name FAILED (exit $rc); inputs kept in $artifacts/$name/"
    # The whole report, without libFuzzer's progress lines.
    grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED|RELOAD|DONE)' "$logs/$name.log" || true
    echo "=== end of fuzz $name"
  fi
done
echo "fuzz targets run: ${#bins[@]}, failed: $failed, $((SECONDS - start))s"
[ "$failed" = 0 ]
