# Sourced by the scripts that run the whole system on this machine (the demo,
# bench/e2e): a scratch folder, programs started in the background that are
# stopped on exit, and their ready lines.
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-${0##*/}.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME CMD...: runs CMD in the background and waits (at most 60 s) for
# its ready line, {"listen": ...}; leaves the line in $ready and the process
# id in $pid.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    if grep -q '"listen"' "$work/$name.out" 2>/dev/null; then
      ready=$(grep -m1 '"listen"' "$work/$name.out")
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# field JSON NAME: one member of a JSON object.
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
