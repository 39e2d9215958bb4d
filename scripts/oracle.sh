#!/usr/bin/env bash
# Asks the reference implementations again and rewrites every recording of
# their answers, then shows what changed:
#   tests/oracle/recorded/                  graphql-core and graphql-js answers
#                                           the tests replay (tests/oracle/recorded.h)
#   tests/gql/toolkit/parser/oracle/cases.json
#                                           graphql-js parse verdicts
# Needs python3 with graphql-core and node with bench/node_modules/graphql
# (scripts/install-deps.sh --oracle). Fails when a reference is missing or when
# a test disagrees with a reference's new answer.
#
#   scripts/oracle.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-test}
jobs=$(nproc)

# The test programs that ask a reference.
PROGRAMS=(test_gql_introspection test_gql_printer test_introspect_access)

python3 -c "import graphql" 2>/dev/null || {
  echo "oracle: python3 cannot import graphql (graphql-core): scripts/install-deps.sh --oracle" >&2
  exit 1
}
node -e "require.resolve('graphql', {paths: ['bench']})" 2>/dev/null || {
  echo "oracle: graphql-js is not installed in bench/node_modules: scripts/install-deps.sh --oracle" >&2
  exit 1
}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_BENCH=OFF \
  -DTARVO_WERROR=ON
cmake --build "$dir" -j "$jobs" --target "${PROGRAMS[@]}" tarvo

# Every recording is made anew, so answers no test asks for any more disappear.
rm -rf tests/oracle/recorded
status=0
for p in "${PROGRAMS[@]}"; do
  bin=$(find "$dir/tests" -type f -name "$p" -perm -u+x | head -n 1)
  echo "--- $p"
  (cd "$(dirname "$bin")" && TARVO_ORACLE=record "./$p" --gtest_brief=1) || status=1
done
echo "--- graphql-js parse verdicts (tests/gql/toolkit/parser/oracle/cases.json)"
node tests/gql/toolkit/parser/oracle/gen_cases.mjs || status=1
# The printer's command-line test reads the recordings just written.
ctest --test-dir "$dir" -R '^gql_printer_cli$' --output-on-failure || status=1

paths=(tests/oracle/recorded tests/gql/toolkit/parser/oracle/cases.json)
git add -N tests/oracle/recorded
echo
if git diff --quiet -- "${paths[@]}"; then
  echo "oracle: the references answer as recorded"
else
  echo "oracle: the references' answers changed:"
  git --no-pager diff --stat -- "${paths[@]}"
  git --no-pager diff -- "${paths[@]}" | head -n 400 || true
  echo "(the first 400 lines of the diff; \`git diff -- ${paths[*]}\` shows all of it)"
fi
[ "$status" = 0 ] || echo "oracle: some tests disagree with the references (see above)" >&2
exit "$status"
