#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: the plain build first, then the same
# suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# QUILLNEST_SANITIZERS=0 runs the plain suite alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
if [ "${QUILLNEST_SANITIZERS:-1}" != 0 ]; then
  bash scripts/test-sanitizers.sh
fi
