#!/usr/bin/env bash
# Builds and runs the test suite in each configuration. With no argument runs
# them all: release, asan (address + undefined), tsan, fuzz (short runs).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release asan tsan fuzz)

run_ctest() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

for stage in "${stages[@]}"; do
  echo "=== tests: $stage ==="
  case "$stage" in
    release)
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      cmake --build build -j "$jobs"
      run_ctest build
      ;;
    asan)
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_BUILD_BENCH=OFF \
        -DTARVO_SANITIZE=address,undefined
      cmake --build build-asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
      ;;
    tsan)
      cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_BENCH=OFF \
        -DTARVO_SANITIZE=thread
      cmake --build build-tsan -j "$jobs"
      TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan
      ;;
    fuzz)
      if ! command -v clang++-14 >/dev/null; then
        echo "clang++-14 is missing; fuzzing skipped"
        continue
      fi
      CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_FUZZ=ON \
        -DTARVO_SANITIZE=address,undefined
      cmake --build build-fuzz -j "$jobs" --target fuzzers
      bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-20}"
      ;;
    *)
      echo "unknown stage $stage" >&2
      exit 2
      ;;
  esac
done
