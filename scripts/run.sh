#!/usr/bin/env bash
# Sets everything up and runs the server from the project folder: installs what is
# missing, builds, starts a local MariaDB (data in .data/, git-ignored) with the schema,
# writes a sample quillnest.json when there is none, and serves the sample templates and
# UI. Ctrl-C stops the server and the database this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLNEST_TESTS=OFF >/dev/null
cmake --build build --target quillnest -j "$(nproc)"

if [ ! -f quillnest.json ]; then
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  umask 077
  cat >quillnest.json <<JSON
{
  "view": {"title": "Quillnest Archive"},
  "db": {"username": "quillnest", "password": "$password", "database": "quillnest",
         "address": "127.0.0.1:3306"},
  "server": {"host": "127.0.0.1", "port": 8080, "ui": "ui"},
  "Wiki": {"url": "http://127.0.0.1:8081/w/api.php"}
}
JSON
  umask 022
  echo "Wrote a sample quillnest.json (edit it to point at your wiki)."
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

source scripts/mariadb.sh
server_pid=
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  mariadb_stop
  echo "Stopped."
}
trap cleanup INT TERM EXIT

mariadb_start "$project/.data/mariadb" "$db_host" "$db_port"
mariadb_provision "$db_name" "$db_user" "$db_password"

./build/quillnest &
server_pid=$!
echo "Quillnest is running: open http://${host:-127.0.0.1}:${port}/  (Ctrl-C stops it)"
wait "$server_pid" || true
