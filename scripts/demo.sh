#!/usr/bin/env bash
# The demo: what the agent's components do today, driven through the tarvo program.
set -euo pipefail
cd "$(dirname "$0")/.."
tarvo=${1:-build/tools/tarvo/tarvo}
schema=../shared/fixtures/graphql/shop-schema.graphql
demo=examples/demo
export LOG_LEVEL=error

step() { printf '\n== %s\n' "$*"; }

step "tarvo version"
"$tarvo" version

step "configuration as loaded from defaults and the environment"
"$tarvo" config

step "a client's query ($demo/query.graphql), compact as the agent forwards it"
"$tarvo" compact "$demo/query.graphql"

step "the same query normalised against the shop schema (fragments inlined)"
"$tarvo" normalize --schema "$schema" "$demo/query.graphql"

step "its shape (arguments, strings and comments removed)"
"$tarvo" shape - < "$demo/query.graphql"

step "filtered by the customer role ($demo/customer.access)"
"$tarvo" filter --schema "$schema" --access "$demo/customer.access" "$demo/query.graphql"
echo

step "personal data masked in a response ($demo/response.json)"
"$tarvo" mask --pii SSN,CreditCard - < "$demo/response.json"

step "the schema hash, and the introspection answer the customer role would see (types only)"
"$tarvo" schema-hash "$schema"
"$tarvo" introspect --access "$demo/customer.access" "$schema" |
  python3 -c 'import json,sys; print(sorted(t["name"] for t in json.load(sys.stdin)["data"]["__schema"]["types"] if not t["name"].startswith("__")))'
