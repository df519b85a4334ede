#!/usr/bin/env bash
# System calls and CPU time per request, of the program's builds and of nginx, on
# loopback only:
#
#   bash bench/syscalls.sh [NAME=PROGRAM ...]
#
# Unlike req/s, both hardly depend on what else the machine is doing, so builds can be
# compared on a busy machine. Each NAME=PROGRAM is a build of the program (default: the
# Release build in BUILD_DIR, build-bench/, built first, as "quillnest"); the program's
# configuration, its ui/ files and nginx are set up as bench/compare.sh sets them up (the
# shared parts are in bench/harness.sh). Each server runs on SERVER_CPUS and, for every
# row, under a bounded wrk load (THREADS threads and CONNECTIONS connections on WRK_CPUS,
# for LOAD_SECONDS a row after a one-second warm-up) while `perf stat` counts the system
# calls its threads enter and the CPU time they use (task-clock, and the kernel's share of
# it from /proc); both are divided by the requests wrk saw answered. Then `strace -c -f`
# over SEQUENTIAL requests, one after another on one keep-alive connection of curl, for
# the same rows (none when SEQUENTIAL is 0).
# Environment: LOAD_SECONDS (4), THREADS (4), CONNECTIONS (64), SEQUENTIAL (2000),
# SERVER_CPUS (1,2), WRK_CPUS (3-6), UI_RECHECK (3600, as in bench/compare.sh),
# BUILD_DIR (build-bench), KEEP=1 keeps the work folder. The six-CPU layout of
# bench/compare.sh's rows 20 to 22: SERVER_CPUS=1-6 WRK_CPUS=7-12 THREADS=6.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
seconds=${LOAD_SECONDS:-4}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
sequential=${SEQUENTIAL:-2000}
server_cpus=${SERVER_CPUS:-1,2}
wrk_cpus=${WRK_CPUS:-3-6}
ui_recheck=${UI_RECHECK:-3600}
build=${BUILD_DIR:-build-bench}
[[ $build = /* ]] || build="$project/$build"

bash scripts/setup.sh nginx wrk strace linux-perf
for f in /etc/orvane/quillnest.json; do
  [ -e "$f" ] && { echo "syscalls: $f exists and would be read instead of the harness's configuration" >&2; exit 1; }
done
builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLNEST_TESTS=OFF \
    -DQUILLNEST_BENCH=ON >/dev/null
  cmake --build "$build" --target quillnest -j "${JOBS:-8}" >/dev/null
  builds=("quillnest=$build/quillnest")
fi

source bench/harness.sh
harness_workspace syscalls
chmod 755 "$work"  # nginx workers (another user) read the ui/ folder and the page

bench_mariadb

files="$work/files"  # the ui/ folder, under files/ for nginx's root
bench_ui_files "$files/ui"
site="$work/nginx"
mkdir -p "$site/html"

# label|path|the status it must answer
rows=("GET /|/|200" "GET 4 KB file|/ui/small.css|200" "GET 50 KB file|/ui/medium.js|200" "GET missing (404)|/ui/missing.html|404")

ticks_per_second=$(getconf CLK_TCK)
# user_system_ticks PIDS: the user and the system CPU time the processes have used, in
# clock ticks.
user_system_ticks() {
  local pid user=0 system=0 fields
  for pid in $1; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    user=$((user + $(awk '{print $12}' <<<"$fields")))
    system=$((system + $(awk '{print $13}' <<<"$fields")))
  done
  echo "$user $system"
}

# measure NAME PORT PIDS: one line per row under load, into $work/load.txt, and the
# strace table of the sequential requests, into $work/sequential.txt.
measure() {
  local name=$1 port=$2 serving=$3 row label path status url out requests
  for row in "${rows[@]}"; do
    IFS='|' read -r label path status <<<"$row"
    url="http://127.0.0.1:$port$path"
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = "$status" ] ||
      { echo "syscalls: $name did not answer $url with $status" >&2; exit 1; }
    taskset -c "$wrk_cpus" wrk -t "$threads" -c "$connections" -d1s "$url" >/dev/null
    out="$work/perf.$name.${path//\//_}"
    local before after
    before=$(user_system_ticks "$serving")
    perf stat -x, -o "$out" -e task-clock -e 'syscalls:sys_enter_*' -p "${serving// /,}" -- \
      taskset -c "$wrk_cpus" wrk -t "$threads" -c "$connections" -d"${seconds}s" "$url" >"$out.wrk" 2>"$out.err"
    after=$(user_system_ticks "$serving")
    requests=$(awk '/ requests in / {print $1}' "$out.wrk")
    awk -F, -v n="$requests" -v name="$name" -v label="$label" -v before="$before" -v after="$after" -v hz="$ticks_per_second" '
      $3 == "task-clock" { cpu = $1 }
      $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {
        call = $3; sub(/^syscalls:sys_enter_/, "", call)
        per = $1 / n; total += per
        if (per >= 0.005) calls = calls sprintf(" %s %.3f", call, per)
      }
      END {
        split(before, b, " "); split(after, a, " ")
        user = a[1] - b[1]; sys = a[2] - b[2]
        printf "%-9s %-18s %9d %8.2f %6.0f%% %7.3f %s\n", name, label, n, cpu * 1000 / n,
          (user + sys > 0 ? 100 * sys / (user + sys) : 0), total, calls }' \
      "$out" >>"$work/load.txt"
  done
  [ "$sequential" -gt 0 ] || return 0
  for row in "${rows[@]}"; do
    IFS='|' read -r label path _ <<<"$row"
    url="http://127.0.0.1:$port$path"
    local config="$work/curl.config"
    : >"$config"
    for _ in $(seq "$sequential"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$config"; done
    out="$work/strace.$name.${path//\//_}"
    local tracer_pids=() pid
    for pid in $serving; do
      strace -c -f -q -o "$out.$pid" -p "$pid" &
      tracer_pids+=($!)
    done
    sleep 1  # strace attaches to every thread
    curl -s -K "$config"
    for pid in "${tracer_pids[@]}"; do kill -INT "$pid"; wait "$pid" 2>/dev/null || true; done
    cat "$out".* | awk -v n="$sequential" -v name="$name" -v label="$label" '
      $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { call = $NF; count[call] += $4 }
      END {
        line = sprintf("%-9s %-18s", name, label)
        for (c in count) if (count[c] / n >= 0.005) { total += count[c] / n; line = line sprintf(" %s %.2f", c, count[c] / n) }
        printf "%s  (total %.2f)\n", line, total }' >>"$work/sequential.txt"
  done
}

for build in "${builds[@]}"; do
  name=${build%%=*}
  program=${build#*=}
  [[ $program = /* ]] || program="$project/$program"
  app="$work/app-$name"
  port=$(free_port)
  bench_app "$app" "$port" "$files/ui"
  (cd "$app" && HOME="$app" exec taskset -c "$server_cpus" "$program" >"$app/stdout" 2>"$app/stderr") &
  pid=$!
  pids+=("$pid")
  wait_http "http://127.0.0.1:$port/" || { cat "$app/stderr" >&2; exit 1; }
  # nginx serves the page the first build rendered, as bench/compare.sh's nginx does.
  [ -s "$site/html/index.html" ] || curl -sf "http://127.0.0.1:$port/" -o "$site/html/index.html"
  measure "$name" "$port" "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

nginx_port=$(free_port)
bench_nginx "$site" "$nginx_port" "$server_cpus" "$site/html" "$files" 4096
nginx_pid=$started_pid
wait_http "http://127.0.0.1:$nginx_port/" || { cat "$site/error.log" >&2; exit 1; }
measure nginx "$nginx_port" "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

printf '\nUnder load (wrk -t%s -c%s, %ss; servers on CPUs %s): per request\n' "$threads" "$connections" "$seconds" "$server_cpus"
printf '%-9s %-18s %9s %8s %7s %7s  %s\n' server row requests cpu_us kernel calls "by call (>= 0.005)"
cat "$work/load.txt"
if [ "$sequential" -gt 0 ]; then
  printf '\n%s sequential keep-alive requests of one curl, strace -c -f: calls per request\n' "$sequential"
  cat "$work/sequential.txt"
fi
