#!/usr/bin/env bash
# Builds the whole test suite twice with g++ and runs it under the sanitizers:
#   build-asan: AddressSanitizer + UndefinedBehaviorSanitizer (any UB report is fatal)
#   build-tsan: ThreadSanitizer
# Usage: scripts/test-sanitizers.sh [address|thread]   (both when no mode is given)
# Prints each mode's build and test time; exits non-zero when any build or test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh || exit 1
jobs=${JOBS:-$(nproc)}
modes=("$@")
[[ ${#modes[@]} -eq 0 ]] && modes=(address thread)

# Leaks in the test processes count too; UB stops the test at the first report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}

status=0
summary=()
for mode in "${modes[@]}"; do
  case $mode in
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "unknown mode: $mode (address or thread)" >&2; exit 2 ;;
  esac
  start=$SECONDS
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLNEST_SANITIZE="$mode" -DQUILLNEST_TESTS=ON >/dev/null &&
    cmake --build "$build" -j "$jobs"
  built=$?
  build_time=$((SECONDS - start))
  if [[ $built -ne 0 ]]; then
    summary+=("$mode: build FAILED after ${build_time}s")
    status=1
    continue
  fi
  start=$SECONDS
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
  tested=$?
  test_time=$((SECONDS - start))
  [[ $tested -ne 0 ]] && status=1
  summary+=("$mode: build ${build_time}s, tests ${test_time}s, $([[ $tested -eq 0 ]] && echo passed || echo FAILED)")
done
printf '%s\n' "${summary[@]}"
exit $status
