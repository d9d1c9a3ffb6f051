#!/usr/bin/env bash
# Sets up, builds and runs every test: first under AddressSanitizer and
# UndefinedBehaviorSanitizer, then in the normal build, whose ctest summary is
# the last line. KESTRIN_SKIP_SANITIZERS=1 skips the sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

if [ "${KESTRIN_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs"
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
