#!/usr/bin/env bash
# Sets everything up and runs the server from the project folder: installs what is
# missing, builds, finds or starts the database (see "Database" below), writes a sample
# quillnest.json when there is none, and serves the sample templates and UI. It says
# "is running" once the server answers, and exits non-zero with the reason when the
# server or the database cannot start. Ctrl-C, SIGTERM or a closed terminal (SIGHUP)
# stops the server and the database this script started.
#
# Database: when nothing answers at db.address (127.0.0.1:3306 when unset), the script
# starts a MariaDB of its own with its data in .data/ (git-ignored), creates the
# database and the user of quillnest.json, sets that user's password to the one in
# quillnest.json, and applies schema.sql. When a database server already answers there
# (one run elsewhere), the script uses it as it is: it checks that the configured user
# can sign in and read both tables, and refuses with the reason when not.
# (schema.sql, or the upgrades an older database lacks: scripts/schema.sh; a database
# run elsewhere is only checked: scripts/migrate.sh --check.)
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
server_pid_file="$project/.data/quillnest.pid"  # while the server that this script started runs
jobs=${JOBS:-$(nproc)}

fail() {
  echo "run: $*" >&2
  exit 1
}

bash scripts/setup.sh
# The same build folder and configuration as scripts/test.sh, so that neither command
# undoes the other's configuration or forces a rebuild; this one builds only the server.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLNEST_TESTS=ON >/dev/null
cmake --build build --target quillnest -j "$jobs"

if [ ! -f quillnest.json ]; then
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  umask 077
  cat >quillnest.json <<JSON
{
  "view": {"title": "Quillnest Archive"},
  "db": {"username": "quillnest", "password": "$password", "database": "quillnest",
         "address": "127.0.0.1:3306"},
  "server": {"host": "127.0.0.1", "port": 8080, "ui": "ui", "securityHeaders": true},
  "log": {"access": "stderr", "format": "combined"},
  "Wiki": {"url": "http://127.0.0.1:8081/w/api.php"}
}
JSON
  umask 022
  echo "Wrote a sample quillnest.json (edit it to point at your wiki)."
fi

# The server reads the first of its configuration places that opens; these two come
# before the project folder's file.
for earlier in /etc/orvane/quillnest.json "${HOME:-}/.config/orvane/quillnest.json"; do
  if [ -r "$earlier" ]; then
    fail "$earlier exists and the server would read it instead of $project/quillnest.json; move it away or run the server yourself"
  fi
done

if ! problem=$(jq -e 'type == "object"' quillnest.json 2>&1 >/dev/null); then
  fail "$project/quillnest.json is not a JSON object${problem:+: $problem}"
fi
setting() { jq -r "$1 // empty" quillnest.json; }
db_user=$(setting .db.username)
db_password=$(setting .db.password)
db_name=$(setting .db.database)
db_address=$(setting .db.address)
db_address=${db_address:-127.0.0.1:3306}
db_host=${db_address%:*}
db_port=${db_address##*:}
host=$(setting .server.host)
port=$(setting .server.port)
[ -n "$db_user" ] && [ -n "$db_name" ] || fail "$project/quillnest.json: db.username and db.database must be set"
[ -n "$port" ] && [ "$port" != 0 ] || fail "$project/quillnest.json: server.port must be set to a port other than 0"

source scripts/mariadb.sh
server_pid=
cleanup() {
  local status=$1
  trap - EXIT
  # The server lets requests in flight finish; a second signal here stops it at once.
  trap '[ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null || true' INT TERM HUP
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    while kill -0 "$server_pid" 2>/dev/null; do wait "$server_pid" 2>/dev/null || true; done
  fi
  mariadb_stop
  rm -f "$server_pid_file"
  echo "Stopped." 2>/dev/null || true
  exit "$status"
}
trap 'cleanup $?' EXIT
trap 'cleanup 0' INT TERM HUP

answers() { timeout 2 bash -c ": </dev/tcp/$1/$2" 2>/dev/null; }

datadir="$project/.data/mariadb"
# A server and a database that an earlier run could not stop (it was killed with SIGKILL).
# (A rebuilt program leaves the old one's link to its file marked as deleted.)
leftover_exe=
if leftover=$(cat "$server_pid_file" 2>/dev/null) && [ -n "$leftover" ]; then
  leftover_exe=$(readlink "/proc/$leftover/exe" 2>/dev/null || true)
fi
if [ -n "$leftover_exe" ] && [ "${leftover_exe% (deleted)}" = "$(pwd -P)/build/quillnest" ]; then
  echo "run: stopping the server an earlier run left running (pid $leftover)"
  kill -TERM "$leftover" 2>/dev/null || true
  for _ in $(seq 150); do kill -0 "$leftover" 2>/dev/null || break; sleep 0.1; done
fi
rm -f "$server_pid_file"
if leftover=$(cat "$datadir/mariadb.pid" 2>/dev/null) && [ -n "$leftover" ] &&
  tr '\0' '\n' <"/proc/$leftover/cmdline" 2>/dev/null | grep -qxF -- "--datadir=$datadir/db"; then
  echo "run: stopping the database server an earlier run left running (pid $leftover)"
  MARIADB_PID=$leftover
  mariadb_stop
fi

if answers "$db_host" "$db_port"; then
  echo "run: a database server answers at $db_address; using it"
  if ! problem=$(MYSQL_PWD=$db_password mariadb --no-defaults --protocol=tcp -h "$db_host" -P "$db_port" \
    -u "$db_user" "$db_name" -e 'SELECT 1 FROM `tag` LIMIT 0; SELECT 1 FROM `user` LIMIT 0' 2>&1); then
    fail "the database server at $db_address refused the configured user: $problem
run: create the user and database of quillnest.json there and apply schema.sql, or point db.address at a free port so that this command starts a database of its own"
  fi
  bash scripts/migrate.sh --check --config quillnest.json || fail "the database at $db_address needs upgrading first (see above)"
else
  mariadb_start "$datadir" "$db_host" "$db_port" || fail "the database server did not start (see above)"
  mariadb_provision "$db_name" "$db_user" "$db_password" || fail "the database could not be set up (see above)"
fi

# The address to try: the configured host, or this machine when the server listens on
# every interface.
probe=$host
case $probe in "" | 0.0.0.0) probe=127.0.0.1 ;; "::" | "[::]") probe="[::1]" ;; esac
probe=${probe#[}
probe=${probe%]}
url_host=$probe
case $url_host in *:*) url_host="[$url_host]" ;; esac
url="http://$url_host:$port/"
# Another program answering there would pass for this server below.
if answers "$probe" "$port"; then
  fail "something already listens on $url_host:$port (server.host and server.port in quillnest.json)"
fi

# In a session of its own, so that the signals a terminal sends to its foreground jobs
# (Ctrl-C, the hang-up when it closes) reach this script alone, which then stops the
# server once: a second signal would cut the requests in flight short.
setsid ./build/quillnest &
server_pid=$!
mkdir -p .data
echo "$server_pid" >"$server_pid_file"

tries=0
until kill -0 "$server_pid" 2>/dev/null && curl -s -o /dev/null --max-time 1 "$url"; do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    status=0
    wait "$server_pid" || status=$?
    server_pid=
    fail "the server stopped with exit status $status before it answered (its log is above)"
  fi
  tries=$((tries + 1))
  [ $tries -le 300 ] || fail "the server did not answer at $url within 30 s"
  sleep 0.1
done
echo "Quillnest is running: open $url  (Ctrl-C stops it)"

status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "the server ended with exit status $status"
