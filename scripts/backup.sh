#!/usr/bin/env bash
# Writes a consistent dump of the configured database to FILE while the site serves and
# takes writes: one transaction's snapshot of every table (mariadb-dump
# --single-transaction), so the dump holds every write committed before it began and
# none of those that come later. gzip-compressed when FILE ends in ".gz". The dump goes
# to a temporary file beside FILE, is checked, flushed to disk and only then renamed to
# FILE, so a failed backup leaves no partial file there (and an older FILE as it was).
#
#   bash scripts/backup.sh [--config FILE] [--account FILE] FILE
#
# The account needs SELECT on the database (the server's own account has it); the dump
# holds the tables, their rows, triggers and stored routines, but no CREATE DATABASE or
# USE, so that scripts/restore.sh can load it under any name.
set -euo pipefail
SITE_SCRIPT=backup
source "$(dirname "$0")/mariadb.sh"
source "$(dirname "$0")/site.sh"

site_arguments "usage: bash scripts/backup.sh [--config FILE] [--account FILE] FILE" "" 1 "$@"
target=$SITE_FILE
[ ! -d "$target" ] || site_fail "$target is a folder; name the file to write"
folder=$(dirname -- "$target")
[ -d "$folder" ] && [ -w "$folder" ] || site_fail "cannot write into the folder $folder"

partial=
cleanup() {
  [ -z "$partial" ] || rm -f -- "$partial"
  site_close
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

site_open

# --single-transaction gives one snapshot of InnoDB tables only; other engines are read
# as they change.
others=$(site_query "SELECT GROUP_CONCAT(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = $(sql_text "$SITE_DATABASE") AND TABLE_TYPE = 'BASE TABLE' AND ENGINE <> 'InnoDB'")
if [ -n "$others" ] && [ "$others" != NULL ]; then
  echo "backup: warning: tables not on InnoDB are not read in the dump's snapshot and may be inconsistent: $others" >&2
fi

partial=$(mktemp -- "$folder/.$(basename -- "$target").partial.XXXXXX") || site_fail "cannot create a temporary file in $folder"
errors="$SITE_FOLDER/dump.err"
compress=(cat)
case $target in *.gz) compress=(gzip -c) ;; esac
# --hex-blob keeps binary columns byte for byte; utf8mb4 every character.
set +e
site_dump --single-transaction --quick --routines --triggers --hex-blob --default-character-set=utf8mb4 \
  -- "$SITE_DATABASE" 2>"$errors" | "${compress[@]}" >"$partial"
statuses=("${PIPESTATUS[@]}")
set -e
if [ "${statuses[0]}" -ne 0 ]; then
  site_fail "mariadb-dump failed (exit status ${statuses[0]}), no backup written: $(cat "$errors")"
fi
[ "${statuses[1]}" -eq 0 ] || site_fail "cannot write the dump to $partial (${compress[0]} exit status ${statuses[1]}), no backup written"
[ ! -s "$errors" ] || cat "$errors" >&2

# The dump's last line says it is complete; reading it back also finds a file that the
# disk did not keep.
reader=(cat --)
case $target in *.gz) reader=(gzip -dc --) ;; esac
site_dump_completed "$partial" "${reader[@]}" || site_fail "the dump in $partial does not end with its completion line, no backup written"

sync -- "$partial" || site_fail "cannot flush $partial to disk, no backup written"
mv -f -- "$partial" "$target" || site_fail "cannot rename $partial to $target, no backup written"
partial=
sync -- "$folder" || true
echo "backup: wrote $target ($(stat -c %s -- "$target") bytes) from database $SITE_DATABASE"
