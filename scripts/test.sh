#!/usr/bin/env bash
# Sets up, builds and runs every test; ends with ctest's own summary line.
# With KESTRIN_SANITIZE_TESTS=1 the tests run a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

if [ "${KESTRIN_SANITIZE_TESTS:-0}" = "1" ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs"
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
