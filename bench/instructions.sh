#!/usr/bin/env bash
# Instructions the program spends per request, counted by callgrind, on loopback only:
#
#   bash bench/instructions.sh [PROGRAM]
#
# Unlike req/s, the count hardly depends on what else the machine is doing, so two
# builds can be compared on a busy machine: run it once per build. Sets up a private
# MariaDB with the schema and a session row, starts PROGRAM (default: the Release build
# in build-bench/, built when missing) under `valgrind --tool=callgrind` with sessions in
# the table and the user cache on, warms each URL up, zeroes the counters, sends
# one-connection wrk load for SECONDS_PER_ROW seconds, and divides the instructions of the
# io threads (http::IoLane::Run and all it calls; the lane watchdog, which wakes every few
# milliseconds whatever the load, is left out) by the requests answered. Repeated runs
# agree to within about 2 %. Rows: the index page, a 4 KB file, a 50 KB file, a
# missing file, and the 4 KB file and the index page signed in.
# Environment: SECONDS_PER_ROW (4), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
seconds=${SECONDS_PER_ROW:-4}

bash scripts/setup.sh valgrind wrk
program=${1:-}
if [ -z "$program" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLNEST_TESTS=OFF \
    -DQUILLNEST_BENCH=ON >/dev/null
  cmake --build build-bench --target quillnest -j "${JOBS:-8}" >/dev/null
  program="$project/build-bench/quillnest"
fi
[[ $program = /* ]] || program="$project/$program"

source bench/harness.sh
harness_workspace instructions

db_port=$(free_port)
db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mariadb_start "$work/mariadb" 127.0.0.1 "$db_port"
pids+=("$MARIADB_PID")
mariadb_provision quillnest_bench quillnest_bench "$db_password"
mariadb_sql quillnest_bench -e "INSERT INTO \`user\` (id, role) VALUES ('benchuser', 'member')"
session_id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
mariadb_sql quillnest_bench -e "INSERT INTO \`session\` (digest, \`user\`, \`time\`)
  VALUES (SHA2('$session_id', 256), 'wiki:benchuser', $(date +%s%6N))"

app="$work/app"
port=$(free_port)
mkdir -p "$app/view" "$app/ui"
cp -r bench/fixtures/templates "$app/view/templates"
head -c 4096 < <(yes '.page { margin: 0 0 1.5rem; padding: 0.75rem 1rem; }') >"$app/ui/small.css" || true
head -c 51200 < <(yes 'document.querySelectorAll(".tag").forEach((el) => el.remove());') >"$app/ui/medium.js" || true
(umask 077 && cat >"$app/quillnest.json" <<JSON
{
  "view": {"title": "Quillnest Archive"},
  "db": {"username": "quillnest_bench", "password": "$db_password", "database": "quillnest_bench",
         "address": "127.0.0.1:$db_port", "userCacheSeconds": 5},
  "sessions": {"store": "db"},
  "server": {"host": "127.0.0.1", "port": $port, "ui": "ui", "uiRecheckSeconds": 3600},
  "Wiki": {"url": "http://127.0.0.1:9/w/api.php"}
}
JSON
)

# row NAME PATH [HEADER]: one line of the table.
row() {
  local name=$1 path=$2 header=${3:-} url="http://127.0.0.1:$port$2"
  rows=$((rows + 1))
  local out="$work/callgrind.$rows"
  (cd "$app" && HOME="$app" exec valgrind --tool=callgrind --toggle-collect='http::IoLane::Run*' --callgrind-out-file="$out" "$program" \
    >"$app/stdout" 2>"$app/stderr") &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    curl -s -o /dev/null --max-time 1 "$url" && break
    kill -0 "$pid" 2>/dev/null || { cat "$app/stderr" >&2; return 1; }
    sleep 0.1
  done
  wrk -t1 -c1 -d2s ${header:+-H "$header"} "$url" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  local requests
  requests=$(wrk -t1 -c1 -d"${seconds}s" ${header:+-H "$header"} "$url" | awk '/requests in/ {print $1}')
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  local dump total
  dump=$(ls -t "$out".* | head -n1)
  total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  printf '%-22s %10s %14s\n' "$name" "$requests" "$((total / requests))"
}

rows=0
printf '%-22s %10s %14s\n' request requests "instr/request"
row "GET /" /
row "GET 4 KB file" /ui/small.css
row "GET 50 KB file" /ui/medium.js
row "GET missing (404)" /ui/missing.html
row "GET 4 KB signed, db" /ui/small.css "Cookie: sessid=$session_id"
row "GET / signed, db" / "Cookie: sessid=$session_id"
