#!/usr/bin/env bash
# The configured site's database, for migrate.sh, backup.sh and restore.sh. Source this
# file after scripts/mariadb.sh and set SITE_SCRIPT to the script's name (for messages).
#
#   site_arguments ...         reads the command line (--config FILE, --account FILE)
#   site_open                  reads the configuration and writes the client's option file
#   site_client ARGS...        the mariadb client, connected as the site's account
#   site_dump ARGS...          mariadb-dump, likewise
#   site_query SQL             one value (or tab-separated rows) that SQL selects
#   site_dump_completed ...    whether a dump ends as mariadb-dump ends one
#
# The configuration is the first of the files the server reads that opens
# (/etc/orvane/quillnest.json, ~/.config/orvane/quillnest.json, then quillnest.json and
# ../quillnest.json from the working directory), or the file given with --config. Its db
# settings are read as scripts/run.sh reads them. The account is db.username with
# db.password at db.address, over TCP as the server connects; --account names a MariaDB
# option file whose options come after those and win over them (another account, a
# socket). Passwords go into an option file of mode 0600 in a private folder, never onto
# a command line.

SITE_CONFIG=
SITE_ACCOUNT=
SITE_FOLDER=

site_fail() {
  echo "$SITE_SCRIPT: $*" >&2
  exit 1
}

# site_arguments USAGE FLAGS FILES "$@": reads the command line: --config FILE, --account
# FILE, -h, the flags named in FLAGS (set in SITE_FLAGS), and one FILE (SITE_FILE) when
# FILES is 1. Anything else fails with USAGE.
site_arguments() {
  local usage=$1 flags=" $2 " files=$3
  shift 3
  SITE_FLAGS=" "
  SITE_FILE=
  while [ $# -gt 0 ]; do
    case $1 in
      --config | --account)
        [ -n "${2:-}" ] || site_fail "$1 needs a file name; $usage"
        [ -r "$2" ] || site_fail "$1 $2: no such file, or it cannot be read"
        if [ "$1" = --config ]; then SITE_CONFIG=$2; else SITE_ACCOUNT=$2; fi
        shift
        ;;
      -h | --help)
        echo "$usage"
        exit 0
        ;;
      -*)
        [[ $flags == *" $1 "* ]] || site_fail "unknown option \"$1\"; $usage"
        SITE_FLAGS+="$1 "
        ;;
      *)
        [ "$files" = 1 ] && [ -z "$SITE_FILE" ] || site_fail "unexpected argument \"$1\"; $usage"
        SITE_FILE=$1
        ;;
    esac
    shift
  done
  [ "$files" = 0 ] || [ -n "$SITE_FILE" ] || site_fail "$usage"
}

# site_flag FLAG: whether the command line gave FLAG.
site_flag() { [[ $SITE_FLAGS == *" $1 "* ]]; }

# An option file value: in double quotes, so that "#" starts no comment, with the
# escapes that option files read.
site_option_value() {
  local value=$1
  value=${value//\\/\\\\}
  value=${value//\"/\\\"}
  value=${value//$'\n'/\\n}
  value=${value//$'\r'/\\r}
  value=${value//$'\t'/\\t}
  printf '"%s"' "$value"
}

site_setting() { jq -r "$1 // empty" "$SITE_CONFIG"; }

site_open() {
  if [ -z "$SITE_CONFIG" ]; then
    local place
    for place in /etc/orvane/quillnest.json "${HOME:-}/.config/orvane/quillnest.json" quillnest.json ../quillnest.json; do
      if [ -r "$place" ] && [ -f "$place" ]; then
        SITE_CONFIG=$place
        break
      fi
    done
    [ -n "$SITE_CONFIG" ] || site_fail "no quillnest.json found (in /etc/orvane, ~/.config/orvane or $(pwd)); name one with --config FILE"
  fi
  local problem
  if ! problem=$(jq -e 'type == "object"' "$SITE_CONFIG" 2>&1 >/dev/null); then
    site_fail "$SITE_CONFIG is not a JSON object${problem:+: $problem}"
  fi
  SITE_DATABASE=$(site_setting .db.database)
  local user password address host port
  user=$(site_setting .db.username)
  password=$(site_setting .db.password)
  address=$(site_setting .db.address)
  address=${address:-127.0.0.1:3306}
  host=${address%:*}
  port=${address##*:}
  host=${host#[}
  host=${host%]}
  [ -n "$user" ] && [ -n "$SITE_DATABASE" ] || site_fail "$SITE_CONFIG: db.username and db.database must be set"

  SITE_FOLDER=$(mktemp -d "${TMPDIR:-/tmp}/quillnest-$SITE_SCRIPT.XXXXXX") || site_fail "cannot make a temporary folder"
  SITE_OPTIONS="$SITE_FOLDER/client.cnf"
  (
    umask 077
    {
      echo "[client]"
      echo "user=$(site_option_value "$user")"
      echo "password=$(site_option_value "$password")"
      echo "host=$(site_option_value "$host")"
      echo "port=$port"
      echo "protocol=tcp"
      echo "default-character-set=utf8mb4"
      if [ -n "$SITE_ACCOUNT" ]; then
        echo
        cat "$SITE_ACCOUNT"
      fi
    } >"$SITE_OPTIONS"
  ) || site_fail "cannot write $SITE_OPTIONS"
  site_query "SELECT 1" >/dev/null || site_fail "cannot connect to the database server at $address (see above)"
}

# site_close: removes the private folder; call it when the script ends.
site_close() {
  if [ -n "$SITE_FOLDER" ]; then
    rm -rf "$SITE_FOLDER"
    SITE_FOLDER=
  fi
}

# site_dump_completed FILE READER...: whether the dump that READER (cat, gzip -dc) gives of
# FILE ends with the line mariadb-dump writes last, and its newline. (The "x" keeps the
# newline through the command substitution.)
site_dump_completed() {
  local file=$1 last completed
  shift
  last=$("$@" "$file" | tail -c 1024 | tail -n 1 | tr -d '\0'; echo x)
  completed=$'^-- Dump completed( on [0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]{1,2}:[0-9]{2}:[0-9]{2})?\nx$'
  [[ $last =~ $completed ]]
}

site_client() { mariadb --defaults-file="$SITE_OPTIONS" "$@"; }
site_dump() { mariadb-dump --defaults-file="$SITE_OPTIONS" "$@"; }
site_query() { site_client --batch --skip-column-names -e "$1"; }
