# Sourced by the benchmark harnesses. free_port prints a TCP port that nothing on this
# machine uses now, picked at random from 20000-31999 so that calls in a row rarely meet
# the same one; bind it soon after.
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
