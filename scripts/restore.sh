#!/usr/bin/env bash
# Loads a dump that scripts/backup.sh wrote (plain or gzip-compressed) into the configured
# database, all or nothing:
#   1. the whole file is checked first: a whole gzip stream (gzip -t), a dump's first
#      line, the completion line mariadb-dump writes last, and no CREATE DATABASE or USE
#      (which would load into another database than the scratch one);
#   2. a database that holds pages (a `page` table with rows) is left alone unless
#      --force is given;
#   3. the dump is loaded into a new scratch database beside the configured one and
#      brought to the newest schema there (scripts/schema.sh);
#   4. one RENAME TABLE statement, which MariaDB carries out whole or not at all, moves
#      the configured database's tables into a database named <database>_replaced_<time>
#      (kept, for the operator to drop) and the scratch database's tables into the
#      configured one.
# A failure before step 4 drops the scratch database and leaves the configured one as it
# was. Writes that the site makes while the restore runs are in the replaced tables.
#
#   bash scripts/restore.sh [--force] [--config FILE] [--account FILE] FILE
#
# The account must be allowed to create and drop databases and to create, alter, lock
# and fill tables (--account names one; the server's own account may not).
set -euo pipefail
SITE_SCRIPT=restore
source "$(dirname "$0")/mariadb.sh"
source "$(dirname "$0")/site.sh"

site_arguments "usage: bash scripts/restore.sh [--force] [--config FILE] [--account FILE] FILE" --force 1 "$@"
dump=$SITE_FILE
[ -f "$dump" ] && [ -r "$dump" ] || site_fail "$dump: no such file, or it cannot be read"

# 1. The whole file, before anything else.
reader=(cat --)
if [ "$(head -c 2 -- "$dump" | od -An -tx1 | tr -d ' \n')" = 1f8b ]; then
  problem=$(gzip -t -- "$dump" 2>&1) || site_fail "$dump is a damaged gzip file, nothing restored: $problem"
  reader=(gzip -dc --)
fi
# (Pipes that stop reading early end the reader with SIGPIPE, hence "|| true".)
opening=$("${reader[@]}" "$dump" | head -c 4096 | head -n 3 | tr -d '\0' || true)
[[ $opening == *"-- MariaDB dump "* || $opening == *"-- MySQL dump "* ]] ||
  site_fail "$dump is not a dump that mariadb-dump wrote (it does not begin as one), nothing restored"
site_dump_completed "$dump" "${reader[@]}" ||
  site_fail "$dump is cut short (its last line is not mariadb-dump's \"-- Dump completed\"), nothing restored"
named=$("${reader[@]}" "$dump" | grep -a -m 1 -E '^(USE |CREATE DATABASE )' | tr -d '\0' || true)
[ -z "$named" ] ||
  site_fail "$dump names a database (\"${named:0:80}\"): it was made with --databases or --all-databases; restore takes the dump of one database as backup.sh writes it, nothing restored"

scratch=
replaced=
# The scratch database holds a copy; the one for the replaced tables is dropped only while
# it is empty (the swap did not happen, or a signal came before it was said to have).
cleanup() {
  if [ -n "$scratch" ] && ! site_query "DROP DATABASE IF EXISTS $(sql_name "$scratch")"; then
    echo "restore: could not drop the scratch database $scratch; drop it by hand" >&2
  fi
  if [ -n "$replaced" ] &&
    [ "$(site_query "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = $(sql_text "$replaced")")" = 0 ]; then
    site_query "DROP DATABASE IF EXISTS $(sql_name "$replaced")" || true
  fi
  site_close
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

site_open
database=$SITE_DATABASE
database_text=$(sql_text "$database")
[ "$(site_query "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = $database_text")" = 1 ] ||
  site_fail "there is no database $database on this server; create it first (scripts/mariadb.sh's mariadb_provision shows how), nothing restored"
schema_lock "$database" site_client || exit 1

# 2. Pages are what members wrote.
if [ "$(site_query "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = $database_text AND TABLE_NAME = 'page'")" = 1 ]; then
  pages=$(site_query "SELECT COUNT(*) FROM $(sql_name "$database").\`page\`")
  if [ "$pages" != 0 ] && ! site_flag --force; then
    site_fail "database $database holds pages ($pages rows in its page table), which the restore would replace; give --force to restore anyway (its tables are then kept in a database beside it), nothing restored"
  fi
fi

# 3. The scratch database, with the configured one's character set, so that tables an
# upgrade file makes come out the same.
stem=$(printf '%s' "$database" | tr -c 'A-Za-z0-9_' '_' | cut -c 1-32)
stamp=$(date -u +%Y%m%d%H%M%S)
defaults=$(site_query "SELECT CONCAT('CHARACTER SET ', DEFAULT_CHARACTER_SET_NAME, ' COLLATE ', DEFAULT_COLLATION_NAME) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = $database_text")
# (The cleanup drops these two databases; they are named only once this script made them.)
candidate="${stem}_restoring_$$"
site_query "CREATE DATABASE $(sql_name "$candidate") $defaults" || site_fail "cannot create the scratch database $candidate (see above), nothing restored"
scratch=$candidate
echo "restore: loading $dump into the scratch database $scratch"
# No client commands from the file (--binary-mode, --sandbox): it holds SQL only.
set +e
"${reader[@]}" "$dump" | site_client --batch --binary-mode --sandbox --skip-reconnect -- "$scratch"
statuses=("${PIPESTATUS[@]}")
set -e
[ "${statuses[0]}" -eq 0 ] || site_fail "cannot read $dump (exit status ${statuses[0]}), nothing restored"
[ "${statuses[1]}" -eq 0 ] || site_fail "the dump did not load (see above), nothing restored"
schema_migrate "$scratch" site_client || site_fail "the dump's tables could not be brought to the newest schema (see above), nothing restored"

# 4. The swap.
tables_of() {
  site_query "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = $(sql_text "$1") ORDER BY TABLE_NAME"
}
renames=()
current=$(tables_of "$database")
if [ -n "$current" ]; then
  candidate="${stem}_replaced_${stamp}_$$"
  site_query "CREATE DATABASE $(sql_name "$candidate") $defaults" || site_fail "cannot create the database $candidate for the replaced tables (see above), nothing restored"
  replaced=$candidate
  while IFS= read -r table; do
    renames+=("$(sql_name "$database").$(sql_name "$table") TO $(sql_name "$replaced").$(sql_name "$table")")
  done <<<"$current"
fi
loaded=$(tables_of "$scratch")
if [ -n "$loaded" ]; then
  while IFS= read -r table; do
    renames+=("$(sql_name "$scratch").$(sql_name "$table") TO $(sql_name "$database").$(sql_name "$table")")
  done <<<"$loaded"
fi
if [ ${#renames[@]} -gt 0 ]; then
  statement="RENAME TABLE $(printf '%s, ' "${renames[@]}")"
  site_query "${statement%, }" || site_fail "the tables could not be swapped (see above), nothing restored"
fi
schema_unlock
echo "restore: database $database now holds the tables of $dump"
if [ -n "$replaced" ]; then
  echo "restore: the tables it held before are in the database $replaced; drop it (DROP DATABASE \`$replaced\`) once you no longer need them"
fi
