#!/usr/bin/env bash
# Schema upgrades. schema.sql beside the scripts' folder is the whole current schema for a
# new database; schema/upgrades/NNNN-name.sql takes a database from version NNNN-1 to
# NNNN, keeping every row; version 1 is the schema of the first release, before there
# were upgrade files. The newest version is the highest number among the upgrade files,
# so schema.sql carries no version of its own. The table `schema_version` records where
# a database stands, a row per step. Every upgrade file must be safe on a database that
# already holds its change (IF NOT EXISTS and IF EXISTS forms): a database made from
# schema.sql by hand has no version record and is taken as version 1.
#
# Source this file (scripts/mariadb.sh does). The functions take a database name and the
# command that runs the mariadb client as an account that may change tables, for example
#   schema_migrate quillnest mariadb --defaults-file=FILE
# and print what they do, on lines that start with "migrate:".

SCHEMA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The table that records the steps; migrate.sh creates it (schema.sql does not hold it,
# so that a database made from schema.sql by hand counts as having no record). Version
# 0 marks a new database whose schema.sql has not been applied to the end yet.
SCHEMA_VERSION_TABLE='CREATE TABLE IF NOT EXISTS `schema_version` (
  `version` INT UNSIGNED NOT NULL,
  `step` VARCHAR(255) NOT NULL,
  `applied` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`version`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci'

schema_say() { echo "migrate: $*"; }
# schema_fail MESSAGE: says why, and fails; callers return at once: { schema_fail ...; return; }
schema_fail() {
  echo "migrate: $*" >&2
  return 1
}

# schema_upgrades: prints "VERSION FILE" for every upgrade file, in order. Fails, naming
# the files, on two files with one number, a missing number, or a misnamed .sql file.
schema_upgrades() {
  local folder="$SCHEMA_ROOT/schema/upgrades" file name number listed previous="" expected=2
  [ -d "$folder" ] || return 0
  listed=$(
    for file in "$folder"/*.sql; do
      [ -e "$file" ] || continue
      name=${file##*/}
      if [[ $name =~ ^([0-9]{4})-[A-Za-z0-9._-]+\.sql$ ]]; then
        echo "$((10#${BASH_REMATCH[1]})) $file"
      else
        echo "0 $file"
      fi
    done | LC_ALL=C sort -n -k1,1 -k2
  )
  [ -n "$listed" ] || return 0
  while read -r number file; do
    if [ "$number" -eq 0 ]; then
      schema_fail "$file: upgrade files are named NNNN-name.sql (four digits, a dash, then letters, digits, '.', '_' or '-')"
      return
    elif [ "$number" -eq 1 ]; then
      schema_fail "$file: version 1 is the first release's schema; upgrade files start at 0002"
      return
    elif [ "$number" -lt "$expected" ]; then
      schema_fail "two upgrade files for version $number: $previous and $file; renumber one"
      return
    elif [ "$number" -gt "$expected" ]; then
      schema_fail "$folder holds no upgrade file for version $expected (the next is $file)"
      return
    fi
    echo "$number $file"
    previous=$file
    expected=$((number + 1))
  done <<<"$listed"
}

# schema_newest: the version that schema.sql and the upgrade files make.
schema_newest() {
  local upgrades
  upgrades=$(schema_upgrades) || return 1
  if [ -z "$upgrades" ]; then
    echo 1
  else
    echo "${upgrades##*$'\n'}" | cut -d' ' -f1
  fi
}

# schema_version DATABASE CLIENT...: prints where DATABASE stands, changing nothing:
# a version (1 or more); "new" for a database with no tables (or one whose schema.sql
# was cut short); "unrecorded" for tables without a version record.
schema_version() {
  local database=$1 name tables recorded
  shift
  name=$(sql_text "$database")
  recorded=$("$@" --batch --skip-column-names -e "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = $name") || return 1
  [ "$recorded" = 1 ] || { schema_fail "there is no database $database on this server; create it first (scripts/mariadb.sh's mariadb_provision shows how)"; return; }
  tables=$("$@" --batch --skip-column-names -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = $name AND TABLE_NAME <> 'schema_version'") || return 1
  recorded=$("$@" --batch --skip-column-names -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = $name AND TABLE_NAME = 'schema_version'") || return 1
  if [ "$recorded" = 1 ]; then
    recorded=$("$@" --batch --skip-column-names -e "SELECT COALESCE(MAX(version), 'none') FROM $(sql_name "$database").schema_version") || return 1
  else
    recorded=none
  fi
  if [ "$recorded" = 0 ] || { [ "$recorded" = none ] && [ "$tables" = 0 ]; }; then
    echo new
  elif [ "$recorded" = none ]; then
    echo unrecorded
  else
    echo "$recorded"
  fi
}

# schema_apply DATABASE FILE VERSION CLIENT...: runs FILE and records VERSION in one
# session and, where MariaDB allows, one transaction. A statement that changes a table's
# definition commits at once (MariaDB commits before and after each such statement), so
# a step that fails half-way keeps its statements before the failing one; its version is
# recorded only after its last statement, so the next run applies the whole file again,
# which its IF NOT EXISTS forms make safe. A step of data changes alone is all or
# nothing: the client stops at the first error and its open transaction rolls back.
schema_apply() {
  local database=$1 file=$2 version=$3 step
  shift 3
  step=$(sql_text "${file##*/}")
  # The transaction begins as the session does, so that the client's line numbers in an
  # error are the file's.
  {
    cat -- "$file"
    echo
    echo "INSERT INTO \`schema_version\` (\`version\`, \`step\`) VALUES ($version, $step);"
    echo "COMMIT;"
  } | "$@" --batch --skip-reconnect --init-command="START TRANSACTION" "$database"
}

# schema_migrate DATABASE CLIENT...: brings DATABASE to the newest version, saying what
# it did; does nothing to a database at (or beyond) it. Run schema_lock first where
# another migration could run at the same time.
schema_migrate() {
  local database=$1 upgrades newest current number file
  shift
  upgrades=$(schema_upgrades) || return 1
  newest=$(schema_newest) || return 1
  current=$(schema_version "$database" "$@") || return 1
  case $current in
    new)
      # Version 0 first, so that a schema.sql cut short is applied again (its CREATE
      # TABLE IF NOT EXISTS skips what is there) rather than taken as version 1.
      "$@" --batch "$database" -e "$SCHEMA_VERSION_TABLE; INSERT IGNORE INTO \`schema_version\` (\`version\`, \`step\`) VALUES (0, 'schema.sql, started')" || return 1
      {
        cat -- "$SCHEMA_ROOT/schema.sql"
        echo
        echo "START TRANSACTION;"
        echo "DELETE FROM \`schema_version\` WHERE \`version\` = 0;"
        echo "INSERT INTO \`schema_version\` (\`version\`, \`step\`) VALUES ($newest, 'schema.sql');"
        echo "COMMIT;"
      } | "$@" --batch --skip-reconnect "$database" || { schema_fail "schema.sql failed on database $database (see above); run again once the cause is mended"; return; }
      schema_say "database $database was empty: applied schema.sql, now at version $newest"
      return 0
      ;;
    unrecorded)
      local found
      found=$("$@" --batch --skip-column-names -e "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = $(sql_text "$database") AND TABLE_NAME IN ('tag', 'user')") || return 1
      [ "$found" = 2 ] || { schema_fail "database $database holds tables but not the tag and user tables, and no version record: is it the right database?"; return; }
      "$@" --batch "$database" -e "$SCHEMA_VERSION_TABLE; INSERT IGNORE INTO \`schema_version\` (\`version\`, \`step\`) VALUES (1, 'tables found without a version record')" || return 1
      schema_say "database $database has tables but no version record: taken as version 1"
      current=1
      ;;
  esac
  if [ "$current" -ge "$newest" ]; then
    if [ "$current" -gt "$newest" ]; then
      schema_say "database $database is at version $current, newer than this program's schema (version $newest); nothing to do"
    else
      schema_say "database $database is at version $current, up to date"
    fi
    return 0
  fi
  while read -r number file; do
    [ -n "$number" ] && [ "$number" -gt "$current" ] || continue
    schema_apply "$database" "$file" "$number" "$@" ||
      { schema_fail "${file##*/} failed on database $database (see above), which stays at version $((number - 1)); statements of it before the failing one may have been applied; mend the cause and run again"; return; }
    schema_say "applied ${file##*/}: database $database is at version $number"
  done <<<"$upgrades"
}

# schema_lock DATABASE CLIENT...: takes the server's named lock of DATABASE's schema in a
# session of its own that holds it until schema_unlock (or until this shell ends), so
# that two migrations or restores of one database never run at once. Fails at once when
# another holds it.
schema_lock() {
  local database=$1 answer=
  shift
  coproc SCHEMA_LOCK { "$@" --batch --skip-column-names --unbuffered 2>&1; }
  echo "SELECT GET_LOCK(SHA1(CONCAT('quillnest-schema:', $(sql_text "$database"))), 0);" >&"${SCHEMA_LOCK[1]}"
  read -r answer <&"${SCHEMA_LOCK[0]}" || true
  [ "$answer" != 1 ] || return 0
  schema_unlock
  if [ "$answer" = 0 ]; then
    schema_fail "another migration or restore of database $database is running; try again when it has ended"
  else
    schema_fail "cannot take the schema lock of database $database: $answer"
  fi
}

schema_unlock() {
  [ -n "${SCHEMA_LOCK_PID:-}" ] || return 0
  local pid=$SCHEMA_LOCK_PID input=${SCHEMA_LOCK[1]:-}
  [ -z "$input" ] || exec {input}>&-
  wait "$pid" 2>/dev/null || true
}
