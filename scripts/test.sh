#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the plain build first, then the same
# suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# QUILLNEST_SANITIZERS=0 runs the plain suite alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
# The same build folder and configuration as scripts/run.sh (which builds only the
# server there); the tests are named explicitly, so that a folder configured without
# them cannot leave the suite out.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLNEST_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
# A run that finds no test is a failure, not a pass.
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
if [ "${QUILLNEST_SANITIZERS:-1}" != 0 ]; then
  bash scripts/test-sanitizers.sh
fi
