#!/usr/bin/env bash
# Downloads over HTTP from a local file server on 127.0.0.1, the relay beside
# curl in the same run, every output in the same folder (one filesystem):
#   1. one package of SIZE_MB: `update.everything` in a process of its own
#      (a fresh repository each time: fetch, SHA-256, flush, commit) beside
#      `curl -o` of the same file, and beside `curl -o` followed by `sync` of
#      that file (the same bytes, flushed to disk as the relay must);
#   2. AGENTS such processes at once (each its own repository, a package of
#      CONCURRENT_MB) beside as many `curl -o` (and `curl -o` + `sync`) at once;
#      every agent must succeed.
# Each case runs ROUNDS blocks of one run of each kind, the order rotating
# from block to block, after one run of each that is not counted; the summary
# gives medians over the blocks: wall time and the ratio to `curl -o` (the
# goal), then what does not depend on the machine's load: processor time
# (user + system) and the read and write calls with the bytes they moved
# (from /proc/<pid>/io: files and pipes, not sockets); with strace installed,
# also the system calls of one run of each kind of the first case.
# Usage: bench/relay_network/run.sh [SIZE_MB=100] [ROUNDS=5] [AGENTS=50] [CONCURRENT_MB=10]
# With SCHEME=https the server speaks TLS with a certificate of a CA made for
# the run, which the relay (NIMRELAY_CA_FILE) and curl (--cacert) trust.
# AGENTS=0 leaves out the case of many at once.
# Needs a build in $BUILD (default build/: update.so, libnimrelay.so,
# relay-publish), python3, lua5.2 and curl. Outputs go below $TMPDIR (/tmp).
# With COMPARE_BUILD set to another build (its lib/ folder is enough), the
# relay of that build runs too, in the same blocks: before and after a change.
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mb=${1:-100}
rounds=${2:-5}
agents=${3:-50}
concurrent_mb=${4:-10}
build=${BUILD:-build}
measure="bench/relay_network/measure.py"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/relay_net_bench.XXXXXX")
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
mkdir -p "$work/trust" "$work/www" "$work/out"
"$build/bin/relay-publish" --genkey "$work/publisher.key" "$work/trust/publisher.pem" > /dev/null
make_source "$work/www/single" "$size_mb"
make_source "$work/www/many" "$concurrent_mb"
export NIMRELAY_TRUST_DIR="$work/trust"

scheme=${SCHEME:-http}
tls=()
curl_tls=""
if [ "$scheme" = https ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
    -out "$work/ca.pem" -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
    -out "$work/server.csr" -subj /CN=server 2> /dev/null
  echo "subjectAltName=IP:127.0.0.1" > "$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/server.ext" -out "$work/server.pem" 2> /dev/null
  tls=(--cert "$work/server.pem" --key "$work/server.key")
  curl_tls="--cacert $work/ca.pem"
  export NIMRELAY_CA_FILE="$work/ca.pem"
fi

"$python" platform/nimrelay/tests/http_test_server.py --root "$work/www" --log /dev/null \
  --lifetime 3600 "${tls[@]}" > "$work/port" &
server_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '{print $2}' "$work/port")
base="$scheme://127.0.0.1:$port"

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

out="$work/out"
kinds=(relay curl curl_sync)
compare=${COMPARE_BUILD:-}
[ -z "$compare" ] || kinds+=(compared)
# The shell command of one copy of a kind ({} is the copy's number).
command_of() {
  local kind=$1 url=$2
  case $kind in
    relay) echo "exec lua5.2 $agent $build/lib $out/repo.{} $url" ;;
    compared) echo "exec lua5.2 $agent $compare/lib $out/repo.{} $url" ;;
    curl) echo "exec curl -s -f $curl_tls -o $out/file.{} $url/packages/big_merged.zip" ;;
    curl_sync) echo "curl -s -f $curl_tls -o $out/file.{} $url/packages/big_merged.zip && exec sync $out/file.{}" ;;
  esac
}

# Runs every kind ROUNDS times, COUNT copies at once; results in $work/<name>.<kind>.
run_case() {
  local name=$1 count=$2 url=$3 round kind i line
  for kind in "${kinds[@]}"; do
    "$python" "$measure" "$count" "$(command_of "$kind" "$url")" > /dev/null
    rm -rf "${out:?}"/*
    : > "$work/$name.$kind"
  done
  for round in $(seq "$rounds"); do
    for i in "${!kinds[@]}"; do
      kind=${kinds[$(((round + i) % ${#kinds[@]}))]}
      line=$("$python" "$measure" "$count" "$(command_of "$kind" "$url")")
      rm -rf "${out:?}"/*
      echo "$line" >> "$work/$name.$kind"
      if [ "$(echo "$line" | awk '{print $3}')" != 0 ]; then
        echo "$name, round $round: $(echo "$line" | awk '{print $3}') of $count $kind runs failed" >&2
        exit 1
      fi
    done
  done
}

# Median of column N of a results file.
median() {
  awk -v n="$2" '{print $n}' "$1" | sort -g |
    awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'
}

summarise() {
  local name=$1 title=$2 kind
  local relay curl flushed ratio verdict
  relay=$(median "$work/$name.relay" 1); curl=$(median "$work/$name.curl" 1)
  flushed=$(median "$work/$name.curl_sync" 1)
  ratio=$(echo "$relay / $curl" | bc -l)
  verdict=$(echo "$ratio <= 1.1" | bc -l | sed 's/1/met/; s/0/not met/')
  printf '%s: relay %.3f s, curl -o %.3f s, ratio %.2f (goal <= 1.10: %s); curl -o + sync %.3f s, ratio %.2f\n' \
    "$title" "$relay" "$curl" "$ratio" "$verdict" "$flushed" "$(echo "$relay / $flushed" | bc -l)"
  if [ -n "$compare" ]; then
    local compared
    compared=$(median "$work/$name.compared" 1)
    printf '  relay of %s: %.3f s, ratio to curl -o %.2f\n' "$compare" "$compared" "$(echo "$compared / $curl" | bc -l)"
  fi
  for kind in "${kinds[@]}"; do
    printf '  %-9s CPU %.3f s; read calls %.0f (%.1f MB), write calls %.0f (%.1f MB)\n' "$kind" \
      "$(median "$work/$name.$kind" 2)" "$(median "$work/$name.$kind" 6)" \
      "$(echo "$(median "$work/$name.$kind" 4) / 1000000" | bc -l)" "$(median "$work/$name.$kind" 7)" \
      "$(echo "$(median "$work/$name.$kind" 5) / 1000000" | bc -l)"
  done
}

# System calls of one run of each kind, by strace: the total and the most
# frequent ones.
count_calls() {
  local url=$1 kind command
  command -v strace > /dev/null || return 0
  echo "system calls of one run each (strace -f -c):"
  for kind in "${kinds[@]}"; do
    command=$(command_of "$kind" "$url")
    strace -f -c -o "$work/strace.$kind" /bin/sh -c "${command//\{\}/0}" > /dev/null
    rm -rf "${out:?}"/*
    awk -v kind="$kind" '
      $NF == "total" { total = $4 }
      $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4 }
      END {
        line = sprintf("  %-9s %d in all;", kind, total)
        n = 0
        for (c in calls) order[++n] = c
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
          if (calls[order[j]] + 0 > calls[order[i]] + 0) { t = order[i]; order[i] = order[j]; order[j] = t }
        for (i = 1; i <= n && i <= 5; i++) line = line sprintf(" %s %d", order[i], calls[order[i]])
        if ("fsync" in calls) line = line sprintf(", fsync %d", calls["fsync"])
        print line
      }' "$work/strace.$kind"
  done
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); outputs on $(stat -f -c %T "$out") in $work"
echo "$size_mb MB, one process of each kind at a time, $rounds blocks"
run_case single 1 "$base/single"
if [ "$agents" -gt 0 ]; then
  echo "$agents processes of each kind at once, $concurrent_mb MB each, $rounds blocks"
  run_case many "$agents" "$base/many"
fi
count_calls "$base/single"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians over the blocks ($scheme):"
summarise single "one $size_mb MB package"
if [ "$agents" -gt 0 ]; then
  summarise many "$agents at once, $concurrent_mb MB each"
fi
