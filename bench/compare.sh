#!/usr/bin/env bash
# Measures the whole program against nginx on the same two CPUs (and six, rows 20 to 22),
# on loopback only.
#
#   bash bench/compare.sh
#
# Installs what is missing (the project's packages, then nginx and wrk for this harness),
# builds the Release program into build-bench/, and sets up in a temporary folder: a
# private MariaDB with the schema, the program with an index page of about 8 KB and a ui/
# folder of 4 KB, 50 KB and 1 MiB files, and nginx serving the same ui/ folder and the
# same index page pre-rendered once by the program. Every scenario runs ROUNDS rounds of
# one run per server, the servers taking turns at going first; the table shows medians, and
# the ratio is the median of the rounds' ratios, so that a machine whose speed drifts
# during the run favours neither server. Last, each server's resident memory while
# it holds IDLE idle keep-alive connections.
#
# Environment: DURATION (10 s per run), WARMUP (2 s before each run), ROUNDS (3),
# THREADS (wrk threads, 4), IDLE (10000), DB_MAX_IDLE, DB_MAX_STATEMENTS and DB_MAX_OPEN (the
# program's "maxIdle", "maxStatements" and "maxOpen"; unset: their defaults), BUILD_DIR (build-bench), KEEP=1 keeps the temporary folder.
# USER_CACHE (the "userCacheSeconds" of the signed-in rows with the session table, 5).
# UI_RECHECK (3600): seconds that both servers trust a file look-up, nginx's
# open_file_cache_valid and the program's "uiRecheckSeconds"; 0 turns both off.
# SCENARIOS picks what to run, by the table's row numbers and "idle" for the memory
# measurement, e.g. SCENARIOS="2 3 5" or SCENARIOS=6,idle (unset: everything); targets of
# rows not run count as neither met nor missed.
# Rows 13 to 15 run the program on a second database filled with 100,000 pages
# (bench/generate_pages.sh): its front page and a page view against the empty front
# page, and ?page=500 against its own page 1. The same database holds 1,000 tags on those
# pages (three a page): rows 16 to 19 are a tag's list, the site's feed and its 304 against
# the empty front page, and a search for a word of one page, which must answer 2,000
# times a second with a p99 under 20 ms.
# Rows 20 to 22 (GET /, the 4 KB file and the 404) run both servers on six CPUs (1-6,
# nginx an instance of its own with six workers) and wrk with six threads on six others
# (7-12), on a machine of 14 CPUs or more (else they are skipped with a message), MariaDB
# moving to the CPUs from 13 up for them: a server that holds a lock, shares a cache line
# between threads or hands work between them shows it only with more cores.
# SECOND_PROGRAM=PATH: another build of the program (say one of another branch),
# started beside the first with the same configuration (on six CPUs as well for rows 20
# to 22) and run as a third server in every round of the rows that the program serves
# anonymously (1 to 6, 12, 20 to 22); its line in the table gives its ratio and cpu_x
# against the row's baseline and against the first build, and its p99 over nginx's.
# Targets against nginx: rows 1 to 4 at least 1.2x, the 404 (row 5) 1.0x, row 6 1.2x with
# no errors and a p99 at most nginx's, rows 20 and 21 1.4x and row 22 1.1x; the summary
# counts the targets it judged.
# bench/syscalls.sh counts the system calls and CPU time per request of the same servers
# (docs/testing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)

duration=${DURATION:-10}
warmup=${WARMUP:-2}
rounds=${ROUNDS:-3}
threads=${THREADS:-4}
idle_count=${IDLE:-10000}
# How long both servers trust what a look-up of a file found: nginx's open_file_cache_valid
# and the program's "uiRecheckSeconds" (0: nginx without open_file_cache, the program
# looking every path up).
ui_recheck=${UI_RECHECK:-3600}
build=${BUILD_DIR:-build-bench}
[[ $build = /* ]] || build="$project/$build"

say() { printf '%s\n' "$*" >&2; }

# ---- tools ------------------------------------------------------------------------------

# nginx and wrk are needed by this harness only.
bash scripts/setup.sh nginx wrk

for f in /etc/orvane/quillnest.json; do
  [ -e "$f" ] && { say "compare: $f exists and would be read instead of the harness's configuration"; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLNEST_TESTS=OFF \
  -DQUILLNEST_BENCH=ON >/dev/null
cmake --build "$build" --target quillnest quillnest_signed_in idle_connections -j "${JOBS:-8}" >/dev/null
program="$build/quillnest"
signed_in_program="$build/bench/quillnest_signed_in"
idle_client="$build/bench/idle_connections"

# ---- CPUs and limits ------------------------------------------------------------------

# Both servers on the same two CPUs; wrk and the idle client on THREADS others; MariaDB
# and the rest of the harness on what is left.
cpus=$(nproc)
if [ "$cpus" -gt 3 ]; then
  server_cpus="1,2"
  last_wrk=$((2 + threads))
  [ $last_wrk -ge "$cpus" ] && last_wrk=$((cpus - 1))
  wrk_cpus="3-$last_wrk"
  if [ $((last_wrk + 1)) -le $((cpus - 1)) ]; then other_cpus="$((last_wrk + 1))-$((cpus - 1))"; else other_cpus="0"; fi
  client_pin=(taskset -c "$wrk_cpus")
else
  server_cpus="0,1"
  other_cpus=""
  client_pin=()
  say "compare: only $cpus CPUs; wrk shares them with the servers"
fi
# Rows 20 to 22: both servers on CPUs 1-6 and wrk with six threads on 7-12, MariaDB moved
# to what is left for these rows only (the rows before keep it where it was).
wide=0
if [ "$cpus" -ge 14 ]; then
  wide=1
  wide_server_cpus="1-6"
  wide_threads=6
  wide_client_pin=(taskset -c "7-12")
  wide_other_cpus="13-$((cpus - 1))"
elif [ -z "${SCENARIOS:-}" ] || [[ " ${SCENARIOS//,/ } " =~ " "(20|21|22)" " ]]; then
  say "compare: only $cpus CPUs; rows 20 to 22 (six for the servers, six for wrk) need 14 and are skipped"
fi
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((idle_count + 1000)) ] ||
  { say "compare: the descriptor limit $(ulimit -n) is too low for $idle_count connections"; exit 1; }

# ---- processes, clean-up ----------------------------------------------------------------

source bench/harness.sh
harness_workspace bench
chmod 755 "$work"  # nginx workers (another user) read the ui/ folder and the page

# ---- MariaDB ----------------------------------------------------------------------------

bench_mariadb "$other_cpus"
mariadb_sql quillnest_bench -e "INSERT INTO \`user\` (id, role) VALUES ('benchuser', 'member')"
# The archive with 100,000 pages, in a database of its own.
mariadb_provision quillnest_pages quillnest_bench "$db_password"
bash bench/generate_pages.sh 100000 1000 | mariadb_sql quillnest_pages
page_id=$(mariadb_sql -N quillnest_pages -e 'SELECT id FROM `page` ORDER BY seq DESC LIMIT 1')
tag_id=$(mariadb_sql -N quillnest_pages -e 'SELECT tag FROM `page_tag` GROUP BY tag ORDER BY COUNT(*) DESC, tag LIMIT 1')

# ---- the program's folders --------------------------------------------------------------

app="$work/app"
signed_app="$work/app-signed-in"
app_port=$(free_port)
signed_port=$(free_port)
nginx_port=$(free_port)
bench_app "$app" "$app_port" ui
bench_app "$signed_app" "$signed_port" "$app/ui"
# The same program with sessions in the table, with and without the user cache. Their
# session is opened as another instance would open it: a row holding the ID's digest.
db_sessions=', "sessions": {"store": "db"}'
db_app="$work/app-db"
dbs_port=$(free_port)
bench_app "$db_app" "$dbs_port" "$app/ui" ", \"userCacheSeconds\": ${USER_CACHE:-5}" "$db_sessions"
pages_app="$work/app-pages"
pages_port=$(free_port)
bench_app "$pages_app" "$pages_port" "$app/ui" ', "database": "quillnest_pages"'
cp view/templates/page.tmpl view/templates/tag.tmpl "$pages_app/view/templates/"
uncached_app="$work/app-db-uncached"
uncached_port=$(free_port)
bench_app "$uncached_app" "$uncached_port" "$app/ui" "" "$db_sessions"
db_session_id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
mariadb_sql quillnest_bench -e "INSERT INTO \`session\` (digest, \`user\`, \`time\`)
  VALUES (SHA2('$db_session_id', 256), 'wiki:benchuser', $(date +%s%6N))"
# With the form token a browser holds once it has shown a page of the account area; without
# it, every answer would make a new token and set it again.
form_token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
db_cookie="Cookie: sessid=$db_session_id; csrf=$form_token"

bench_ui_files "$app/ui"

# ---- servers ----------------------------------------------------------------------------

# The processes serving each port, for their CPU time (nginx: its master, whose workers
# are looked up when counted).
declare -A serving
start_program() {  # DIR BINARY [ARGS...]; sets started_pid; on PROGRAM_CPUS (server_cpus)
  local dir=$1
  shift
  (cd "$dir" && HOME="$dir" exec taskset -c "${PROGRAM_CPUS:-$server_cpus}" "$@" >"$dir/stdout" 2>"$dir/stderr") &
  started_pid=$!
  pids+=("$started_pid")
  serving[$(jq -r .server.port "$dir/quillnest.json")]=$started_pid
}

start_program "$app" "$program"
program_pid=$started_pid
wait_http "http://127.0.0.1:$app_port/" || { cat "$app/stderr" >&2; exit 1; }

start_program "$signed_app" "$signed_in_program" wiki:benchuser
wait_http "http://127.0.0.1:$signed_port/" || { cat "$signed_app/stderr" >&2; exit 1; }
session_id=$(head -n1 "$signed_app/stdout")
cookie="Cookie: sessid=$session_id"
start_program "$db_app" "$program"
start_program "$uncached_app" "$program"
wait_http "http://127.0.0.1:$dbs_port/" || { cat "$db_app/stderr" >&2; exit 1; }
wait_http "http://127.0.0.1:$uncached_port/" || { cat "$uncached_app/stderr" >&2; exit 1; }
start_program "$pages_app" "$program"
wait_http "http://127.0.0.1:$pages_port/" || { cat "$pages_app/stderr" >&2; exit 1; }

# start_anonymous NAME BINARY CPUS: one more program serving anonymous requests from the
# same ui/ folder; sets anonymous_port.
start_anonymous() {
  local dir="$work/app-$1" port
  port=$(free_port)
  bench_app "$dir" "$port" "$app/ui"
  PROGRAM_CPUS=$3 start_program "$dir" "$2"
  wait_http "http://127.0.0.1:$port/" >&2 || { cat "$dir/stderr" >&2; exit 1; }
  anonymous_port=$port
}
wide_port="" second_port="" second_wide_port=""
if [ "$wide" = 1 ]; then
  start_anonymous wide "$program" "$wide_server_cpus"
  wide_port=$anonymous_port
fi
if [ -n "${SECOND_PROGRAM:-}" ]; then
  second_program=$SECOND_PROGRAM
  [[ $second_program = /* ]] || second_program="$project/$second_program"
  start_anonymous second "$second_program" "$server_cpus"
  second_port=$anonymous_port
  if [ "$wide" = 1 ]; then
    start_anonymous second-wide "$second_program" "$wide_server_cpus"
    second_wide_port=$anonymous_port
  fi
fi

site="$work/nginx"
mkdir -p "$site/html"
curl -sf "http://127.0.0.1:$app_port/" -o "$site/html/index.html"
curl -sf -H "$cookie" "http://127.0.0.1:$signed_port/" -o "$site/html/signed-in.html"
grep -q 'Signed in as <strong>benchuser' "$site/html/signed-in.html" ||
  { say "compare: the session did not sign the request in"; cat "$signed_app/stderr" >&2; exit 1; }

# start_nginx FOLDER PORT CPUS: nginx set up as bench/harness.sh says, serving the page and
# the ui/ folder above with one worker per CPU; sets started_pid.
start_nginx() {
  bench_nginx "$1" "$2" "$3" "$site/html" "$app" $((idle_count + 2000))
  serving[$2]="nginx $started_pid"
  wait_http "http://127.0.0.1:$2/" || { cat "$1/error.log" >&2; exit 1; }
}
start_nginx "$site" "$nginx_port" "$server_cpus"
nginx_pid=$started_pid
wide_nginx_port=""
if [ "$wide" = 1 ]; then
  wide_nginx_port=$(free_port)
  start_nginx "$work/nginx-wide" "$wide_nginx_port" "$wide_server_cpus"
fi

# ---- checks -----------------------------------------------------------------------------

# check URL STATUS [BYTES] [HEADER]
check() {
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' ${4:+-H "$4"} "$1")
  if [ "${got% *}" != "$2" ] || { [ -n "${3:-}" ] && [ "${got#* }" != "$3" ]; }; then
    say "compare: $1 gave '$got', expected status $2${3:+ and $3 bytes}"
    exit 1
  fi
}
page_bytes=$(stat -c %s "$site/html/index.html")
signed_bytes=$(stat -c %s "$site/html/signed-in.html")
anonymous_bases=()
for port in "$app_port" "$nginx_port" $wide_port $wide_nginx_port $second_port $second_wide_port; do
  anonymous_bases+=("http://127.0.0.1:$port")
done
for base in "${anonymous_bases[@]}"; do
  check "$base/" 200 "$page_bytes"
  check "$base/ui/small.css" 200 4096
  check "$base/ui/medium.js" 200 51200
  check "$base/ui/large.bin" 200 1048576
  check "$base/ui/missing.html" 404
done
for base in "${anonymous_bases[@]}"; do
  encoding=$(curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "$base/" | tr -d '\r' |
    awk -F': ' 'tolower($1) == "content-encoding" {print $2}')
  [ "$encoding" = gzip ] || { say "compare: $base/ did not answer gzip to a request that accepts it"; exit 1; }
done
gzip_bytes=$(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$app_port/" | wc -c)
nginx_gzip_bytes=$(curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/" | wc -c)
check "http://127.0.0.1:$signed_port/" 200 "$signed_bytes" "$cookie"
for port in "$dbs_port" "$uncached_port"; do
  curl -sf -H "$db_cookie" "http://127.0.0.1:$port/" -o "$work/db-signed-in.html"
  cmp -s "$work/db-signed-in.html" "$site/html/signed-in.html" ||
    { say "compare: the session in the table did not sign the request in on port $port"; exit 1; }
  check "http://127.0.0.1:$port/ui/small.css" 200 4096 "$db_cookie"
  ! curl -s -o /dev/null -D - -H "$db_cookie" "http://127.0.0.1:$port/" | grep -qi '^set-cookie: csrf=' ||
    { say "compare: the front page on port $port gave a new form token to a browser holding one"; exit 1; }
done
check "http://127.0.0.1:$nginx_port/signed-in" 200 "$signed_bytes" "$cookie"
for target in / "/?page=500" "/pages/$page_id" "/tags/$tag_id" /feeds/site.atom "/?q=word54321"; do
  check "http://127.0.0.1:$pages_port$target" 200
done
[ "$(curl -s "http://127.0.0.1:$pages_port/?q=word54321" | grep -c '<article class="page"')" = 1 ] ||
  { say "compare: the search for one page's word does not find it"; cat "$pages_app/stderr" >&2; exit 1; }
feed_etag=$(curl -s -o /dev/null -D - "http://127.0.0.1:$pages_port/feeds/site.atom" | tr -d '\r' |
  awk -F': ' 'tolower($1) == "etag" {print $2}')
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $feed_etag" "http://127.0.0.1:$pages_port/feeds/site.atom")" = 304 ] ||
  { say "compare: the site feed does not answer 304 to its own entity tag"; exit 1; }
[ "$(curl -s "http://127.0.0.1:$pages_port/" | grep -c '<article class="page"')" = 20 ] ||
  { say "compare: the front page with 100,000 pages does not list 20 of them"; cat "$pages_app/stderr" >&2; exit 1; }
say "compare: index page $page_bytes bytes ($signed_bytes signed in; gzip: $gzip_bytes, nginx $nginx_gzip_bytes); servers on CPUs $server_cpus," \
  "wrk on ${wrk_cpus:-all} with $threads threads${wide_port:+ (rows 20-22: $wide_server_cpus and 7-12 with $wide_threads)}; ${rounds}x ${duration}s runs after ${warmup}s warm-ups${second_port:+; second build $second_program}"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- throughput -------------------------------------------------------------------------

# Scenarios: name|connections|program URL|baseline URL|header|non-2xx are errors (1/0)|
# baseline (nginx, or "anonymous": the program itself without a cookie, same URL)|the
# second build's URL (empty: not run)|"wide" for the six-CPU rows. Rows 8 to 11 are
# signed in through the session table (with the user cache unless named "uncached");
# the header goes to the program only.
p="http://127.0.0.1:$app_port"
s="http://127.0.0.1:$signed_port"
n="http://127.0.0.1:$nginx_port"
d="http://127.0.0.1:$dbs_port"
u="http://127.0.0.1:$uncached_port"
g="http://127.0.0.1:$pages_port"
w="http://127.0.0.1:$wide_port"
wn="http://127.0.0.1:$wide_nginx_port"
p2="" w2=""
[ -n "$second_port" ] && p2="http://127.0.0.1:$second_port"
[ -n "$second_wide_port" ] && w2="http://127.0.0.1:$second_wide_port"
scenarios=(
  "GET / (8 KB page)|64|$p/|$n/||1|nginx|${p2:+$p2/}"
  "GET 4 KB file|64|$p/ui/small.css|$n/ui/small.css||1|nginx|${p2:+$p2/ui/small.css}"
  "GET 50 KB file|64|$p/ui/medium.js|$n/ui/medium.js||1|nginx|${p2:+$p2/ui/medium.js}"
  "GET 1 MiB file|64|$p/ui/large.bin|$n/ui/large.bin||1|nginx|${p2:+$p2/ui/large.bin}"
  "GET missing (404)|64|$p/ui/missing.html|$n/ui/missing.html||0|nginx|${p2:+$p2/ui/missing.html}"
  "GET / at 1,000 conns|1000|$p/|$n/||1|nginx|${p2:+$p2/}"
  "GET / signed in|64|$s/|$n/signed-in|$cookie|1|nginx|"
  "GET / signed in, db|64|$d/|$p/|$db_cookie|1|anonymous|"
  "GET 4 KB signed, db|64|$d/ui/small.css|$p/ui/small.css|$db_cookie|1|anonymous|"
  "GET 50 KB signed, db|64|$d/ui/medium.js|$p/ui/medium.js|$db_cookie|1|anonymous|"
  "GET / db, uncached|64|$u/|$p/|$db_cookie|1|anonymous|"
  "GET / gzip (level 1)|64|$p/|$n/|Accept-Encoding: gzip|1|nginx|${p2:+$p2/}"
  "GET / 100k pages|64|$g/|$p/||1|empty /|"
  "GET /?page=500 100k|64|$g/?page=500|$g/||1|page 1|"
  "GET a page of 100k|64|$g/pages/$page_id|$p/||1|empty /|"
  "GET a tag's list 100k|64|$g/tags/$tag_id|$p/||1|empty /|"
  "GET site feed 100k|64|$g/feeds/site.atom|$p/||1|empty /|"
  "GET feed 304 100k|64|$g/feeds/site.atom|$p/|If-None-Match: $feed_etag|1|empty /|"
  "GET search 100k|64|$g/?q=word54321|$p/||1|empty /|"
  "GET / on 6 CPUs|64|$w/|$wn/||1|nginx|${w2:+$w2/}|wide"
  "GET 4 KB on 6 CPUs|64|$w/ui/small.css|$wn/ui/small.css||1|nginx|${w2:+$w2/ui/small.css}|wide"
  "GET 404 on 6 CPUs|64|$w/ui/missing.html|$wn/ui/missing.html||0|nginx|${w2:+$w2/ui/missing.html}|wide"
)

# to_ms VALUE: wrk's latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "nan" }'
}

# selected NAME: true when SCENARIOS names it (or is unset).
selected() {
  [ "$1" != idle ] && [ "$1" -ge 20 ] && [ "$wide" != 1 ] && return 1
  [ -z "${SCENARIOS:-}" ] && return 0
  [[ " ${SCENARIOS//,/ } " == *" $1 "* ]]
}

results="$work/results.tsv"
: >"$results"

nginx_processes() { echo "$1" $(pgrep -P "$1" || true); }
# The CPU time (user and system, in clock ticks) that the processes serving URL have used.
cpu_ticks() {
  local port=${1#http://127.0.0.1:} pid total=0 fields
  port=${port%%/*}
  local processes=${serving[$port]}
  [[ $processes = nginx* ]] && processes=$(nginx_processes "${processes#nginx }")
  for pid in $processes; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + $(awk '{print $12 + $13}' <<<"$fields")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)
# run_wrk SCENARIO_INDEX ROUND SERVER CONNECTIONS URL HEADER COUNT_NON2XX [wide] (SERVER
# is quillnest, second or nginx, the last standing for the row's baseline)
run_wrk() {
  local index=$1 round=$2 server=$3 conns=$4 url=$5 header=$6 count_status=$7
  local client_pin=("${client_pin[@]}") threads=$threads
  [ "${8:-}" = wide ] && client_pin=("${wide_client_pin[@]}") threads=$wide_threads
  local args=(-t "$threads" -c "$conns" --timeout 5s --latency)
  [ -n "$header" ] && args+=(-H "$header")
  "${client_pin[@]}" wrk "${args[@]}" -d "${warmup}s" "$url" >/dev/null 2>&1 || true
  local out ticks_before ticks_after
  ticks_before=$(cpu_ticks "$url")
  out=$("${client_pin[@]}" wrk "${args[@]}" -d "${duration}s" "$url" 2>&1) || true
  ticks_after=$(cpu_ticks "$url")
  printf '%s\n' "$out" >>"$work/wrk.log"
  # The server's CPU time per request, in microseconds: unlike req/s, it hardly moves
  # when other work on the machine takes CPU time away from the run.
  local requests cpu_us
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  cpu_us=$(awk -v t=$((ticks_after - ticks_before)) -v n="${requests:-0}" -v hz="$ticks_per_second" \
    'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n; else print "nan" }')
  local rps p50 p99 socket non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  socket=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  local errors=${socket:-0}
  [ "$count_status" = 1 ] && errors=$((errors + ${non2xx:-0}))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$index" "$server" "${rps:-0}" "$p50" "$p99" "$errors" "$round" "$cpu_us" >>"$results"
}

for i in "${!scenarios[@]}"; do
  selected $((i + 1)) || continue
  IFS='|' read -r name conns purl nurl header count_status baseline surl placement <<<"${scenarios[$i]}"
  say "compare: $name"
  nheader=$header
  [ "$baseline" = anonymous ] && nheader=""
  if [ "$placement" = wide ] && [ "${mariadb_moved:-0}" = 0 ]; then
    taskset -a -p -c "$wide_other_cpus" "$MARIADB_PID" >/dev/null
    mariadb_moved=1
  fi
  # Each round's order: the servers in turn go first.
  servers=(quillnest nginx ${surl:+second})
  for round in $(seq "$rounds"); do
    for k in "${!servers[@]}"; do
      server=${servers[$(((k + round - 1) % ${#servers[@]}))]}
      case $server in
        quillnest) run_wrk "$i" "$round" quillnest "$conns" "$purl" "$header" "$count_status" "$placement" ;;
        nginx) run_wrk "$i" "$round" nginx "$conns" "$nurl" "$nheader" "$count_status" "$placement" ;;
        second) run_wrk "$i" "$round" second "$conns" "$surl" "$header" "$count_status" "$placement" ;;
      esac
    done
  done
done

# ---- memory with idle connections -------------------------------------------------------

rss_kib() {  # PID...: the summed VmRSS
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# idle_rss PORT PID...: sets idle_result to "BEFORE_KIB HOLDING_KIB STILL_OPEN".
idle_rss() {
  local port=$1
  shift
  local before holding fifo="$work/idle.in" out="$work/idle.out"
  before=$(rss_kib "$@")
  rm -f "$fifo" "$out" && mkfifo "$fifo"
  "${client_pin[@]}" "$idle_client" "$port" "$idle_count" /ui/small.css 120 <"$fifo" >"$out" 2>"$work/idle.err" &
  local client=$!
  pids+=("$client")
  exec 9>"$fifo"
  for _ in $(seq 1200); do
    grep -q '^open' "$out" 2>/dev/null && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^open' "$out"; then
    say "compare: the idle client failed: $(cat "$work/idle.err")"
    exec 9>&-
    wait "$client" 2>/dev/null || true
    idle_result="$before 0 0"
    return
  fi
  sleep 3
  holding=$(rss_kib "$@")
  exec 9>&-  # the client closes its connections and ends
  wait "$client" 2>/dev/null || true
  idle_result="$before $holding $(awk '/^still open/ {print $3}' "$out")"
}
measure_idle() {
  say "compare: $idle_count idle keep-alive connections"
  idle_rss "$app_port" "$program_pid"
  read -r program_before program_holding program_open <<<"$idle_result"
  sleep 2
  # The same on a program that has served nothing yet: what the connections cost alone,
  # without what the load above left behind (threads, allocator arenas).
  fresh_app="$work/app-fresh"
  fresh_port=$(free_port)
  bench_app "$fresh_app" "$fresh_port" "$app/ui"
  start_program "$fresh_app" "$program"
  fresh_pid=$started_pid
  wait_http "http://127.0.0.1:$fresh_port/ui/small.css" || { cat "$fresh_app/stderr" >&2; exit 1; }
  idle_rss "$fresh_port" "$fresh_pid"
  read -r fresh_before fresh_holding fresh_open <<<"$idle_result"
  kill "$fresh_pid" 2>/dev/null || true
  sleep 2
  idle_rss "$nginx_port" $(nginx_processes "$nginx_pid")
  read -r nginx_before nginx_holding nginx_open <<<"$idle_result"
}
if selected idle; then measure_idle; fi

# ---- report -----------------------------------------------------------------------------

# The median of the numbers on standard input, one a line.
middle() {
  sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# median SCENARIO SERVER COLUMN (3 rps, 4 p50, 5 p99); sum for column 6 (errors)
median() {
  awk -F'\t' -v i="$1" -v s="$2" -v c="$3" '$1 == i && $2 == s {print $c}' "$results" | middle
}
# round_ratio SCENARIO COLUMN [OVER [UNDER]]: the median over the rounds of the value of
# server OVER (quillnest) over UNDER's (nginx) in the same round.
round_ratio() {
  awk -F'\t' -v i="$1" -v c="$2" -v a="${3:-quillnest}" -v b="${4:-nginx}" '$1 == i {v[$7 SUBSEP $2] = $c; rounds[$7] = 1}
    END {for (r in rounds) if (v[r SUBSEP b] > 0) printf "%.6f\n", v[r SUBSEP a] / v[r SUBSEP b]}' \
    "$results" | middle
}
total_errors() {
  awk -F'\t' -v i="$1" -v s="$2" '$1 == i && $2 == s {t += $6} END {print t + 0}' "$results"
}
two_places() { awk -v a="$1" 'BEGIN { printf "%.2f", a }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# cpu_ratio SCENARIO [SERVER]: the median over the rounds of the baseline's CPU time per
# request over SERVER's (quillnest; above 1: SERVER spends less per request).
cpu_ratio() {
  round_ratio "$1" 8 nginx "${2:-quillnest}"
}

printf '\n%-22s %-9s %12s %9s %9s %7s %7s %7s %7s  %s\n' scenario server req/s p50_ms p99_ms errors cpu_us ratio cpu_x target
met=0
targets=0
missed=()
for i in "${!scenarios[@]}"; do
  selected $((i + 1)) || continue
  IFS='|' read -r name _ _ _ _ _ baseline surl _ <<<"${scenarios[$i]}"
  q_rps=$(median "$i" quillnest 3); x_rps=$(median "$i" nginx 3)
  q_p99=$(median "$i" quillnest 5); x_p99=$(median "$i" nginx 5)
  q_err=$(total_errors "$i" quillnest); x_err=$(total_errors "$i" nginx)
  r=$(round_ratio "$i" 3)
  target="" verdict=""
  at_least_ratio() { target=">=$(two_places "$1")x"; at_least "$r" "$1" && verdict=met || verdict=MISSED; }
  case $i in
    0|1|2|3) at_least_ratio 1.2 ;;
    4) at_least_ratio 1.0 ;;
    6|10|11) target="" ;;
    7) at_least_ratio 0.8 ;;
    8|9) at_least_ratio 0.9 ;;
    12|13) at_least_ratio 0.8 ;;
    14|15) at_least_ratio 0.5 ;;
    16) at_least_ratio 0.8 ;;
    17) at_least_ratio 1.0 ;;
    18) target=">=2000/s, p99 <20 ms"
        at_least "$q_rps" 2000 && ! at_least "$q_p99" 20 && verdict=met || verdict=MISSED ;;
    5) p99r=$(round_ratio "$i" 5)
       target=">=1.20x, 0 errors, p99 <=1.00x (p99 $(two_places "$p99r")x)"
       [ "$q_err" -eq 0 ] && at_least "$r" 1.2 && at_least 1.0 "$p99r" && verdict=met || verdict=MISSED ;;
    19|20) at_least_ratio 1.4 ;;
    21) at_least_ratio 1.1 ;;
  esac
  [ -n "$verdict" ] && targets=$((targets + 1))
  if [ "$verdict" = met ]; then met=$((met + 1)); elif [ "$verdict" = MISSED ]; then missed+=("$name"); fi
  printf '%-22s %-9s %12.0f %9.3f %9.3f %7d %7.2f %7s %7s  %s\n' "$name" quillnest "$q_rps" "$(median "$i" quillnest 4)" "$q_p99" "$q_err" "$(median "$i" quillnest 8)" "$(two_places "$r")x" "$(two_places "$(cpu_ratio "$i")")x" "$target${verdict:+ $verdict}"
  printf '%-22s %-9s %12.0f %9.3f %9.3f %7d %7.2f\n' "" "$baseline" "$x_rps" "$(median "$i" nginx 4)" "$x_p99" "$x_err" "$(median "$i" nginx 8)"
  if [ -n "$surl" ]; then
    printf '%-22s %-9s %12.0f %9.3f %9.3f %7d %7.2f %7s %7s  %s\n' "" second "$(median "$i" second 3)" "$(median "$i" second 4)" \
      "$(median "$i" second 5)" "$(total_errors "$i" second)" "$(median "$i" second 8)" "$(two_places "$(round_ratio "$i" 3 second)")x" \
      "$(two_places "$(cpu_ratio "$i" second)")x" "to quillnest: $(two_places "$(round_ratio "$i" 3 second quillnest)")x, cpu_x $(two_places "$(round_ratio "$i" 8 quillnest second)")x; p99 $(two_places "$(round_ratio "$i" 5 second nginx)")x nginx's"
  fi
done

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
report_idle() {
  memory_verdict=MISSED
  [ "$program_open" = "$idle_count" ] && [ "$program_holding" -gt 0 ] && [ "$program_holding" -le $((64 * 1024)) ] && memory_verdict=met
  targets=$((targets + 1))
  [ "$memory_verdict" = met ] && met=$((met + 1)) || missed+=("idle memory")
  printf '\n%-22s %-9s %12s %12s %12s  %s\n' "$idle_count idle conns" server "RSS before" "RSS holding" "still open" target
  printf '%-22s %-9s %10s MiB %8s MiB %12s  %s\n' "after the runs" quillnest "$(mib "$program_before")" "$(mib "$program_holding")" "$program_open" "<=64 MiB $memory_verdict"
  printf '%-22s %-9s %10s MiB %8s MiB %12s\n' "fresh process" quillnest "$(mib "$fresh_before")" "$(mib "$fresh_holding")" "$fresh_open"
  printf '%-22s %-9s %10s MiB %8s MiB %12s\n' "" nginx "$(mib "$nginx_before")" "$(mib "$nginx_holding")" "$nginx_open"
}
if selected idle; then report_idle; fi
printf '\n(median of %d runs of %ds each, the servers taking turns at going first; errors summed over runs;\n' "$rounds" "$duration"
printf ' ratio = the median of the rounds'"'"' quillnest/nginx (or quillnest signed in/anonymous), judged unrounded against the targets;\n'
if [ -n "$second_port" ]; then
  printf ' cpu_us = server CPU time per request; cpu_x = the median of the rounds'"'"' baseline cpu_us/quillnest cpu_us;\n'
  printf ' second: the second build (SECOND_PROGRAM), its ratio and cpu_x to the baseline, then to quillnest)\n'
else
  printf ' cpu_us = server CPU time per request; cpu_x = the median of the rounds'"'"' baseline cpu_us/quillnest cpu_us)\n'
fi
summary="Summary: $met of $targets targets met"
for i in "${!missed[@]}"; do
  [ "$i" -eq 0 ] && summary+="; missed: " || summary+="; "
  summary+="${missed[$i]}"
done
echo "$summary (load average during the run: $load_before -> $(cut -d' ' -f1-3 /proc/loadavg))"
