#!/usr/bin/env bash
# Builds one fuzz target in build-fuzz and runs it for a given time.
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
# TARGET is one of: config percent path static range sniff template parser request session
# wiki tagapi markdown. fuzz/dict/TARGET.dict, when it exists, is the target's dictionary (NODICT=1 leaves
# it out, for comparing).
# New inputs go to build-fuzz/corpus/TARGET (seeded from fuzz/corpus/TARGET, which stays
# as committed); a crash or failed invariant leaves its input in build-fuzz/artifacts/TARGET/
# and ends the run with a non-zero status. Replay one input: build-fuzz/fuzz/fuzz_TARGET FILE
#
# The loopback targets (request, session) serve on threads of their own, which free a
# connection's memory only after the client has seen its close; libFuzzer takes the
# imbalance for a possible leak and searches the whole heap after most inputs, which
# cut the speed six-fold. They are fuzzed without that search, and then every input of
# the corpus is replayed once with it (-runs=0 -detect_leaks=1), so a leaking input is
# still found, and named. LEAKS=each keeps the search after every input instead.
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
mkdir -p "$build"

# Several runs may start at once: one of them configures and builds at a time.
(
  flock 9
  if [[ ! -f $build/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUILLNEST_FUZZ=ON -DQUILLNEST_TESTS=OFF >/dev/null
  fi
  ninja -C "$build" -j "${JOBS:-8}" "fuzz_$target" >/dev/null
) 9>"$build/.lock"

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
seeds=$root/fuzz/corpus/$target
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$artifacts/")
[[ -f $root/fuzz/dict/$target.dict && -z ${NODICT:-} ]] && options+=(-dict="$root/fuzz/dict/$target.dict")
replay_leaks=""
if [[ $target == request || $target == session ]] && [[ ${LEAKS:-} != each ]]; then
  options+=(-detect_leaks=0)
  replay_leaks=1
fi

cd "$build"  # the targets' temporary folders and logs stay out of the source tree
if [[ -z $replay_leaks ]]; then
  exec "$build/fuzz/fuzz_$target" "${options[@]}" "$@" "$corpus" "$seeds"
fi
"$build/fuzz/fuzz_$target" "${options[@]}" "$@" "$corpus" "$seeds"
echo "fuzz/run.sh: replaying the corpus with a leak search after each input" >&2
"$build/fuzz/fuzz_$target" -runs=0 -detect_leaks=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds"
