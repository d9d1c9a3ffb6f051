#!/usr/bin/env bash
# Sets up, builds and runs every test: first under AddressSanitizer and
# UndefinedBehaviorSanitizer, then in the normal build, whose ctest summary is
# the last line. KESTRIN_SKIP_SANITIZERS=1 skips the sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Most tests spend their time waiting on the children, servers and browsers
# they start, not computing: two more tests than cores keep the cores busy
# (on two cores this halves the wall time of a pass).
test_jobs=$((jobs + 2))

if [ "${KESTRIN_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$test_jobs"
fi

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$test_jobs"
