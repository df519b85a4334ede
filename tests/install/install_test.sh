#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks the installed systemd unit, then starts
# the installed program from the folder the unit names and fetches the front page.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/quillnest-install.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
data="$prefix/share/quillnest"
unit="$prefix/lib/systemd/system/quillnest.service"
for file in "$prefix/bin/quillnest" "$data/view/templates/index.tmpl" "$data/view/templates/base/default.tmpl" \
  "$data/ui/app.js" "$data/schema.sql" "$data/quillnest.example.json" "$unit" "$data/scripts/migrate.sh" \
  "$data/scripts/backup.sh" "$data/scripts/restore.sh"; do
  [ -f "$file" ] || fail "$file was not installed"
done
grep -qxF "ExecStart=$prefix/bin/quillnest" "$unit" || fail "the unit does not start $prefix/bin/quillnest"
grep -qxF "WorkingDirectory=$data" "$unit" || fail "the unit does not run in $data"

# systemd-analyze checks the unit offline; it needs no running systemd.
if command -v systemd-analyze >/dev/null; then
  if ! report=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$report" ]; then
    fail "systemd-analyze verify: $report"
  fi
else
  echo "install_test: systemd-analyze is not installed; the unit was not verified" >&2
fi

# A port that nothing answers on, below the range the system hands out to clients.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12000))
    if ! (: </dev/tcp/127.0.0.1/$port) 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
# start: the installed program on a free port, from the unit's working directory; true
# once it answers. A port taken in the meantime (by a test running beside this one) makes
# it end with "Failed to init listen", and the caller try again.
start() {
  port=$(free_port)
  cat >"$data/quillnest.json" <<JSON
{"view": {"title": "Installed"}, "db": {"username": "u", "password": "p", "database": "quillnest",
 "address": "127.0.0.1:$(free_port)"}, "server": {"host": "127.0.0.1", "port": $port, "ui": "ui"}}
JSON
  (cd "$data" && exec env -i HOME="$prefix/home" PWD="$data" "$prefix/bin/quillnest" 2>"$prefix/stderr") &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || true
      pid=
      grep -q "Failed to init listen" "$prefix/stderr" || fail "the installed program ended: $(cat "$prefix/stderr")"
      return 1
    fi
    sleep 0.1
  done
  return 1
}
start || start || start || fail "the installed program did not serve: $(cat "$prefix/stderr")"
page=$(curl -s --max-time 5 "http://127.0.0.1:$port/") || fail "no front page: $(cat "$prefix/stderr")"
[[ $page == *"<title>Index - Installed</title>"* ]] || fail "the front page is not the rendered index: $page"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/ui/app.js")" = 200 ] || fail "no /ui/app.js"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the program exited with status $status on SIGTERM"
echo "install_test: installed into $prefix, unit verified, front page served"
