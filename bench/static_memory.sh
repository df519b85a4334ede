#!/usr/bin/env bash
# Memory of the static file route under concurrent large downloads: serves a 1 GiB
# sparse file, lets CLIENTS curl processes on 127.0.0.1 download it at once, samples
# the server's VmRSS from /proc while they run, and prints the figures.
#   bench/static_memory.sh [BUILD_DIR]      (default: build-static)
# Environment: CLIENTS (50), SIZE (1G, any `truncate -s` size), MAX_SECONDS (300).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-static}
clients=${CLIENTS:-50}
size=${SIZE:-1G}
max_seconds=${MAX_SECONDS:-300}

work=$(mktemp -d)
server_pid=""
curl_pids=()
cleanup() {
  for pid in "${curl_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server program links the layers' static libraries of the build folder.
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" qn_router qn_http qn_util >/dev/null
g++ -std=c++20 -O2 -Isrc bench/static_server.cpp -o "$work/static_server" \
  "$build/libqn_router.a" "$build/libqn_http.a" "$build/libqn_util.a" \
  -lboost_url -lboost_system -licuuc -lpthread

mkdir "$work/files"
truncate -s "$size" "$work/files/big.bin"
expected_bytes=$(stat -c %s "$work/files/big.bin")

"$work/static_server" "$work/files" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
port=$(head -n1 "$work/port")
[[ -n $port ]] || { echo "server did not start" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
baseline=$(rss_kib)

for i in $(seq "$clients"); do
  curl -s -o /dev/null --max-time "$max_seconds" -w '%{http_code} %{size_download}\n' \
    "http://127.0.0.1:$port/files/big.bin" >"$work/curl.$i" &
  curl_pids+=($!)
done

peak=$baseline
samples=0
start=$SECONDS
while (( SECONDS - start < max_seconds + 5 )); do
  running=0
  for pid in "${curl_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  (( running == 0 )) && break
  now=$(rss_kib)
  (( now > peak )) && peak=$now
  samples=$((samples + 1))
  sleep 0.2
done
elapsed=$((SECONDS - start))
for pid in "${curl_pids[@]}"; do wait "$pid" || true; done
curl_pids=()

complete=$(grep -c "^200 $expected_bytes\$" "$work"/curl.* | awk -F: '{s += $2} END {print s}')
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")

echo "file: $expected_bytes bytes, clients: $clients, complete downloads: $complete, ${elapsed}s"
echo "server VmRSS: baseline ${baseline} KiB, peak ${peak} KiB over ${samples} samples; VmHWM ${hwm} KiB"
(( complete == clients ))
