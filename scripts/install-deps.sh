#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and fuzzers need.
# Idempotent: nothing is fetched when everything is already present.
#
#   scripts/install-deps.sh            what `make test` and `make demo` need
#   scripts/install-deps.sh --oracle   also the reference implementations the
#                                      oracle recordings and the benchmarks' peer
#                                      figures come from: graphql-core (Python)
#                                      and graphql-js 16 (bench/node_modules)
#
# Node.js and npm come with the machine image (Debian's nodejs conflicts with
# it), so they are only checked for. With CI=true anything missing is an
# error; elsewhere a missing reference is a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
oracle=0
[ "${1:-}" = "--oracle" ] && oracle=1

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang-14 libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev
  libboost1.81-dev libcurl4-openssl-dev libcpp-httplib-dev
  libre2-dev libssl-dev uuid-dev zlib1g-dev
  libthrift-dev thrift-compiler libsnappy-dev libdeflate-dev
)

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

updated=0
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  updated=1
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

problem() {
  if [ "${CI:-}" = true ]; then
    echo "error: $1" >&2
    exit 1
  fi
  echo "warning: $1" >&2
}

# Installs the pinned modules of one npm package folder with `npm ci`, unless the
# installed tree already came from the same lock file.
npm_ci() {
  local dir=$1 what=$2
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    problem "node and npm are not installed; $what"
  elif [ ! -f "$dir/node_modules/.package-lock.json" ] ||
    ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.src" 2>/dev/null; then
    (cd "$dir" && npm ci --no-audit --no-fund --silent &&
      cp package-lock.json node_modules/.package-lock.json.src) ||
      problem "npm ci in $dir failed; $what"
  fi
}

# The websocket tests run against an independent server and client of the
# graphql-ws protocol (pinned in tests/node/package-lock.json).
npm_ci tests/node "the websocket peer tests cannot run"
# The example shop's GraphQL server (graphql-yoga), which the Node binding's
# tests and the proxy run against.
npm_ci examples/shop-server "the example shop server cannot run"
# The Node binding (koffi, pinned in bindings/node/package-lock.json).
npm_ci bindings/node "the Node binding cannot load libtarvo"

[ "$oracle" = 1 ] || exit 0

# graphql-core is the independent oracle for the GraphQL toolkit's tests.
if ! python3 -c "import graphql" 2>/dev/null; then
  [ "$updated" = 1 ] || $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends python3-graphql-core ||
    problem "graphql-core is not available; \`make oracle\` cannot ask it"
fi

# graphql-js 16 (pinned in bench/package-lock.json) is the peer for benchmarks
# and a second oracle for the printer and parser tests.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  problem "node and npm are not installed; graphql-js cannot be asked"
elif [ ! -d bench/node_modules/graphql ]; then
  (cd bench && npm ci --no-audit --no-fund --silent) ||
    problem "npm ci in bench/ failed; graphql-js cannot be asked"
fi

# wrk drives the end-to-end benchmarks (bench/e2e).
if ! command -v wrk >/dev/null; then
  [ "$updated" = 1 ] || $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends wrk ||
    problem "wrk is not available; bench/e2e cannot run"
fi
