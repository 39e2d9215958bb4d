#!/usr/bin/env bash
# End to end, in one run on this machine, with wrk against the example shop
# server (examples/shop-server) and the example queries:
#   direct   the server itself
#   policy   through `tarvo proxy` with the example policy (examples/agent/config.json)
#   empty    through `tarvo proxy` with an empty policy
#   polled   as policy, with the serving thread polling 200 us for events
#            before it sleeps (--busy-poll): the wake-ups it saves, for CPU
#   hop      through `tarvo proxy` without the agent: its pass-through path to
#            the same server, which shows what the HTTP hop alone costs
# Each is measured at a moderate load (one connection, one request at a time)
# and at saturation (CONNS connections). The proxy runs with one serving
# thread; its CPU time during the saturation run gives requests per second
# per core.
#
# With SOAK=N, the proxy with the example policy then serves at least N more
# requests at saturation, and its resident size is printed after every 15 s:
# a flat figure means nothing piles up.
#
#   bench/e2e/run.sh [TARVO_BINARY]      DURATION=10s CONNS=32 SOAK=1000000
set -euo pipefail
cd "$(dirname "$0")/../.."
tarvo=$(realpath "${1:-build/tools/tarvo/tarvo}")
duration=${DURATION:-10s}
conns=${CONNS:-32}
agent=examples/agent
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh --oracle)" >&2; exit 1; }
. scripts/background.sh

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, in clock ticks

# The query set: the back office's dashboard, profile and order (every field
# and its answer processed, masking included; the back office has no rate
# limits, so every request is forwarded).
python3 - "$agent" >"$work/bodies" <<'EOF'
import json, sys
a = sys.argv[1]
q = lambda n: open(f"{a}/queries/{n}.graphql").read()
print(json.dumps({"query": q("passed"), "operationName": "CustomerDashboard"}))
print(json.dumps({"query": q("stripped"), "operationName": "CustomerProfile"}))
print(json.dumps({"query": q("mutation"), "operationName": "PlaceOrder",
                  "variables": json.load(open(f"{a}/queries/mutation.variables.json"))}))
EOF
auth="Bearer $(tr -d '\n' <$agent/admin.jwt)"

start shop node examples/shop-server/server.mjs --port 0
shop=$(field "$ready" listen)

cp $agent/config.json "$work/policy.json"
echo '{}' >"$work/empty.json"
for which in policy empty polled; do
  policyFile="$work/policy.json"
  [ "$which" = empty ] && policyFile="$work/empty.json"
  poll=()
  [ "$which" = polled ] && poll=(--busy-poll 200us)
  start "devplane-$which" "$tarvo" devplane --listen 127.0.0.1:0 --policy "$policyFile" \
    --data "$work/data-$which" --secret bench-secret
  plane=$ready
  token=$("$tarvo" devplane token --secret bench-secret --service-id 7 --org-id 3 --name acme/shop)
  TARVO_SERVICE_URL=$(field "$plane" agent) TARVO_STORAGE_URL=$(field "$plane" storage) \
    TARVO_SERVICE_TOKEN=$token LOG_LEVEL=error \
    start "proxy-$which" "$tarvo" proxy --listen 127.0.0.1:0 --threads 1 "${poll[@]}" \
    --egress "http://$shop/graphql" --pass-through "http://$shop" --schema $agent/schema.graphql
  declare "url_$which=http://$(field "$ready" listen)/query"
  declare "pid_$which=$pid"
done
url_direct="http://$shop/graphql"
url_hop="${url_empty%/query}/graphql"
pid_hop=$pid_empty

sums() {  # sums BASE: the agent's and the upstream's seconds and counts so far
  curl -s "$1/metrics" | awk '
    $1 == "tarvo_proxy_agent_seconds_sum" {a = $2}
    $1 == "tarvo_proxy_agent_seconds_count" {an = $2}
    $1 == "tarvo_proxy_upstream_seconds_sum" {u = $2}
    $1 == "tarvo_proxy_upstream_seconds_count" {un = $2}
    END {printf "%.9f %d %.9f %d\n", a, an, u, un}'
}

run() {  # run TARGET CONNS: one wrk run, prints its RESULT line
  BODIES_FILE="$work/bodies" AUTH="$auth" wrk -t "$(($2 > 1 ? 2 : 1))" -c "$2" -d "${DURATION:-$duration}" \
    --latency -s bench/e2e/requests.lua "$1" | grep RESULT
}

# Warm up every path (connections, the agent's caches, the server's JIT).
for t in direct hop policy empty polled; do
  url="url_$t"
  DURATION=2s run "${!url}" 4 >/dev/null
done

printf '%-8s %-10s %10s %9s %9s %8s %12s %9s %11s\n' target load req/s p50_us p99_us errors proxy_rps/cpu agent_us upstream_us
for t in direct hop policy empty polled; do
  url="url_$t"
  pidvar="pid_$t"
  for load in moderate saturation; do
    c=1
    [ "$load" = saturation ] && c=$conns
    before=0
    [ "$t" != direct ] && before=$(cpu "${!pidvar}")
    sumsBefore=
    [ "$t" = policy ] || [ "$t" = empty ] || [ "$t" = polled ] && sumsBefore=$(sums "${!url%/query}")
    r=$(run "${!url}" "$c")
    rps=$(sed -E 's/.*rps=([0-9.]+).*/\1/' <<<"$r")
    per=-
    if [ "$t" != direct ]; then
      ticks=$(($(cpu "${!pidvar}") - before))
      secs=$(python3 -c "print(${duration%s})")
      per=$(python3 -c "t=$ticks/$(getconf CLK_TCK); print('%.0f' % ($rps*$secs/t) if t else '-')")
    fi
    agentUs=-
    upstreamUs=-
    if [ -n "$sumsBefore" ]; then
      # The means, over this run, of the agent's own part and of the exchange
      # with the server, from the proxy's metrics.
      read -r a0 an0 u0 un0 <<<"$sumsBefore"
      read -r a1 an1 u1 un1 <<<"$(sums "${!url%/query}")"
      agentUs=$(python3 -c "n=$an1-$an0; print('%.1f' % (($a1-$a0)/n*1e6) if n else '-')")
      upstreamUs=$(python3 -c "n=$un1-$un0; print('%.1f' % (($u1-$u0)/n*1e6) if n else '-')")
    fi
    printf '%-8s %-10s %10s %9s %9s %8s %12s %9s %11s\n' "$t" "$load" "$rps" \
      "$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$r")" "$(sed -E 's/.*p99_us=([0-9]+).*/\1/' <<<"$r")" \
      "$(sed -E 's/.*errors=([0-9]+) non2xx=([0-9]+).*/\1+\2/' <<<"$r")" "$per" "$agentUs" "$upstreamUs"
  done
done

rss() { awk '/^VmRSS:/{printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
if [ -n "${SOAK:-}" ]; then
  served=0
  echo "soak: the proxy with the example policy, resident MiB after each 15 s at saturation"
  echo "soak requests=0 rss_MiB=$(rss "$pid_policy")"
  while [ "$served" -lt "$SOAK" ]; do
    r=$(DURATION=15s run "$url_policy" "$conns")
    served=$((served + $(sed -E 's/.*requests=([0-9]+).*/\1/' <<<"$r")))
    echo "soak requests=$served rss_MiB=$(rss "$pid_policy") errors=$(sed -E 's/.*errors=([0-9]+) non2xx=([0-9]+).*/\1+\2/' <<<"$r")"
  done
fi
