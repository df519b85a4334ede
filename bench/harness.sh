# Sourced by the benchmark harnesses, from the project's root folder.

# harness_workspace NAME: a temporary folder $work (/tmp/quillnest-NAME.XXXXXX), the
# list $pids of the processes the harness starts, and a clean-up on exit or interrupt
# that ends them, stops the harness's MariaDB (scripts/mariadb.sh, sourced here) and
# removes the folder, unless KEEP=1.
harness_workspace() {
  harness_name=$1
  work=$(mktemp -d "/tmp/quillnest-$1.XXXXXX")
  pids=()
  source scripts/mariadb.sh
  trap harness_cleanup INT TERM EXIT
}

harness_cleanup() {
  trap - INT TERM EXIT
  local pid
  # A stopped MariaDB (the soak's hung phase) cannot end.
  [ -n "${MARIADB_PID:-}" ] && kill -CONT "$MARIADB_PID" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  mariadb_stop
  if [ "${KEEP:-0}" = 1 ]; then
    printf '%s: kept %s\n' "$harness_name" "$work" >&2
  else
    rm -rf "$work"
  fi
}

# free_port prints a TCP port that nothing on this machine uses now, picked at random
# from 20000-31999 so that calls in a row rarely meet the same one; bind it soon after.
free_port() {
  local port
  for _ in $(seq 500); do
    port=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -Htan "( sport = :$port )")" ]; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port on this machine" >&2
  return 1
}

# wait_http URL: until the URL answers at all (bounded).
wait_http() {
  for _ in $(seq 300); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  printf '%s: %s did not answer\n' "$harness_name" "$1" >&2
  return 1
}

# ---- what bench/compare.sh and bench/syscalls.sh serve, the same in both ----------------

# bench_mariadb [CPUS]: the harness's MariaDB on a free port ($db_port), pinned to CPUS when
# given, with the database quillnest_bench of the user quillnest_bench ($db_password).
bench_mariadb() {
  db_port=$(free_port)
  db_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  mariadb_start "$work/mariadb" 127.0.0.1 "$db_port"
  pids+=("$MARIADB_PID")
  [ -n "${1:-}" ] && taskset -a -p -c "$1" "$MARIADB_PID" >/dev/null
  mariadb_provision quillnest_bench quillnest_bench "$db_password"
}

# bench_ui_files DIR: the files served from ui/: small.css (4 KB), medium.js (50 KB) and
# large.bin (1 MiB of random bytes).
bench_ui_files() {
  local css_line='.page { margin: 0 0 1.5rem; padding: 0.75rem 1rem; border-left: 3px solid #8a6d3b; }\n'
  local js_line='document.querySelectorAll(".tag").forEach((el) => el.addEventListener("click", toggle));\n'
  mkdir -p "$1"
  head -c 4096 < <(yes "$(printf "$css_line")") >"$1/small.css"
  head -c 51200 < <(yes "$(printf "$js_line")") >"$1/medium.js"
  head -c 1048576 /dev/urandom >"$1/large.bin"
}

# bench_app DIR PORT UI [DB_SETTINGS [SECTIONS]]: the program's working folder with its
# configuration and the bench templates, on the harness's MariaDB ($db_port, user and
# database quillnest_bench, $db_password); DB_SETTINGS are more members of "db" (and
# DB_MAX_IDLE, DB_MAX_STATEMENTS and DB_MAX_OPEN its "maxIdle", "maxStatements" and
# "maxOpen"), SECTIONS more sections, and $ui_recheck the "uiRecheckSeconds" (0: unset).
bench_app() {
  local dir=$1 port=$2 ui=$3 db_settings="${4:-}" sections="${5:-}" recheck=""
  [ -n "${DB_MAX_IDLE:-}" ] && db_settings="$db_settings, \"maxIdle\": $DB_MAX_IDLE"
  [ -n "${DB_MAX_STATEMENTS:-}" ] && db_settings="$db_settings, \"maxStatements\": $DB_MAX_STATEMENTS"
  [ -n "${DB_MAX_OPEN:-}" ] && db_settings="$db_settings, \"maxOpen\": $DB_MAX_OPEN"
  [ "$ui_recheck" -gt 0 ] && recheck=", \"uiRecheckSeconds\": $ui_recheck"
  mkdir -p "$dir/view"
  cp -r bench/fixtures/templates "$dir/view/templates"
  (umask 077 && cat >"$dir/quillnest.json" <<JSON
{
  "view": {"title": "Quillnest Archive"},
  "db": {"username": "quillnest_bench", "password": "$db_password", "database": "quillnest_bench",
         "address": "127.0.0.1:$db_port"$db_settings},
  "server": {"host": "127.0.0.1", "port": $port, "ui": "$ui"$recheck},
  "Wiki": {"url": "http://127.0.0.1:9/w/api.php"}$sections
}
JSON
  )
}

# bench_nginx FOLDER PORT CPUS HTML UI_ROOT CONNECTIONS: starts nginx from FOLDER, pinned
# to CPUS with one worker per CPU, serving HTML/index.html on /, HTML/signed-in.html on
# /signed-in and UI_ROOT/ui/ on /ui/, with room for CONNECTIONS connections a worker;
# sets started_pid and adds it to $pids. Set up as an operator tuning it for this load
# would: each worker its own listening socket (reuseport, so the kernel spreads
# connections evenly), descriptors and metadata of the files kept open for $ui_recheck
# seconds (0: no open_file_cache), sendfile with tcp_nopush, and no access log; nor a
# line in the error log for every missing file (log_not_found), which the program does
# not write either.
bench_nginx() {
  local prefix=$1 port=$2 cpus=$3 html=$4 ui_root=$5 connections=$6 file_cache="  open_file_cache off;"
  [ "$ui_recheck" -gt 0 ] && file_cache="  open_file_cache max=1000 inactive=${ui_recheck}s;
  open_file_cache_valid ${ui_recheck}s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;"
  local workers
  workers=$(awk -F, '{n = 0; for (i = 1; i <= NF; i++) {split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1)} print n}' <<<"$cpus")
  mkdir -p "$prefix/temp"
  cat >"$prefix/nginx.conf" <<NGINX
daemon off;
worker_processes $workers;
worker_rlimit_nofile $(ulimit -n);
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events {
  worker_connections $connections;
}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  charset utf-8;
  access_log off;
  log_not_found off;
  # The same compression as the program's default: HTML (nginx's only gzip type unless
  # told more) of 1 KiB and more at level 1, for requests that accept gzip.
  gzip on;
  gzip_comp_level 1;
  gzip_min_length 1024;
  gzip_vary on;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
$file_cache
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  server {
    listen 127.0.0.1:$port reuseport;
    server_name localhost;
    location = / {
      root $html;
      try_files /index.html =404;
    }
    location = /signed-in {
      root $html;
      default_type text/html;
      try_files /signed-in.html =404;
    }
    location /ui/ {
      root $ui_root;
    }
    location / {
      return 404;
    }
  }
}
NGINX
  (exec taskset -c "$cpus" nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf") &
  started_pid=$!
  pids+=("$started_pid")
}
