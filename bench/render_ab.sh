#!/usr/bin/env bash
# Compares the in-memory render of two or more render_bench binaries, e.g. one built from
# a base commit and one from a change:
#
#   bash bench/render_ab.sh [-r ROUNDS] [-c CPU] BINARY BINARY...
#
# The binaries run in turn, ROUNDS times each (30), on one CPU (13, or the last one),
# five short repetitions a time. A shared machine speeds up and slows down for seconds at
# a time, which the averages of long runs take in whole; short runs in turn meet the same
# moments, and the lowest times and the tenth percentile of all repetitions show which
# binary is faster. Two copies of one binary differ by a few percent in this way, so
# smaller differences are noise.
set -euo pipefail
rounds=30
cpu=$(( $(nproc) > 14 ? 13 : $(nproc) - 1 ))
while getopts "r:c:" option; do
  case $option in
    r) rounds=$OPTARG ;;
    c) cpu=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ $# -lt 2 ]]; then
  echo "usage: bench/render_ab.sh [-r ROUNDS] [-c CPU] BINARY BINARY..." >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq 1 "$rounds"); do
  index=0
  for binary in "$@"; do
    taskset -c "$cpu" "$binary" --benchmark_filter='RenderIndex$' --benchmark_repetitions=5 \
      --benchmark_min_time=0.02 --benchmark_format=json 2>/dev/null |
      python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") == "iteration":
        print("%.0f" % b["real_time"])' >> "$work/$index"
    index=$((index + 1))
  done
done

printf '%-40s %8s %8s %8s %8s\n' binary lowest p10 p25 median
index=0
for binary in "$@"; do
  python3 - "$work/$index" "$binary" <<'EOF'
import sys
times = sorted(float(line) for line in open(sys.argv[1]))
at = lambda q: times[int(len(times) * q)]
print("%-40s %8.0f %8.0f %8.0f %8.0f" % (sys.argv[2][-40:], times[0], at(0.1), at(0.25), at(0.5)))
EOF
  index=$((index + 1))
done
echo "(ns per render of the index page, $rounds rounds of 5 repetitions each, CPU $cpu)"
