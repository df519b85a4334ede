#!/usr/bin/env bash
# Two instances of the program behind HAProxy, sharing one MariaDB with the session table,
# on loopback only:
#
#   bash bench/cluster.sh
#
# Installs what is missing (the project's packages, then haproxy and wrk), builds the
# Release program into build-bench/, and starts a private MariaDB with the schema, two
# instances with "sessions": {"store": "db"}, and HAProxy in front of them with health
# checks. It shows, each with PASS or FAIL:
#
#   1. a visitor who signs in through the balancer is recognised by both instances;
#   2. under load through the balancer, one instance killed with SIGKILL: the failed
#      requests are counted (only requests in flight on it may fail) and the visitor
#      stays signed in on the other;
#   3. the killed instance started again: HAProxy's health check takes it back and it
#      recognises the visitor at once.
#
# Environment: LOAD_SECONDS (12), KILL_AT (4) and RESTART_AT (8) seconds into the load,
# CONNECTIONS (32), WRK_THREADS (2), BUILD_DIR (build-bench), KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)

load_seconds=${LOAD_SECONDS:-12}
kill_at=${KILL_AT:-4}
restart_at=${RESTART_AT:-8}
connections=${CONNECTIONS:-32}
wrk_threads=${WRK_THREADS:-2}
build=${BUILD_DIR:-build-bench}
[[ $build = /* ]] || build="$project/$build"

say() { printf '%s\n' "$*" >&2; }

# ---- tools ------------------------------------------------------------------------------

# haproxy and wrk are needed by this harness only.
bash scripts/setup.sh haproxy wrk

[ -e /etc/orvane/quillnest.json ] &&
  { say "cluster: /etc/orvane/quillnest.json exists and would be read instead of the harness's configuration"; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLNEST_TESTS=OFF -DQUILLNEST_BENCH=ON >/dev/null
cmake --build "$build" --target quillnest stand_in_wiki -j 8 >/dev/null
program="$build/quillnest"

# ---- processes, clean-up ----------------------------------------------------------------

source bench/harness.sh
harness_workspace cluster

failures=0
# verdict TEXT COMMAND...: PASS when the command succeeds.
verdict() {
  local text=$1
  shift
  if "$@"; then echo "PASS $text"; else echo "FAIL $text"; failures=$((failures + 1)); fi
}
all() {  # CONDITION...: each a quoted test expression, all true
  local condition
  for condition in "$@"; do eval "[ $condition ]" || return 1; done
}

# ---- MariaDB ----------------------------------------------------------------------------

db_port=$(free_port)
db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mariadb_start "$work/mariadb" 127.0.0.1 "$db_port"
pids+=("$MARIADB_PID")
mariadb_provision quillnest quillnest "$db_password"

# ---- the wiki: a stand-in on loopback that accepts every sign-in ----------------------

"$build/bench/stand_in_wiki" >"$work/wiki.port" 2>"$work/wiki.err" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$work/wiki.port" ] && break; sleep 0.05; done
wiki_port=$(head -n1 "$work/wiki.port")
[ -n "$wiki_port" ] || { say "cluster: the stand-in wiki did not start"; cat "$work/wiki.err" >&2; exit 1; }

# ---- the two instances ------------------------------------------------------------------

# write_instance NAME PORT: a working folder with the sample templates and UI.
write_instance() {
  local dir="$work/$1" port=$2
  mkdir -p "$dir"
  cp -r view ui "$dir/"
  (umask 077 && cat >"$dir/quillnest.json" <<JSON
{
  "view": {"title": "Quillnest Archive"},
  "db": {"username": "quillnest", "password": "$db_password", "database": "quillnest",
         "address": "127.0.0.1:$db_port", "maxIdle": 16, "userCacheSeconds": 5},
  "server": {"host": "127.0.0.1", "port": $port, "ui": "ui"},
  "Wiki": {"url": "http://127.0.0.1:$wiki_port/w/api.php"},
  "sessions": {"store": "db", "recheckSeconds": 5}
}
JSON
  )
}

declare -A instance_port instance_pid
start_instance() {  # NAME
  local dir="$work/$1"
  (cd "$dir" && HOME="$dir" exec "$program" >>"$dir/stdout" 2>>"$dir/stderr") &
  instance_pid[$1]=$!
  pids+=("$!")
  wait_http "http://127.0.0.1:${instance_port[$1]}/" || { cat "$dir/stderr" >&2; exit 1; }
}
for name in a b; do
  instance_port[$name]=$(free_port)
  write_instance "$name" "${instance_port[$name]}"
  start_instance "$name"
done

# ---- HAProxy ----------------------------------------------------------------------------

front_port=$(free_port)
stats_port=$(free_port)
cat >"$work/haproxy.cfg" <<HAPROXY
global
    maxconn 4096

defaults
    mode http
    timeout connect 1s
    timeout client 30s
    timeout server 10s
    # A connection refused by a stopped instance, and a GET that an instance dropped
    # without an answer (it was killed while serving it), are tried again on the other
    # one; a POST (a sign-in) is never sent twice (see the backend).
    retries 2
    option redispatch 1
    retry-on conn-failure empty-response response-timeout
    option http-keep-alive

frontend site
    bind 127.0.0.1:$front_port
    default_backend quillnest

backend quillnest
    balance roundrobin
    option httpchk GET /
    http-check expect status 200
    default-server check inter 500ms fall 2 rise 2
    http-request disable-l7-retry unless METH_GET or METH_HEAD
    http-response set-header X-Instance %s
    server a 127.0.0.1:${instance_port[a]}
    server b 127.0.0.1:${instance_port[b]}

listen stats
    bind 127.0.0.1:$stats_port
    stats enable
    stats uri /stats
HAPROXY
haproxy -c -f "$work/haproxy.cfg" >/dev/null
(exec haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1) &
haproxy_pid=$!
pids+=("$haproxy_pid")
front="http://127.0.0.1:$front_port"
wait_http "$front/" || { cat "$work/haproxy.log" >&2; exit 1; }

# server_status NAME: HAProxy's view of an instance (UP, DOWN, ...).
server_status() {
  curl -s "http://127.0.0.1:$stats_port/stats;csv" | awk -F, -v s="$1" '$1 == "quillnest" && $2 == s {print $18}'
}
wait_status() {  # NAME STATUS: bounded
  for _ in $(seq 200); do
    [[ $(server_status "$1") == "$2"* ]] && return 0
    sleep 0.1
  done
  return 1
}
wait_status a UP && wait_status b UP || { say "cluster: HAProxy never saw both instances up"; exit 1; }

# ---- 1. sign in through the balancer ----------------------------------------------------

# Through the balancer, as a browser: the form (its token cookie), then the post. The
# instance that answers opens the session and writes its row.
form=$(curl -s -c "$work/jar" -D "$work/form.headers" "$front/auth/signin")
token=$(sed -n 's/.*name="csrf" value="\([0-9a-f]*\)".*/\1/p' <<<"$form" | head -n1)
[ -n "$token" ] || { say "cluster: the sign-in page held no token"; exit 1; }
signin_status=$(curl -s -b "$work/jar" -c "$work/jar" -D "$work/signin.headers" -o /dev/null -w '%{http_code}' \
  --data-urlencode "csrf=$token" --data-urlencode username=clusteruser --data-urlencode password=secret \
  --data-urlencode next=/ "$front/auth/signin")
signed_in_by=$(awk -F': ' 'tolower($1) == "x-instance" {gsub("\r", "", $2); print $2}' "$work/signin.headers")
session_id=$(awk '$6 == "sessid" {print $7}' "$work/jar")
[ "$signin_status" = 303 ] && [ -n "$session_id" ] ||
  { say "cluster: signing in gave $signin_status"; cat "$work/signin.headers" >&2; exit 1; }
cookie="Cookie: sessid=$session_id"

recognised_by() {  # URL: "yes" when the page names the user
  curl -s --max-time 5 -H "$cookie" "$1/" | grep -q 'Signed in as <strong>clusteruser' && echo yes || echo no
}
echo "cluster: instances a (port ${instance_port[a]}) and b (port ${instance_port[b]}) behind HAProxy on port $front_port"
echo "cluster: signed in through the balancer (303) on instance $signed_in_by"
served=""
for _ in 1 2 3 4; do
  served+=$(curl -s -D - -o "$work/page.html" -H "$cookie" "$front/" | awk -F': ' 'tolower($1) == "x-instance" {gsub("\r", "", $2); print $2}')
  grep -q 'Signed in as <strong>clusteruser' "$work/page.html" || served+="(anonymous)"
  served+=" "
done
echo "cluster: four requests through the balancer were answered by: $served"
both_and_signed() { [[ $served == *a* && $served == *b* && $served != *anonymous* ]]; }
verdict "1. recognised through the balancer on both instances ($served)" both_and_signed
direct_a=$(recognised_by "http://127.0.0.1:${instance_port[a]}")
direct_b=$(recognised_by "http://127.0.0.1:${instance_port[b]}")
verdict "1. recognised by each instance directly (a: $direct_a, b: $direct_b)" all '"$direct_a" = yes' '"$direct_b" = yes'

# ---- 2. and 3. SIGKILL one instance under load, start it again ---------------------------

cat >"$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) signed = 0; anonymous = 0; failed = 0 end
function response(status, headers, body)
  if status ~= 200 then failed = failed + 1
  elseif body:find("Signed in as <strong>clusteruser", 1, true) then signed = signed + 1
  else anonymous = anonymous + 1 end
end
function done(summary, latency, requests)
  local s, a, f = 0, 0, 0
  for _, t in ipairs(threads) do s = s + t:get("signed"); a = a + t:get("anonymous"); f = f + t:get("failed") end
  local e = summary.errors
  io.write(string.format("counts requests %d signed %d anonymous %d non200 %d connect %d read %d write %d timeout %d\n",
    summary.requests, s, a, f, e.connect, e.read, e.write, e.timeout))
end
LUA
say "cluster: ${load_seconds}s of load with $connections connections; SIGKILL to a at ${kill_at}s, restart at ${restart_at}s"
wrk -t "$wrk_threads" -c "$connections" -d "${load_seconds}s" --timeout 5s -s "$work/count.lua" -H "$cookie" "$front/" \
  >"$work/wrk.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")
sleep "$kill_at"
kill -KILL "${instance_pid[a]}"
wait "${instance_pid[a]}" 2>/dev/null || true
killed_at=$(date +%s.%N)
wait_status a DOWN && down_after=$(awk -v a="$killed_at" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') || down_after="never"
during_b=$(recognised_by "http://127.0.0.1:${instance_port[b]}")
during_front=$(recognised_by "$front")
sleep "$(awk -v r="$restart_at" -v k="$kill_at" -v d="${down_after/never/0}" 'BEGIN {v = r - k - d; print (v > 0 ? v : 0)}')"
start_instance a
restarted_at=$(date +%s.%N)
wait_status a UP && up_after=$(awk -v a="$restarted_at" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') || up_after="never"
after_a=$(recognised_by "http://127.0.0.1:${instance_port[a]}")
wait "$wrk_pid" || true
cat "$work/wrk.out" >&2

read -r requests signed anonymous non200 e_connect e_read e_write e_timeout < <(
  awk '/^counts / {print $3, $5, $7, $9, $11, $13, $15, $17}' "$work/wrk.out") ||
  { say "cluster: wrk reported no counts"; exit 1; }
failed=$((non200 + e_connect + e_read + e_write + e_timeout))
# HAProxy's own counts per instance, by the names in its CSV header.
per_server=$(curl -s "http://127.0.0.1:$stats_port/stats;csv" | awk -F, '
  NR == 1 {sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next}
  $1 == "quillnest" && ($2 == "a" || $2 == "b") {
    printf "%s: %s 2xx, %s 5xx, %s connection errors, %s response errors, %s retried, %s redispatched; ",
      $2, $col["hrsp_2xx"], $col["hrsp_5xx"], $col["econ"], $col["eresp"], $col["wretr"], $col["wredis"]}')
echo "cluster: requests $requests through the balancer: $signed signed in, $anonymous anonymous, $failed failed" \
  "($non200 non-200, socket errors: connect $e_connect read $e_read write $e_write timeout $e_timeout)"
echo "cluster: HAProxy marked a DOWN ${down_after}s after the kill and UP ${up_after}s after the restart; $per_server"
verdict "2. with a killed, the visitor is recognised by b ($during_b) and through the balancer ($during_front); $anonymous anonymous answers under load" \
  all '"$during_b" = yes' '"$during_front" = yes' '"$anonymous" -eq 0'
verdict "2. failed requests during the kill: $failed (only the at most $connections in flight on a may fail)" \
  all '"$failed" -le "$connections"'
verdict "3. a restarted, taken back by the health check after ${up_after}s, recognises the visitor ($after_a)" \
  all '"$up_after" != never' '"$after_a" = yes'

echo "cluster: $failures failed"
[ "$failures" -eq 0 ]
