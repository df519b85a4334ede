#!/usr/bin/env bash
# Shell functions to run a local MediaWiki for trying the site: Debian's mediawiki on
# SQLite, served by PHP's built-in web server on 127.0.0.1 only, with one account whose
# password is random. Source this file; the functions set DEMO_WIKI_PID.
#
# The wiki lives in one folder (its settings, its SQLite database, PHP's compiled
# scripts) and is made once; the account's name and password are kept in a file of
# their own, two lines, mode 0600.

DEMO_WIKI_USER=Demo
DEMO_WIKI_ROOT=/usr/share/mediawiki

# The wiki's PHP, with compiled scripts kept in FOLDER/opcache (a first answer takes a
# tenth of a second instead of half a second).
demo_wiki_php() {
  local folder=$1
  shift
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 MW_CONFIG_FILE="$folder/LocalSettings.php" \
    php -d opcache.enable_cli=1 -d opcache.file_cache="$folder/opcache" "$@"
}

# demo_wiki_install FOLDER ADDRESS ACCOUNT_FILE: makes the wiki in FOLDER when it is not
# there yet, for the web address ADDRESS ("http://127.0.0.1:8081"), with its pages under
# /w/. The account is made with a new random password, written to ACCOUNT_FILE. A wiki
# made before is kept; when ACCOUNT_FILE has gone, the account gets a new password.
demo_wiki_install() {
  local folder=$1 address=$2 account_file=$3
  if [ ! -f "$DEMO_WIKI_ROOT/includes/Defines.php" ] || ! command -v php >/dev/null; then
    echo "MediaWiki or PHP is missing: run scripts/setup.sh" >&2
    return 1
  fi
  local password
  if [ ! -f "$folder/data/wiki.sqlite" ]; then
    # Made in a scratch folder and moved into place whole: a run stopped half-way
    # leaves no wiki that looks made.
    local scratch="$folder.new"
    rm -rf "$scratch"
    mkdir -p "$scratch/data" "$scratch/opcache" "$scratch/root"
    ln -s "$DEMO_WIKI_ROOT" "$scratch/root/w"
    password=$(demo_wiki_password)
    if ! (cd "$DEMO_WIKI_ROOT" && demo_wiki_php "$scratch" maintenance/install.php --quiet --dbtype=sqlite \
      --dbpath="$scratch/data" --dbname=wiki --server="$address" --scriptpath=/w --confpath="$scratch" \
      --pass="$password" --skins=Vector --lang=en "Quillnest demo wiki" "$DEMO_WIKI_USER") \
      >"$scratch/install.log" 2>&1; then
      cat "$scratch/install.log" >&2
      return 1
    fi
    # The data folder is found beside the settings, wherever the folder is moved.
    local settings
    settings=$(cat "$scratch/LocalSettings.php")
    printf '%s\n' "${settings//"\"$scratch/data\""/__DIR__ . \"/data\"}" >"$scratch/LocalSettings.php"
    cat >>"$scratch/LocalSettings.php" <<'PHP'

# A wiki for trying Quillnest on this machine: nothing sent by mail, no calls to other hosts.
$wgEnableEmail = false;
$wgUseInstantCommons = false;
$wgPingback = false;
PHP
    rm -rf "$folder"
    mv "$scratch" "$folder"
    demo_wiki_keep_account "$account_file" "$password"
  elif [ ! -s "$account_file" ]; then
    password=$(demo_wiki_password)
    (cd "$DEMO_WIKI_ROOT" && demo_wiki_php "$folder" maintenance/createAndPromote.php \
      --conf="$folder/LocalSettings.php" --force --sysop "$DEMO_WIKI_USER" "$password") \
      >"$folder/account.log" 2>&1 || { cat "$folder/account.log" >&2; return 1; }
    demo_wiki_keep_account "$account_file" "$password"
  fi
}

# 20 letters and digits.
demo_wiki_password() {
  local password=
  while [ ${#password} -lt 20 ]; do
    password+=$(head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  done
  printf '%s' "${password:0:20}"
}

demo_wiki_keep_account() {
  local account_file=$1 password=$2
  (umask 077 && printf '%s\n%s\n' "$DEMO_WIKI_USER" "$password" >"$account_file.new")
  chmod 600 "$account_file.new"
  mv "$account_file.new" "$account_file"
}

# demo_wiki_start FOLDER HOST PORT: serves the wiki of FOLDER on HOST:PORT, in a session
# of its own (so that a terminal's signals reach the calling script, which stops it),
# and waits until its API answers. Its PID goes to FOLDER/php.pid.
demo_wiki_start() {
  local folder=$1 host=$2 port=$3
  setsid env -i PATH=/usr/bin:/bin LANG=C.UTF-8 MW_CONFIG_FILE="$folder/LocalSettings.php" \
    php -d opcache.enable_cli=1 -d opcache.file_cache="$folder/opcache" -S "$host:$port" -t "$folder/root" \
    >"$folder/php.log" 2>&1 &
  DEMO_WIKI_PID=$!
  echo "$DEMO_WIKI_PID" >"$folder/php.pid"
  local tries=0
  until curl -s --max-time 2 "http://$host:$port/w/api.php?action=query&meta=siteinfo&format=json" |
    grep -q '"sitename"'; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 "$DEMO_WIKI_PID" 2>/dev/null; then
      echo "the wiki did not start; its log:" >&2
      tail -n 30 "$folder/php.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

# demo_wiki_stop_leftover FOLDER: stops a wiki of FOLDER that an earlier run could not
# stop (it was killed), found through FOLDER/php.pid.
demo_wiki_stop_leftover() {
  local folder=$1 leftover
  leftover=$(cat "$folder/php.pid" 2>/dev/null) || return 0
  if [ -n "$leftover" ] && cmdline_has "$leftover" "$folder/root"; then
    echo "run: stopping the wiki an earlier run left running (pid $leftover)"
    DEMO_WIKI_PID=$leftover
    demo_wiki_stop
  fi
  rm -f "$folder/php.pid"
}

# demo_wiki_stop: stops the wiki that demo_wiki_start started, by its PID.
demo_wiki_stop() {
  if [ -n "${DEMO_WIKI_PID:-}" ] && kill -0 "$DEMO_WIKI_PID" 2>/dev/null; then
    kill -TERM "$DEMO_WIKI_PID" 2>/dev/null || true
    local tries=0
    while kill -0 "$DEMO_WIKI_PID" 2>/dev/null && [ $tries -lt 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  DEMO_WIKI_PID=
}

# cmdline_has PID WORD: whether process PID runs with WORD as one of its arguments (false
# when there is no such process).
cmdline_has() {
  { tr '\0' '\n' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qxF -- "$2"
}
