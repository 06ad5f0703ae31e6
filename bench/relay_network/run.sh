#!/usr/bin/env bash
# Downloads over HTTP from a local file server on 127.0.0.1, the relay beside
# curl in the same run:
#   1. one package of SIZE_MB: `update.everything` (a fresh repository each
#      time: fetch, SHA-256, flush, commit) against `curl -o`, in alternating
#      blocks of ROUNDS runs each; medians;
#   2. AGENTS processes running the update module at once (each its own
#      repository, a package of CONCURRENT_MB) against as many `curl -o` at
#      once; every agent must succeed; median wall time of ROUNDS rounds.
# Usage: bench/relay_network/run.sh [SIZE_MB=100] [ROUNDS=5] [AGENTS=50] [CONCURRENT_MB=10]
# Needs a build in build/ (update.so, libnimrelay.so, relay-publish).
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mb=${1:-100}
rounds=${2:-5}
agents=${3:-50}
concurrent_mb=${4:-10}
build=${BUILD:-build}

work=$(mktemp -d /tmp/relay_net_bench.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A signed source with one product of one package, published with a fresh key.
make_source() {
  local folder=$1 mb=$2
  mkdir -p "$folder/packages"
  head -c "$((mb * 1000000))" /dev/urandom > "$folder/packages/big_merged.zip"
  printf 'product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0 packages/big_merged.zip\n' \
    > "$folder/catalogue.txt"
  "$build/bin/relay-publish" --key "$work/publisher.key" "$folder" > /dev/null
}
mkdir -p "$work/trust" "$work/www"
"$build/bin/relay-publish" --genkey "$work/publisher.key" "$work/trust/publisher.pem" > /dev/null
make_source "$work/www/single" "$size_mb"
make_source "$work/www/many" "$concurrent_mb"
export NIMRELAY_TRUST_DIR="$work/trust"

/usr/bin/python3 platform/nimrelay/tests/http_test_server.py --root "$work/www" --log /dev/null \
  --lifetime 3600 > "$work/port" &
server_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '{print $2}' "$work/port")
base="http://127.0.0.1:$port"

agent="$work/agent.lua"
cat > "$agent" <<'EOF'
package.cpath = arg[1] .. "/?.so;" .. package.cpath
local update = require "update"
local result, code, message = update.everything(arg[2], "c1t100", arg[3], {zu = true})
if not result then
  io.stderr:write(message, "\n")
  os.exit(1)
end
EOF

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

run_relay() {
  local repo=$work/repo.$1
  rm -rf "$repo"
  lua5.2 "$agent" "$build/lib" "$repo" "$2"
  rm -rf "$repo"
}
run_curl() {
  curl -s -f -o "$work/curl.$1" "$2"
  rm -f "$work/curl.$1"
}

echo "single package: $size_mb MB, $rounds rounds of each, alternating blocks"
: > "$work/single_relay"; : > "$work/single_curl"
for round in $(seq "$rounds"); do
  start=$(now); run_curl 0 "$base/single/packages/big_merged.zip"; end=$(now)
  echo "$end - $start" | bc >> "$work/single_curl"
  start=$(now); run_relay 0 "$base/single"; end=$(now)
  echo "$end - $start" | bc >> "$work/single_relay"
done
relay=$(median < "$work/single_relay"); floor=$(median < "$work/single_curl")
printf 'relay %.3f s, curl -o %.3f s, ratio %.2f\n' "$relay" "$floor" "$(echo "$relay / $floor" | bc -l)"

echo "$agents concurrent: $concurrent_mb MB each, $rounds rounds of each"
: > "$work/many_relay"; : > "$work/many_curl"
for round in $(seq "$rounds"); do
  start=$(now)
  pids=()
  for i in $(seq "$agents"); do run_curl "$i" "$base/many/packages/big_merged.zip" & pids+=($!); done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  end=$(now); echo "$end - $start" | bc >> "$work/many_curl"
  [ "$failed" -eq 0 ] || { echo "round $round: $failed of $agents curl runs failed"; exit 1; }

  start=$(now)
  pids=()
  for i in $(seq "$agents"); do run_relay "$i" "$base/many" & pids+=($!); done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  end=$(now); echo "$end - $start" | bc >> "$work/many_relay"
  [ "$failed" -eq 0 ] || { echo "round $round: $failed of $agents agents failed"; exit 1; }
done
relay=$(median < "$work/many_relay"); floor=$(median < "$work/many_curl")
printf 'all %d agents succeeded in every round: relay %.3f s, curl -o %.3f s, ratio %.2f\n' \
  "$agents" "$relay" "$floor" "$(echo "$relay / $floor" | bc -l)"
