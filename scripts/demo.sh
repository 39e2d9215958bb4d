#!/usr/bin/env bash
# The demo. Part one runs the whole system (scripts/demo-system.sh); part two shows
# what the agent's components do, driven through the tarvo program offline.
set -euo pipefail
cd "$(dirname "$0")/.."
tarvo=${1:-build/tools/tarvo/tarvo}
schema=examples/demo/shop-schema.graphql
demo=examples/demo
export LOG_LEVEL=error

step() { printf '\n== %s\n' "$*"; }

printf '# Part one: the whole system on this machine\n'
bash scripts/demo-system.sh "$tarvo"
printf '\n# Part two: the pieces of the agent, one command each, offline\n'

step "tarvo version"
"$tarvo" version

step "configuration as loaded from defaults and the environment"
"$tarvo" config

step "a client's query ($demo/query.graphql), compact as the agent forwards it"
"$tarvo" compact "$demo/query.graphql"

step "the same query normalised against the shop schema (fragments inlined)"
"$tarvo" normalize --schema "$schema" "$demo/query.graphql"

step "its shape (arguments, strings and comments removed)"
"$tarvo" shape "$demo/query.graphql"

step "filtered by the customer role ($demo/customer.access)"
"$tarvo" filter --schema "$schema" --access "$demo/customer.access" "$demo/query.graphql"
echo

step "personal data masked in a response ($demo/response.json)"
"$tarvo" mask --pii SSN,CreditCard - < "$demo/response.json"

step "the schema hash, and the introspection answer the customer role would see (types only)"
"$tarvo" schema-hash "$schema"
"$tarvo" introspect --access "$demo/customer.access" "$schema" |
  python3 -c 'import json,sys; print(sorted(t["name"] for t in json.load(sys.stdin)["data"]["__schema"]["types"] if not t["name"].startswith("__")))'

# The agent on the example shop policy (examples/agent/README.md): `tarvo check`
# runs the whole request flow offline, as a host drives it, and prints one
# long JSON object; show() keeps the lines worth reading.
agent=examples/agent
customer=$(tr -d '\n' < "$agent/customer.jwt")
admin=$(tr -d '\n' < "$agent/admin.jwt")
check() {
  "$tarvo" check --schema "$agent/schema.graphql" --config "$agent/config.json" \
    --header 'X-Trace-Id: 5d2c8f4e-demo' "$@"
}
# show [PATH...]: the decision, the errors, the forwarded query, the agent's
# response extension, the introspected Query fields, and the value at each
# dotted PATH of the response.
show() {
  python3 -c '
import json, sys
d = json.load(sys.stdin)
def short(s, n=110):
    return s if len(s) <= n else s[:n - 3] + "..."
print("outcome:", d["outcome"], "  status:", d["record"].get("status"))
for e in d["errors"]:
    at = " at " + ".".join(str(p) for p in e["path"]) if e.get("path") else ""
    print("error:  ", e["message"] + at)
req = d["request"]
if d["outcome"] == "forward" and isinstance(req, dict):
    print("forwarded:", short(req.get("query") or ""))
resp = d["response"]
if not isinstance(resp, dict):
    sys.exit(0)
ext = (resp.get("extensions") or {}).get("tarvo")
if ext:
    rl = ext.pop("rate_limiter", None)
    print("extension:", short(json.dumps(ext, sort_keys=True), 200))
    if rl:
        left = ["%s %s left" % (c["path"], c["CallsLeft"]) for c in rl.get("calls", [])]
        print("rate limits:", ", ".join(left))
schema = ((resp.get("data") or {}).get("__schema")) if d["outcome"] == "introspection" else None
if schema:
    types = {t["name"]: t for t in schema["types"]}
    print("types:", len(types))
    for name in ("Query", "Mutation", "User"):
        fields = (types.get(name) or {}).get("fields") or []
        print("%-9s %s" % (name + ":", " ".join(f["name"] for f in fields)))
for path in sys.argv[1:]:
    v = resp
    for p in path.split("."):
        v = v[int(p)] if isinstance(v, list) else v.get(p)
    print("%s = %s" % (path, json.dumps(v)))
' "$@"
}

step "the agent: a customer's dashboard query (passed.graphql) with the server's answer"
echo "(the SSN in an order note and the card number come back masked; the extension reports a deprecated field)"
check --token "$customer" --response "$agent/responses/response.json" "$agent/queries/passed.graphql" |
  show data.me.orders.0.note data.me.orders.0.payment.cardNumber

step "the agent: a customer asks for a field the role may not read (stripped.graphql)"
check --token "$customer" --response "$agent/responses/stripped.json" "$agent/queries/stripped.graphql" |
  show data.me

step "the agent: a customer nests one level deeper than allowed (deep.graphql)"
check --token "$customer" "$agent/queries/deep.graphql" | show

step "the agent: the same answer to the back office (admin profile masks card numbers only)"
check --token "$admin" --response "$agent/responses/response.json" "$agent/queries/passed.graphql" |
  show data.me.orders.0.note data.me.orders.0.payment.cardNumber

step "the agent: introspection as a visitor without a token (blocked)"
check "$agent/queries/introspection.graphql" | show

step "the agent: introspection as a customer (partial: only the role's fields)"
check --token "$customer" "$agent/queries/introspection.graphql" | show

step "the agent: introspection as the back office (full schema)"
check --token "$admin" "$agent/queries/introspection.graphql" | show
