#!/usr/bin/env bash
# Brings the configured database to the newest schema: schema.sql whole for a database
# without tables, else the upgrade files of schema/upgrades/ it lacks, in order, each
# recorded in `schema_version` (see scripts/schema.sh). Says what it did; run again, it
# does nothing. With --check it changes nothing and fails when the database is behind.
#
#   bash scripts/migrate.sh [--check] [--config FILE] [--account FILE]
#
# The database and account are quillnest.json's (scripts/site.sh says which file and how
# --account works); the account must be allowed to create and alter tables unless there
# is nothing to do.
set -euo pipefail
SITE_SCRIPT=migrate
source "$(dirname "$0")/mariadb.sh"
source "$(dirname "$0")/site.sh"

site_arguments "usage: bash scripts/migrate.sh [--check] [--config FILE] [--account FILE]" --check 0 "$@"

trap site_close EXIT
site_open
newest=$(schema_newest)

if site_flag --check; then
  current=$(schema_version "$SITE_DATABASE" site_client)
  case $current in
    new) site_fail "database $SITE_DATABASE has no tables yet; run bash scripts/migrate.sh" ;;
    unrecorded) current=1 ;;
  esac
  if [ "$current" -lt "$newest" ]; then
    site_fail "database $SITE_DATABASE is at version $current and this program needs version $newest; run bash scripts/migrate.sh (as an account that may alter tables: --account FILE)"
  fi
  echo "migrate: database $SITE_DATABASE is at version $current; this program needs version $newest"
  exit 0
fi

schema_lock "$SITE_DATABASE" site_client || exit 1
schema_migrate "$SITE_DATABASE" site_client || exit 1
schema_unlock
