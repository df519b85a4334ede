#!/usr/bin/env bash
# Soak and fault run of the program on 127.0.0.1, in four scenarios:
#   1. CONNECTIONS keep-alive connections (wrk) for SOAK_SECONDS on the index page and
#      the UI's static files: no failed request, and the server's VmRSS at the end
#      within 10% of its value after the first 10 s;
#   2. SLOW clients sending a header byte a second while NORMAL clients keep requesting
#      the index page: every slow connection is closed at the read time-out (5 s), and
#      the normal requests' p99 latency stays below 50 ms;
#   3. the database stopped while a signed-in visitor keeps requesting: every request
#      is answered as an anonymous visitor, and every failed lookup is logged, written
#      out at most once a second ("WikiAthenticator.Find:" lines plus "... N more like
#      this" counts); the database started again: the visitor is signed in again, with
#      no restart of the server;
#   4. the database hung (its process stopped with SIGSTOP) for HUNG_SECONDS while
#      HUNG_CLIENTS signed-in clients keep requesting: every request answered (as an
#      anonymous visitor) within the database time-out (3 s), and the wait for a
#      connection at the cap (1 s), plus a margin (1.5 s); at most
#      maxOpen (64) connections to the database at any time, one lookup failure line a
#      second at most; after SIGCONT the visitor is signed in again at once;
#   5. WRITE_CLIENTS members (signed in through a stand-in wiki) for WRITE_SECONDS, each
#      on a keep-alive connection, 95 % reads (front page, page) and 5 % saves
#      (edits of their own pages) across WRITE_PAGES pages (bench/soak_writers.py): no
#      failed request, the program's VmRSS at the end within 10% of its value after 10 s,
#      every acknowledged save in the history afterwards, no page without its revision;
#   6. the same with MariaDB killed (SIGKILL) a third of the way in and started again
#      OUTAGE_SECONDS later: every save acknowledged before the kill is there, every save
#      sent after the kill and answered before the database was back answered 503.
# It builds the program in build-soak (Release), starts a private MariaDB with the
# schema, and runs the program (the variant that opens one session at start-up, since
# the program itself opens none) in a temporary folder with the sample templates and
# ui/. Everything it starts is stopped by PID on the way out. Prints the figures and
# PASS or FAIL per check; the exit status is 1 when any check failed.
#   bench/soak.sh
# Environment: SOAK_SECONDS (60), CONNECTIONS (1000), WRK_THREADS (4), SLOW (1000),
# NORMAL (32), SLOW_SECONDS (12), DOWN_REQUESTS (50), HUNG_SECONDS (20), HUNG_CLIENTS (64),
# WRITE_SECONDS (300), WRITE_CLIENTS (64), WRITE_PAGES (100), OUTAGE_SECONDS (5),
# SOAK_HISTORY_SHARE (0: the share of reads that ask for a history, which grows with
# every save; see bench/soak_writers.py);
# ONLY=writes runs scenarios 5 and 6 alone; KEEP=1 keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-soak
soak_seconds=${SOAK_SECONDS:-60}
connections=${CONNECTIONS:-1000}
wrk_threads=${WRK_THREADS:-4}
slow=${SLOW:-1000}
normal=${NORMAL:-32}
slow_seconds=${SLOW_SECONDS:-12}
down_requests=${DOWN_REQUESTS:-50}
hung_seconds=${HUNG_SECONDS:-20}
hung_clients=${HUNG_CLIENTS:-64}
write_seconds=${WRITE_SECONDS:-300}
write_clients=${WRITE_CLIENTS:-64}
write_pages=${WRITE_PAGES:-100}
outage_seconds=${OUTAGE_SECONDS:-5}
only=${ONLY:-}

say() { printf '%s\n' "$*" >&2; }

# ---- tools and build --------------------------------------------------------------------

bash scripts/setup.sh wrk
if [ -e /etc/orvane/quillnest.json ]; then
  say "soak: /etc/orvane/quillnest.json exists and would be read instead of the run's configuration"
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLNEST_TESTS=OFF -DQUILLNEST_BENCH=ON >/dev/null
cmake --build "$build" --target quillnest quillnest_signed_in stand_in_wiki -j "${JOBS:-8}" >/dev/null
program="$(pwd)/$build/bench/quillnest_signed_in"

# ---- processes ----------------------------------------------------------------------------

source bench/harness.sh
harness_workspace soak
g++ -std=c++20 -O2 -Wall bench/slow_clients.cpp -o "$work/slow_clients" -lpthread


failures=0
check() {  # check NAME CONDITION-RESULT(0/1) FIGURES
  if [ "$2" -eq 0 ]; then printf 'PASS  %s: %s\n' "$1" "$3"; else printf 'FAIL  %s: %s\n' "$1" "$3"; failures=$((failures + 1)); fi
}

# ---- database and program ---------------------------------------------------------------

db_port=$(free_port)
db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mariadb_start "$work/mariadb" 127.0.0.1 "$db_port"
mariadb_provision quillnest_soak quillnest_soak "$db_password"
mariadb_sql quillnest_soak -e "INSERT INTO \`user\` (id, role) VALUES ('soakuser', 'member')"

app="$work/app"
port=$(free_port)
mkdir -p "$app/view"
cp -r view/templates "$app/view/templates"
cp -r ui "$app/ui"
(umask 077 && cat >"$app/quillnest.json" <<JSON
{
  "view": {"title": "Quillnest Soak"},
  "db": {"username": "quillnest_soak", "password": "$db_password", "database": "quillnest_soak",
         "address": "127.0.0.1:$db_port"},
  "server": {"host": "127.0.0.1", "port": $port, "ui": "ui"},
  "Wiki": {"url": "http://127.0.0.1:9/w/api.php"}
}
JSON
)
(cd "$app" && HOME="$app" exec "$program" wiki:soakuser >"$app/stdout" 2>"$app/stderr") &
server_pid=$!
pids+=("$server_pid")
base="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -s -o /dev/null --max-time 1 "$base/" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$app/stderr" >&2; exit 1; }
  sleep 0.1
done
session=$(head -n1 "$app/stdout")
[ -n "$session" ] || { say "soak: the program printed no session"; exit 1; }
cookie="Cookie: sessid=$session"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
find_lines() { grep -c 'WikiAthenticator.Find:' "$app/stderr" || true; }
# The log's lines from line $1 on: Find lines, and the lookups they stand for (each line
# itself plus the counts of the lines that follow it).
find_figures() {
  tail -n +"$1" "$app/stderr" | awk '
    /WikiAthenticator.Find:/ {lines++; total++}
    / more like this in the last / {n = $4; gsub(",", "", n); total += n}
    END {print lines + 0, total + 0}'
}
log_lines() { wc -l <"$app/stderr"; }
alive() { kill -0 "$server_pid" 2>/dev/null && echo yes || echo no; }
# read_wrk FILE: sets requests, non2xx, socket_errors, p99 and max_latency from wrk's report.
read_wrk() {
  requests=$(awk '/requests in/ {print $1}' "$1")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$1")
  socket_errors=$(grep -o 'Socket errors:.*' "$1" || echo "Socket errors: none")
  p99=$(awk '$1 == "99%" {print $2}' "$1")
  max_latency=$(awk '$1 == "Latency" {print $4; exit}' "$1")
}

say "soak: program pid $server_pid on $base, MariaDB pid $MARIADB_PID on port $db_port"

if [ "$only" != writes ]; then
# ---- 1. keep-alive connections ----------------------------------------------------------

cat >"$work/paths.lua" <<'LUA'
-- Cycles through the index page and the UI's static files.
local paths = {"/", "/ui/style.css", "/ui/app.js", "/ui/logo.svg"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
LUA
say "soak: $connections keep-alive connections for ${soak_seconds}s"
overflows_before=$(nstat -az TcpExtListenOverflows | awk '$1 == "TcpExtListenOverflows" {print $2}')
timeout $((soak_seconds + 60)) wrk -t"$wrk_threads" -c"$connections" -d"${soak_seconds}s" --latency --timeout "${WRK_TIMEOUT:-2s}" \
  -s "$work/paths.lua" "$base/" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")
sleep 10
rss_10s=$(rss_kib)
wait "$wrk_pid" || true
rss_end=$(rss_kib)
overflows=$(( $(nstat -az TcpExtListenOverflows | awk '$1 == "TcpExtListenOverflows" {print $2}') - overflows_before ))
read_wrk "$work/wrk.out"
rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
failed=0
[[ $socket_errors == "Socket errors: none" ]] || failed=1
[ -n "${non2xx:-}" ] && [ "$non2xx" != 0 ] && failed=1
[ -n "$requests" ] || failed=1
check "keep-alive: no failed request" "$failed" \
  "$requests requests, $rate/s, p99 $p99, max $max_latency, $socket_errors, non-2xx ${non2xx:-0}, listen overflows $overflows (wrk -t$wrk_threads -c$connections -d${soak_seconds}s --timeout ${WRK_TIMEOUT:-2s})"
growth=$(awk -v a="$rss_10s" -v b="$rss_end" 'BEGIN {printf "%.1f", (b - a) * 100 / a}')
within=$(awk -v a="$rss_10s" -v b="$rss_end" 'BEGIN {d = b - a; if (d < 0) d = -d; print (d * 10 <= a) ? 0 : 1}')
check "keep-alive: VmRSS stable" "$within" "${rss_10s} KiB after 10 s, ${rss_end} KiB at the end (${growth}%)"
[ "$(alive)" = yes ] || check "keep-alive: server alive" 1 "the program has gone"

# ---- 2. slow clients --------------------------------------------------------------------

say "soak: $slow slow clients and $normal normal ones for ${slow_seconds}s"
timeout $((slow_seconds + 60)) "$work/slow_clients" "$port" "$slow" "$normal" "$slow_seconds" / >"$work/slow.out" || true
figure() { awk -v k="$1" '$1 == k {print $2}' "$work/slow.out"; }
closed=$(figure slow_closed)
close_min=$(figure slow_close_s_min)
close_max=$(figure slow_close_s_max)
cut_ok=$(awk -v n="$closed" -v want="$slow" -v lo="$close_min" -v hi="$close_max" \
  'BEGIN {print (n == want && lo >= 4.5 && hi <= 6.5) ? 0 : 1}')
check "slow clients: cut off at the read time-out" "$cut_ok" \
  "$closed of $slow closed, after ${close_min}..${close_max} s (median $(figure slow_close_s_p50) s)"
lat_p99=$(figure normal_latency_ms_p99)
lat_ok=$(awk -v p="$lat_p99" -v f="$(figure normal_failures)" -v n="$(figure normal_requests)" \
  'BEGIN {print (p < 50 && f == 0 && n > 0) ? 0 : 1}')
check "slow clients: normal p99 below 50 ms" "$lat_ok" \
  "$(figure normal_requests) requests, $(figure normal_failures) failed, p50 $(figure normal_latency_ms_p50) ms, p99 $lat_p99 ms, max $(figure normal_latency_ms_max) ms"

# ---- 3. the database stopped and started again ------------------------------------------

# visit COUNT: COUNT signed-in requests for the index page; prints "answered signed_in
# anonymous" counts.
visit() {
  local answered=0 signed_in=0 anonymous=0 status
  for _ in $(seq "$1"); do
    status=$(curl -s -o "$work/page.html" -w '%{http_code}' --max-time 15 -H "$cookie" "$base/" || true)
    [ "$status" = 200 ] && answered=$((answered + 1))
    grep -q 'Signed in as' "$work/page.html" 2>/dev/null && signed_in=$((signed_in + 1))
    grep -q 'Not signed in' "$work/page.html" 2>/dev/null && anonymous=$((anonymous + 1))
    rm -f "$work/page.html"
  done
  echo "$answered $signed_in $anonymous"
}

read -r answered signed_in anonymous < <(visit 10)
check "database up: signed in" $([ "$signed_in" = 10 ] && echo 0 || echo 1) "10 requests: $answered answered, $signed_in signed in"

mariadb_stop
from=$(( $(log_lines) + 1 ))
started=$(date +%s.%N)
read -r answered signed_in anonymous < <(visit "$down_requests")
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
sleep 1.2  # the count of the last second
read -r logged counted < <(find_figures "$from")
down_ok=$([ "$answered" = "$down_requests" ] && [ "$anonymous" = "$down_requests" ] &&
  [ "$counted" = "$down_requests" ] && awk -v l="$logged" -v t="$took" 'BEGIN {exit !(l <= t + 2)}' &&
  [ "$(alive)" = yes ] && echo 0 || echo 1)
check "database down: answered as anonymous" "$down_ok" \
  "$down_requests requests in $took s: $answered answered, $anonymous anonymous, $logged \"WikiAthenticator.Find:\" lines standing for $counted lookups, server alive: $(alive)"
say "soak: first lookup failure: $(grep -m1 'WikiAthenticator.Find:' "$app/stderr" || true)"

mariadb_start "$work/mariadb" 127.0.0.1 "$db_port"
before=$(find_lines)
read -r answered signed_in anonymous < <(visit 10)
logged=$(( $(find_lines) - before ))
check "database back: signed in again" $([ "$signed_in" = 10 ] && echo 0 || echo 1) \
  "10 requests: $answered answered, $signed_in signed in, $logged lookup failures, same server pid $server_pid alive: $(alive)"

# ---- 4. the database hung ----------------------------------------------------------------

# Connections the program holds to the database: connecting or established. (Those it
# has closed linger a while in FIN-WAIT, since the stopped server never closes its end.)
db_connections() {
  ss -Htnp "( dport = :$db_port )" | awk -v p="pid=$server_pid," '
    ($1 == "ESTAB" || $1 == "SYN-SENT") && index($0, p) {n++} END {print n + 0}'
}

say "soak: the database hung (SIGSTOP) for ${hung_seconds}s under $hung_clients signed-in clients"
read -r answered signed_in anonymous < <(visit 5)
[ "$signed_in" = 5 ] || check "database hung: signed in before" 1 "5 requests: $signed_in signed in"
from=$(( $(log_lines) + 1 ))
kill -STOP "$MARIADB_PID"
timeout $((hung_seconds + 60)) wrk -t"$wrk_threads" -c"$hung_clients" -d"${hung_seconds}s" --latency --timeout 15s \
  -H "$cookie" "$base/" >"$work/hung.out" 2>&1 &
wrk_pid=$!
pids+=("$wrk_pid")
echo 0 >"$work/most_db"
(
  most=0
  while kill -0 "$wrk_pid" 2>/dev/null; do
    n=$(db_connections)
    if [ "$n" -gt "$most" ]; then most=$n; echo "$most" >"$work/most_db"; fi
    sleep 0.1
  done
) &
sampler_pid=$!
pids+=("$sampler_pid")
slowest=0 probes=0 probe_anonymous=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  # One request of our own at a time, timed and checked for the anonymous page.
  t=$(curl -s -o "$work/hung.html" -w '%{time_total}' --max-time 15 -H "$cookie" "$base/" || echo 99)
  probes=$((probes + 1))
  grep -q 'Not signed in' "$work/hung.html" 2>/dev/null && probe_anonymous=$((probe_anonymous + 1))
  slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
done
wait "$wrk_pid" || true
wait "$sampler_pid" || true
most_db=$(cat "$work/most_db")
sleep 1.2
read -r logged counted < <(find_figures "$from")
kill -CONT "$MARIADB_PID"
read_wrk "$work/hung.out"
max_ms=$(awk '$1 == "Latency" {v = $4; if (v ~ /ms$/) {sub("ms", "", v); print v} else if (v ~ /us$/) {sub("us", "", v); print v / 1000} else if (v ~ /s$/) {sub("s", "", v); print v * 1000}; exit}' "$work/hung.out")
hung_ok=$([[ $socket_errors == "Socket errors: none" ]] && [ -z "${non2xx:-}" ] && [ -n "$requests" ] &&
  [ "$probe_anonymous" = "$probes" ] &&
  awk -v m="$max_ms" -v s="$slowest" 'BEGIN {exit !(m < 5500 && s < 5.5)}' && echo 0 || echo 1)
check "database hung: answered as anonymous within the time-out" "$hung_ok" \
  "$requests requests (wrk -c$hung_clients -d${hung_seconds}s), p99 $p99, max $max_latency, $socket_errors, non-2xx ${non2xx:-0}; $probes probes: $probe_anonymous anonymous, slowest ${slowest} s"
check "database hung: at most 64 database connections" $([ "$most_db" -le 64 ] && echo 0 || echo 1) \
  "at most $most_db connections to the database at once"
check "database hung: one lookup failure line a second" \
  $(awk -v l="$logged" -v s="$hung_seconds" 'BEGIN {exit !(l <= s + 3)}' && echo 0 || echo 1) \
  "$logged \"WikiAthenticator.Find:\" lines standing for $counted failed lookups in ${hung_seconds} s"
say "soak: lookup failures while hung: $(tail -n +"$from" "$app/stderr" | grep -m2 -e 'WikiAthenticator.Find:' -e 'more like this' | tr '\n' '|')"
started=$(date +%s.%N)
back_after=""
for _ in $(seq 100); do
  curl -s -o "$work/back.html" --max-time 15 -H "$cookie" "$base/" || true
  if grep -q 'Signed in as' "$work/back.html" 2>/dev/null; then
    back_after=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')
    break
  fi
  sleep 0.05
done
read -r answered signed_in anonymous < <(visit 10)
check "database resumed: signed in again" $([ -n "$back_after" ] && [ "$signed_in" = 10 ] && echo 0 || echo 1) \
  "first signed-in answer ${back_after:-never} s after SIGCONT; then 10 requests: $signed_in signed in; same server pid $server_pid alive: $(alive)"
fi

# ---- 5. writers -------------------------------------------------------------------------

# The program as it ships, signing members in through a stand-in wiki, beside the one
# above on the same database. The save limit is off: each writer saves far more often
# than a person would.
"$build/bench/stand_in_wiki" >"$work/wiki.port" 2>"$work/wiki.err" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$work/wiki.port" ] && break; sleep 0.05; done
writers_app="$work/writers_app"
writers_port=$(free_port)
mkdir -p "$writers_app/view"
cp -r view/templates "$writers_app/view/templates"
cp -r ui "$writers_app/ui"
(umask 077 && cat >"$writers_app/quillnest.json" <<JSON
{
  "view": {"title": "Quillnest Soak"},
  "db": {"username": "quillnest_soak", "password": "$db_password", "database": "quillnest_soak",
         "address": "127.0.0.1:$db_port"},
  "server": {"host": "127.0.0.1", "port": $writers_port, "ui": "ui"},
  "Wiki": {"url": "http://127.0.0.1:$(head -n1 "$work/wiki.port")/w/api.php"},
  "pages": {"savesPerMinute": -1}
}
JSON
)
writers_program="$(pwd)/$build/quillnest"
(cd "$writers_app" && HOME="$writers_app" exec "$writers_program" >"$writers_app/stdout" 2>"$writers_app/stderr") &
writers_pid=$!
pids+=("$writers_pid")
writers_base="http://127.0.0.1:$writers_port"
for _ in $(seq 300); do
  curl -s -o /dev/null --max-time 1 "$writers_base/" && break
  kill -0 "$writers_pid" 2>/dev/null || { cat "$writers_app/stderr" >&2; exit 1; }
  sleep 0.1
done
writers_rss() { awk '/^VmRSS:/ {print $2}' "/proc/$writers_pid/status"; }
orphans() {
  mariadb_sql quillnest_soak -N -B -e "SELECT (SELECT COUNT(*) FROM page p LEFT JOIN page_revision r ON
    r.page=p.id AND r.number=p.current WHERE r.page IS NULL) + (SELECT COUNT(*) FROM page_revision r LEFT JOIN
    page p ON p.id=r.page WHERE p.id IS NULL)"
}
# check_lines PREFIX FILE: the "PASS  name: figures" lines of soak_writers.py check.
check_lines() {
  local verdict rest
  while read -r verdict rest; do
    check "$1: ${rest%%: *}" $([ "$verdict" = PASS ] && echo 0 || echo 1) "${rest#*: }"
  done <"$2"
}
revisions() { mariadb_sql quillnest_soak -N -B -e "SELECT page, number, HEX(body) FROM page_revision" >"$1"; }
# start_writers FOLDER: the load in the background ($writers_gen), once its writers have
# signed in and written their pages.
start_writers() {
  mkdir -p "$1"
  python3 bench/soak_writers.py run "$writers_base" "$write_clients" "$write_pages" "$write_seconds" "$1" \
    >"$1/summary" 2>"$1/progress" &
  writers_gen=$!
  pids+=("$writers_gen")
  until grep -q 'pages written' "$1/progress" 2>/dev/null; do
    kill -0 "$writers_gen" 2>/dev/null || { cat "$1/progress" >&2; exit 1; }
    sleep 0.1
  done
}

say "soak: $write_clients writers, 95 % reads and 5 % saves across $write_pages pages for ${write_seconds}s"
start_writers "$work/writes"
# The resident memory every 5 s; the check compares the end with a third of the way in,
# once the caches and pools have grown to their working size.
(while kill -0 "$writers_gen" 2>/dev/null; do echo "$(date +%s) $(writers_rss)"; sleep 5; done) >"$work/writes/rss" &
pids+=("$!")
sleep $((write_seconds / 3))
rss_third=$(writers_rss)
wait "$writers_gen" || true
rss_end=$(writers_rss)
revisions "$work/writes/revisions"
say "soak: $(cat "$work/writes/summary")"
failed_exchanges=$(wc -l <"$work/writes/failures")
read_failures=$(awk '$2 != 200' "$work/writes/reads" | wc -l)
check "writers: no failed request" $([ "$failed_exchanges" = 0 ] && [ "$read_failures" = 0 ] && echo 0 || echo 1) \
  "$(cat "$work/writes/summary"); reads not answered 200: $read_failures"
python3 bench/soak_writers.py check "$work/writes" "$work/writes/revisions" >"$work/writes/check" || true
check_lines "writers" "$work/writes/check"
growth=$(awk -v a="$rss_third" -v b="$rss_end" 'BEGIN {printf "%.1f", (b - a) * 100 / a}')
within=$(awk -v a="$rss_third" -v b="$rss_end" 'BEGIN {d = b - a; if (d < 0) d = -d; print (d * 10 <= a) ? 0 : 1}')
check "writers: VmRSS stable" "$within" \
  "${rss_third} KiB after $((write_seconds / 3)) s, ${rss_end} KiB at the end (${growth}%); every 5 s: $(awk '{printf "%s ", $2}' "$work/writes/rss")"
check "writers: no page without its revision" $([ "$(orphans)" = 0 ] && echo 0 || echo 1) "$(orphans) orphans"

# ---- 6. writers while MariaDB is killed and started again -----------------------------

say "soak: the same, with MariaDB killed (SIGKILL) after $((write_seconds / 3))s for ${outage_seconds}s"
start_writers "$work/kill"
sleep $((write_seconds / 3))
kill -KILL "$MARIADB_PID"
wait "$MARIADB_PID" 2>/dev/null || true
# The outage as the check counts it: from the moment the process is gone to the moment
# it is started again (saves answered in between cannot have reached it).
killed_at=$(date +%s.%N)
sleep "$outage_seconds"
ready_at=$(date +%s.%N)
mariadb_start "$work/mariadb" 127.0.0.1 "$db_port"
wait "$writers_gen" || true
revisions "$work/kill/revisions"
say "soak: $(cat "$work/kill/summary")"
python3 bench/soak_writers.py check "$work/kill" "$work/kill/revisions" "$killed_at" "$ready_at" >"$work/kill/check" || true
check_lines "database killed" "$work/kill/check"
check "database killed: no page without its revision" $([ "$(orphans)" = 0 ] && echo 0 || echo 1) "$(orphans) orphans"
check "database killed: server alive" $(kill -0 "$writers_pid" 2>/dev/null && echo 0 || echo 1) \
  "$(cat "$work/kill/summary")"

echo "soak: $failures failed checks"
[ "$failures" -eq 0 ]
