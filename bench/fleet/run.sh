#!/usr/bin/env bash
# Fleet distribution figures on loopback, with Debian's nginx:
#   1. bytes over the wire for a release that changes 1 % of a SIZE_MB package,
#      built from a patch (buildpatch) beside a full download;
#   2. the time of that update with the patch beside the full download;
#   3. origin requests for AGENTS agents polling and downloading a small
#      package through one caching nginx, beside the same agents direct.
# usage: bench/fleet/run.sh [SIZE_MB=50] [AGENTS=1000]   (BUILD=build)
set -euo pipefail
SIZE_MB=${1:-50}
AGENTS=${2:-1000}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
WORK=$(mktemp -d /tmp/fleet_bench.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_conf() { # folder port body
  cat > "$1/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
daemon off; master_process off; worker_processes 1; pid $1/nginx.pid; error_log $1/error.log;
events { worker_connections 1024; }
http {
  log_format bytes '\$request_method \$uri \$status \$body_bytes_sent \$upstream_cache_status';
  access_log $1/access.log bytes;
  client_body_temp_path $1/b; proxy_temp_path $1/p; fastcgi_temp_path $1/f; uwsgi_temp_path $1/u; scgi_temp_path $1/s;
  proxy_cache_path $1/cache levels=1:2 keys_zone=relay:10m max_size=4g inactive=1d use_temp_path=off;
  server { listen 127.0.0.1:$2; $3 }
}
CONF
}
start_nginx() { # folder port body
  mkdir -p "$1"; nginx_conf "$@"
  /usr/sbin/nginx -p "$1" -c "$1/nginx.conf" -e "$1/error.log" & PIDS+=($!)
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$2) 2>/dev/null && return 0; sleep 0.1; done
  echo "nginx did not start" >&2; exit 1
}

KEY=$WORK/publisher.key; PUB=$WORK/trust/publisher.pem
mkdir -p "$WORK/trust"
"$BUILD/bin/relay-publish" --genkey "$KEY" "$PUB" >/dev/null
export NIMRELAY_TRUST_DIR=$WORK/trust LUA_CPATH="$BUILD/lib/?.so"

# Release 0, then release 1 with 1 % of the bytes changed in 100 places.
SRC=$WORK/origin/src; mkdir -p "$SRC/pkg"
python3 - "$SRC/pkg/big.zip" "$SIZE_MB" <<'PY'
import random, sys
random.seed(1)
open(sys.argv[1], "wb").write(random.randbytes(int(sys.argv[2]) << 20))
PY
printf 'product 1 100 -1 -1 -1 -1 1\ncomponent 3 4 1 -1 -1 -1 1 pkg/big.zip\n' > "$SRC/catalogue.txt"
"$BUILD/bin/relay-publish" --key "$KEY" --diffcount 1 "$SRC" >/dev/null
OPORT=$(port); start_nginx "$WORK/origin_nginx" "$OPORT" "location / { root $WORK/origin; }"
URL=http://127.0.0.1:$OPORT/src

fetch() { # repository buildpatch -> seconds
  lua5.2 - "$1" "$URL" "$2" <<'LUA'
local update = require "update"
local repo, url, patch = arg[1], arg[2], arg[3] == "1"
local clock = os.clock
local t = io.popen("date +%s.%N"):read("*l")
local r, code, message = update.everything(repo, "c1t100", url, {buildpatch = patch, zu = true})
local e = io.popen("date +%s.%N"):read("*l")
if not r then io.stderr:write(message, "\n") os.exit(1) end
print(string.format("%.3f", tonumber(e) - tonumber(t)))
LUA
}
fetch "$WORK/repo_patch" 1 >/dev/null
fetch "$WORK/repo_full" 0 >/dev/null
t0=$(date +%s.%N)
python3 - "$SRC/pkg/big.zip" <<'PY'
import random, sys
random.seed(2)
data = bytearray(open(sys.argv[1], "rb").read())
step = len(data) // 100
for i in range(100):
    data[i * step:i * step + step // 100] = random.randbytes(step // 100)
open(sys.argv[1], "wb").write(data)
PY
"$BUILD/bin/relay-publish" --key "$KEY" --diffcount 1 "$SRC" >/dev/null
t1=$(date +%s.%N)
mark=$(wc -l < "$WORK/origin_nginx/access.log")
tp=$(fetch "$WORK/repo_patch" 1)
patch_bytes=$(tail -n +$((mark + 1)) "$WORK/origin_nginx/access.log" | awk '{s += $4} END {print s}')
mark=$(wc -l < "$WORK/origin_nginx/access.log")
tf=$(fetch "$WORK/repo_full" 0)
full_bytes=$(tail -n +$((mark + 1)) "$WORK/origin_nginx/access.log" | awk '{s += $4} END {print s}')
echo "package ${SIZE_MB} MB, 1 % changed; publishing with the patch: $(echo "$t1 - $t0" | bc) s"
echo "update with patch: ${patch_bytes} bytes over the wire, ${tp} s"
echo "update full:       ${full_bytes} bytes over the wire, ${tf} s"
echo "ratio: $(echo "scale=4; $patch_bytes / $full_bytes" | bc)"

# Polling agents: a 1 MB package, each agent a fresh repository.
SMALL=$WORK/origin/small; mkdir -p "$SMALL/pkg"
head -c 1048576 /dev/urandom > "$SMALL/pkg/big.zip"
printf 'product 1 100 -1 -1 -1 -1 1\ncomponent 3 4 1 -1 -1 -1 1 pkg/big.zip\n' > "$SMALL/catalogue.txt"
"$BUILD/bin/relay-publish" --key "$KEY" "$SMALL" >/dev/null
CPORT=$(port)
start_nginx "$WORK/cache_nginx" "$CPORT" "proxy_cache relay; proxy_cache_revalidate on; proxy_cache_lock on; proxy_cache_use_stale updating;
  location ~ /catalogue\\.txt(\\.sig)?\$ { proxy_pass http://127.0.0.1:$OPORT; proxy_cache_valid 200 60s; }
  location / { proxy_pass http://127.0.0.1:$OPORT; proxy_cache_valid 200 1d; }"
agents() { # url -> origin requests
  local before; before=$(wc -l < "$WORK/origin_nginx/access.log")
  lua5.2 - "$1" "$WORK/agents" "$AGENTS" <<'LUA'
local update = require "update"
for i = 1, tonumber(arg[3]) do
  local repo = arg[2] .. "/" .. i
  local r, code, message = update.everything(repo, "c1t100", arg[1], {zu = true})
  if not r then io.stderr:write(message, "\n") os.exit(1) end
  os.execute("rm -rf " .. repo)
end
LUA
  echo $(( $(wc -l < "$WORK/origin_nginx/access.log") - before ))
}
direct=$(agents "http://127.0.0.1:$OPORT/small")
cached=$(agents "http://127.0.0.1:$CPORT/small")
echo "${AGENTS} agents, 1 MB package: origin requests direct ${direct}, behind the cache ${cached}"
tail -n "$cached" "$WORK/origin_nginx/access.log" | awk '{print "  origin: " $1, $2, $3}'
