#!/usr/bin/env bash
# Builds and runs the test suite in each configuration. With no argument runs
# them all: release, asan (address + undefined), tsan, fuzz (short runs).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release asan tsan fuzz)

# Test programs of components that share state between threads.
TSAN_TESTS=(syncg capi log httplib timerqueue ratelimit querydata gql_validator access_parser
  query_hash introspect_access schema_builder service snowflake agent)

run_ctest() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

for stage in "${stages[@]}"; do
  echo "=== tests: $stage ==="
  case "$stage" in
    release)
      # Benchmarks are not tests: `make bench` builds and runs them.
      cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_BENCH=OFF
      cmake --build build-test -j "$jobs"
      run_ctest build-test
      ;;
    asan)
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_BUILD_BENCH=OFF \
        -DTARVO_SANITIZE=address,undefined
      cmake --build build-asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
      ;;
    tsan)
      # ThreadSanitizer runs the test programs of every component that shares
      # state between threads (a full second sanitizer build of everything
      # would not fit the CI time budget on two cores).
      cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_BENCH=OFF \
        -DTARVO_SANITIZE=thread
      targets=()
      for t in "${TSAN_TESTS[@]}"; do targets+=("test_$t"); done
      cmake --build build-tsan -j "$jobs" --target tarvo "${targets[@]}"
      for t in "${TSAN_TESTS[@]}"; do
        bin=$(find build-tsan/tests -type f -name "test_$t" -perm -u+x | head -n 1)
        echo "--- tsan: test_$t"
        (cd "$(dirname "$bin")" && TSAN_OPTIONS=halt_on_error=1 "./test_$t" --gtest_brief=1)
      done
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
