# Sourced by the benchmark harnesses, from the project's root folder.

# harness_workspace NAME: a temporary folder $work (/tmp/quillnest-NAME.XXXXXX), the
# list $pids of the processes the harness starts, and a clean-up on exit or interrupt
# that ends them, stops the harness's MariaDB (scripts/mariadb.sh, sourced here) and
# removes the folder, unless KEEP=1.
harness_workspace() {
  harness_name=$1
  work=$(mktemp -d "/tmp/quillnest-$1.XXXXXX")
  pids=()
  source scripts/mariadb.sh
  trap harness_cleanup INT TERM EXIT
}

harness_cleanup() {
  trap - INT TERM EXIT
  local pid
  # A stopped MariaDB (the soak's hung phase) cannot end.
  [ -n "${MARIADB_PID:-}" ] && kill -CONT "$MARIADB_PID" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  mariadb_stop
  if [ "${KEEP:-0}" = 1 ]; then
    printf '%s: kept %s\n' "$harness_name" "$work" >&2
  else
    rm -rf "$work"
  fi
}

# free_port prints a TCP port that nothing on this machine uses now, picked at random
# from 20000-31999 so that calls in a row rarely meet the same one; bind it soon after.
free_port() {
  local port
  for _ in $(seq 500); do
    port=$((20000 + RANDOM % 12000))
    if [ -z "$(ss -Htan "( sport = :$port )")" ]; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port on this machine" >&2
  return 1
}
