#!/usr/bin/env bash
# Runs the binding's tests (node --test) against the library and the tarvo program of one
# build. CTest runs it with:
#   TARVO_LIBRARY       the libtarvo.so.1 under test
#   TARVO_BINARY        the tarvo program (its devplane is the control plane of the tests)
#   TARVO_NODE_MODULES  tests/node/node_modules (DuckDB reads the uploaded query data)
#   TARVO_SANITIZE      the build's sanitizers ("" or address,undefined)
# Node or the modules missing: exit 77 (skipped) with a warning, an error with CI=true.
set -uo pipefail
cd "$(dirname "$0")/.."
root=../..

skip() {
  if [ "${CI:-}" = true ]; then
    echo "error: $1 (CI=true: nothing may be skipped)" >&2
    exit 1
  fi
  echo "warning: $1; the Node binding tests are skipped" >&2
  exit 77
}

command -v node >/dev/null || skip "node is not installed"
[ -f node_modules/koffi/package.json ] || skip "bindings/node/node_modules is missing (scripts/install-deps.sh)"
[ -f "$root/examples/shop-server/node_modules/graphql-yoga/package.json" ] ||
  skip "examples/shop-server/node_modules is missing (scripts/install-deps.sh)"
[ -f "${TARVO_NODE_MODULES:-$root/tests/node/node_modules}/@duckdb/node-api/package.json" ] ||
  skip "tests/node/node_modules is missing (scripts/install-deps.sh)"

preload=()
case "${TARVO_SANITIZE:-}" in
  "") ;;
  *thread*) skip "ThreadSanitizer cannot be preloaded into node" ;;
  *)
    # An instrumented libtarvo needs the sanitizer runtimes loaded before anything else; node
    # itself is not instrumented, so its own allocations are not checked and leaks are not
    # reported (node keeps memory until exit by design).
    libs=()
    [[ $TARVO_SANITIZE == *address* ]] && libs+=("$(g++ -print-file-name=libasan.so)")
    [[ $TARVO_SANITIZE == *undefined* ]] && libs+=("$(g++ -print-file-name=libubsan.so)")
    preload=(env "LD_PRELOAD=${libs[*]}" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:handle_segv=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    ;;
esac

exec "${preload[@]}" node --test --test-concurrency=2 test/library.test.mjs test/yoga.test.mjs
