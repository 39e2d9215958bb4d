#!/usr/bin/env bash
# Builds and runs the test suite in each configuration: release, asan
# (address + undefined), tsan, fuzz (short runs). With no argument runs asan,
# tsan and fuzz: every test under the sanitizers and the optimised fuzzing
# build. The plain optimised run (`release`) is left out by default because a
# second full build of every test program does not fit the CI time budget on
# two cores; `make test-release` runs it, and `make demo` builds the whole tree
# optimised with warnings as errors.
# Warnings are errors here. Each stage reports its time; the last line sums up.
#
# With CI=true a missing tool (clang for the fuzzers) fails the run; elsewhere
# the stage that needs it is skipped with a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan fuzz)
ci=${CI:-}

# Test programs of components that share state between threads.
TSAN_TESTS=(syncg capi log httplib timerqueue ratelimit querydata gql_validator access_parser
  query_hash introspect_access schema_builder service snowflake agent graphqlws websocket
  connected pipeline workerspool)

COMMON=(-G Ninja -DTARVO_BUILD_BENCH=OFF -DTARVO_WERROR=ON)
# Optimised builds keep line tables only (-g1): enough for every sanitizer and
# crash report, and about 15% less compile time than full debug information.
REL=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

run_ctest() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

missing() {
  if [ "$ci" = true ]; then
    echo "error: $1 (CI=true: nothing may be skipped)" >&2
    exit 1
  fi
  echo "warning: $1; stage skipped" >&2
}

times=()
total_start=$SECONDS
for stage in "${stages[@]}"; do
  echo "=== tests: $stage ==="
  start=$SECONDS
  case "$stage" in
    release)
      # Benchmarks are not tests: `make bench` builds and runs them.
      cmake -S . -B build-test "${COMMON[@]}" "${REL[@]}"
      cmake --build build-test -j "$jobs"
      run_ctest build-test
      ;;
    asan)
      # -O0 (Debug, assertions on): with UndefinedBehaviorSanitizer g++ 12
      # compiles two to three times slower at -O1, which costs the build far
      # more time than faster tests win back.
      # Line tables only (-g1), as in the optimised builds: stack traces keep
      # their lines and the build is about 15% faster than with full -g.
      cmake -S . -B build-asan "${COMMON[@]}" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
        -DTARVO_SANITIZE=address,undefined
      cmake --build build-asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
      # The installed package, as a host's build finds it.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        scripts/check-package.sh build-asan -fsanitize=address,undefined
      ;;
    tsan)
      # ThreadSanitizer runs the test programs of every component that shares
      # state between threads (a full second sanitizer build of everything
      # would not fit the CI time budget on two cores); only those are built.
      cmake -S . -B build-tsan "${COMMON[@]}" "${REL[@]}" -DTARVO_SANITIZE=thread
      targets=()
      for t in "${TSAN_TESTS[@]}"; do targets+=("test_$t"); done
      cmake --build build-tsan -j "$jobs" --target "${targets[@]}"
      passed=0
      supp="$PWD/scripts/tsan.supp"
      for t in "${TSAN_TESTS[@]}"; do
        bin=$(find build-tsan/tests -type f -name "test_$t" -perm -u+x | head -n 1)
        if [ -z "$bin" ]; then
          echo "error: test_$t was not built" >&2
          exit 1
        fi
        echo "--- tsan: test_$t"
        (cd "$(dirname "$bin")" &&
          TSAN_OPTIONS="halt_on_error=1 suppressions=$supp" "./test_$t" --gtest_brief=1)
        passed=$((passed + 1))
      done
      echo "tsan: $passed test programs passed"
      ;;
    fuzz)
      if ! command -v clang++-14 >/dev/null; then
        missing "clang++-14 is missing (scripts/install-deps.sh installs it)"
        times+=("$stage skipped")
        continue
      fi
      CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz "${COMMON[@]}" "${REL[@]}" \
        -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_FUZZ=ON -DTARVO_SANITIZE=address,undefined
      cmake --build build-fuzz -j "$jobs" --target fuzzers
      FUZZ_JOBS=$jobs bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-20}"
      ;;
    *)
      echo "unknown stage $stage" >&2
      exit 2
      ;;
  esac
  echo "=== tests: $stage done in $((SECONDS - start))s"
  times+=("$stage $((SECONDS - start))s")
done
echo "=== stage times: ${times[*]}; total $((SECONDS - total_start))s"
