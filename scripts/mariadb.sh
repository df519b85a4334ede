#!/usr/bin/env bash
# Shell functions to run a private MariaDB server on a data folder of our own.
# Source this file; the functions set MARIADB_PID.

source "$(dirname "${BASH_SOURCE[0]}")/schema.sh"

# mariadb_start DATADIR HOST PORT: initialises DATADIR when empty, starts the server
# listening on HOST:PORT only, and waits until it answers.
mariadb_start() {
  local datadir=$1 host=$2 port=$3
  mkdir -p "$datadir"
  datadir=$(cd "$datadir" && pwd)
  local user_args=()
  [ "$(id -u)" -eq 0 ] && user_args=(--user=root)
  # A MariaDB server deletes every "#sql" file in its tmpdir when it starts: in a
  # shared folder, the temporary tables of other servers.
  mkdir -p "$datadir/tmp"
  if [ ! -d "$datadir/db/mysql" ]; then
    mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$datadir/db" --tmpdir="$datadir/tmp" \
      --auth-root-authentication-method=socket --skip-test-db >"$datadir/install.log" 2>&1 ||
      { cat "$datadir/install.log" >&2; return 1; }
  fi
  mariadbd --no-defaults "${user_args[@]}" --datadir="$datadir/db" --tmpdir="$datadir/tmp" \
    --bind-address="$host" --port="$port" --socket="$datadir/mariadb.sock" \
    --pid-file="$datadir/mariadb.pid" --log-error="$datadir/mariadb.log" \
    --skip-name-resolve >/dev/null 2>&1 &
  MARIADB_PID=$!
  MARIADB_SOCKET="$datadir/mariadb.sock"
  local tries=0
  until mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot -e 'SELECT 1' >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 "$MARIADB_PID" 2>/dev/null; then
      echo "MariaDB did not start; its log:" >&2
      tail -n 30 "$datadir/mariadb.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

# mariadb_sql SQL...: runs statements as the server's root user over its socket.
mariadb_sql() {
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot "$@"
}

# mariadb_provision DATABASE USER PASSWORD: creates the database (utf8) and an account
# on 127.0.0.1 and localhost with the rights the program needs, then brings the tables to
# the newest schema (scripts/schema.sh: schema.sql for a new database, the upgrade files
# for an older one).
# An account that exists already gets PASSWORD, so that it matches the configuration.
mariadb_provision() {
  local database=$1 user=$2 password=$3
  mariadb_sql <<SQL
CREATE DATABASE IF NOT EXISTS $(sql_name "$database") CHARACTER SET utf8 COLLATE utf8_general_ci;
CREATE USER IF NOT EXISTS $(sql_text "$user")@'127.0.0.1' IDENTIFIED BY $(sql_text "$password");
CREATE USER IF NOT EXISTS $(sql_text "$user")@'localhost' IDENTIFIED BY $(sql_text "$password");
ALTER USER $(sql_text "$user")@'127.0.0.1' IDENTIFIED BY $(sql_text "$password");
ALTER USER $(sql_text "$user")@'localhost' IDENTIFIED BY $(sql_text "$password");
GRANT SELECT, INSERT, UPDATE, DELETE ON $(sql_name "$database").* TO $(sql_text "$user")@'127.0.0.1';
GRANT SELECT, INSERT, UPDATE, DELETE ON $(sql_name "$database").* TO $(sql_text "$user")@'localhost';
SQL
  schema_migrate "$database" mariadb_sql
}

# SQL literals for the values above: a quoted text, and a quoted name.
sql_text() { printf "'%s'" "$(printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/''/g")"; }
sql_name() { printf '`%s`' "$(printf '%s' "$1" | sed 's/`/``/g')"; }

# mariadb_stop: stops the server that mariadb_start started, by its PID.
mariadb_stop() {
  if [ -n "${MARIADB_PID:-}" ] && kill -0 "$MARIADB_PID" 2>/dev/null; then
    kill "$MARIADB_PID" 2>/dev/null || true
    local tries=0
    while kill -0 "$MARIADB_PID" 2>/dev/null && [ $tries -lt 300 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  MARIADB_PID=
}
