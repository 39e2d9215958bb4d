#!/usr/bin/env bash
# The demo: what the agent's tools show today.
set -euo pipefail
tarvo=${1:-build/tools/tarvo/tarvo}
echo "== tarvo version"
"$tarvo" version
echo
echo "== configuration as loaded from defaults and the environment"
"$tarvo" config
