#!/usr/bin/env bash
# The whole system on this machine: a control plane (`tarvo devplane`) serving
# the example shop policy, the example shop's GraphQL server, and `tarvo proxy`
# in front of it. Scripted requests go through the proxy with curl; at the end
# the uploaded query-data rows are read back with DuckDB. Everything started
# here listens on 127.0.0.1 and is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
tarvo=$(realpath "${1:-build/tools/tarvo/tarvo}")
agent=examples/agent
. scripts/background.sh

step() { printf '\n== %s\n' "$*"; }
say() { printf '%s\n' "$*" | fold -s -w 100; }

# gql [curl args...] --data BODY: one POST through the proxy, the answer
# shortened; SHOW="a.b c.0.d" prints those paths of the data.
gql() {
  echo $(($(cat "$work/n" 2>/dev/null || echo 0) + 1)) >"$work/n"
  curl -sS "http://$proxy/query" -H 'Content-Type: application/json' \
    -H "X-Trace-Id: demo-$(cat "$work/n")" "$@" -w '\n' |
    python3 -c '
import json, sys
text = sys.stdin.read()
try:
    d = json.loads(text)
except ValueError:
    print(text[:300]); sys.exit(0)
ext = (d.get("extensions") or {}).pop("tarvo", None)
for e in d.get("errors") or []:
    at = " at " + ".".join(str(p) for p in e["path"]) if e.get("path") else ""
    print("  error:", e["message"] + at)
show = sys.argv[1].split()
if "data" in d and not show:
    s = json.dumps(d["data"])
    print("  data: ", s if len(s) <= 300 else s[:297] + "...")
for path in show:
    v = d["data"]
    for p in path.split("."):
        v = v[int(p)] if isinstance(v, list) else v.get(p)
    print("  data.%s = %s" % (path, json.dumps(v)))
if ext:
    print("  agent:", "status", ext.get("status"), " trace", ext.get("trace_id"))
' "${SHOW:-}"
}
body() {  # body FILE [OPERATION] [VARIABLES-FILE]
  python3 -c '
import json, sys
d = {"query": open(sys.argv[1]).read()}
if len(sys.argv) > 2: d["operationName"] = sys.argv[2]
if len(sys.argv) > 3: d["variables"] = json.load(open(sys.argv[3]))
print(json.dumps(d))' "$@"
}
customer="Authorization: Bearer $(tr -d '\n' < $agent/customer.jwt)"
admin="Authorization: Bearer $(tr -d '\n' < $agent/admin.jwt)"

step "1. a control plane on this machine, serving the example shop policy ($agent/config.json)"
cp $agent/config.json "$work/policy.json"
start devplane "$tarvo" devplane --listen 127.0.0.1:0 --policy "$work/policy.json" \
  --data "$work/data" --secret demo-secret
plane=$ready
echo "$plane"
token=$("$tarvo" devplane token --secret demo-secret --service-id 7 --org-id 3 --name acme/shop)
say "The proxy proves who it is with a service token the control plane signed."

step "2. the shop's own GraphQL server (graphql-yoga, examples/shop-server): it knows nothing of Tarvo"
start shop node examples/shop-server/server.mjs --port 0
shop=$(field "$ready" listen)
echo "GraphQL at http://$shop/graphql"

step "3. tarvo proxy in front of it; the schema comes from the server itself (introspection)"
TARVO_SERVICE_URL=$(field "$plane" agent) TARVO_STORAGE_URL=$(field "$plane" storage) \
  TARVO_SERVICE_TOKEN=$token TARVO_QUERYDATABATCH_MAX_TIME=500ms LOG_LEVEL=error \
  start proxy "$tarvo" proxy --listen 127.0.0.1:0 --egress "http://$shop/graphql"
proxy=$(field "$ready" listen)
echo "clients now call http://$proxy/query"

step "4. a customer's dashboard (queries/passed.graphql): passed, personal data masked in the answer"
SHOW="me.name me.orders.0.note me.orders.0.payment.cardNumber" \
  gql -H "$customer" --data "$(body $agent/queries/passed.graphql CustomerDashboard)"

step "5. the customer asks for a social security number (queries/stripped.graphql)"
say "The field is removed before the server sees the query; it comes back null with an error."
gql -H "$customer" --data "$(body $agent/queries/stripped.graphql CustomerProfile)"

step "6. variables travel with the request (queries/mutation.graphql + mutation.variables.json)"
gql -H "$customer" --data "$(body $agent/queries/mutation.graphql PlaceOrder $agent/queries/mutation.variables.json)"

step "7. nesting one level deeper than the customer may (queries/deep.graphql): blocked by the proxy"
gql -H "$customer" --data "$(body $agent/queries/deep.graphql ReviewersOfMyPurchases)"

step "8. introspection is answered by the agent, filtered by role"
for who in customer admin; do
  hdr=$customer
  [ $who = admin ] && hdr=$admin
  printf '%-9s Query fields: ' "$who"
  curl -sS "http://$proxy/query" -H 'Content-Type: application/json' -H "$hdr" \
    --data "$(body $agent/queries/introspection.graphql IntrospectionQuery)" |
    python3 -c 'import json,sys; t={x["name"]:x for x in json.load(sys.stdin)["data"]["__schema"]["types"]}; print(" ".join(f["name"] for f in t["Query"]["fields"]))'
done
echo "visitor:"
gql --data "$(body $agent/queries/introspection.graphql)"

step "9. a visitor browsing too fast: listings are limited in calls a minute and credits an hour"
for i in $(seq 21); do
  out=$(gql --data "$(body $agent/queries/catalog.graphql)")
  if grep -q error <<<"$out"; then
    echo "call $i:"
    echo "$out"
    break
  fi
done

step "10. the policy changes while everything runs: the customer's depth limit goes from 6 to 3"
python3 - "$work/policy.json" <<'EOF'
import json, sys
p = json.load(open(sys.argv[1]))
for prof in p["security"]["profiles"]:
    if prof["name"] == "customer":
        prof["maxDepth"] = 3
json.dump(p, open(sys.argv[1] + ".new", "w"), indent=2)
EOF
mv "$work/policy.json.new" "$work/policy.json"
say "The control plane sees the edit and pushes the new version; the next dashboard request is blocked:"
for _ in $(seq 100); do
  out=$(gql -H "$customer" --data "$(body $agent/queries/passed.graphql CustomerDashboard)")
  if grep -q "max depth 3" <<<"$out"; then break; fi
  sleep 0.1
done
echo "$out"

step "11. every request ended as one row of a gzip-compressed Parquet file, uploaded to the control plane"
say "Stopping the proxy lets it finish and report; then the rows are read back with DuckDB."
kill -TERM "${pids[2]}"
wait "${pids[2]}" || true
files=$(find "$work/data" -name '*.parquet.gz' | sort)
echo "$(echo "$files" | grep -c .) files in the devplane's data folder"
for f in $files; do node tests/node/read_parquet.mjs "$f" --gunzip; done | python3 -c '
import json, sys
rows = [r["row"] for line in sys.stdin for r in json.loads(line)["duckdb"]["rows"]]
rows.sort(key=lambda r: int(r["trace_id"].split("-")[1]) if r["trace_id"].startswith("demo-") else 0)
print("%-9s %-22s %-8s %-9s %s" % ("trace", "operation", "status", "profile", "errors"))
for r in rows:
    if not r["trace_id"].startswith("demo-"):
        continue
    errs = r.get("errors") or []
    if isinstance(errs, str):
        errs = [errs]
    print("%-9s %-22s %-8s %-9s %s" % (r["trace_id"], (r.get("operation_name") or "-")[:22],
          r.get("status"), r.get("profile") or "-", len(errs)))
print(len(rows), "rows in all (the introspection calls of step 8 carry trace ids of their own)")
'
step "12. everything started here is stopped"
