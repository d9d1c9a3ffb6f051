#!/usr/bin/env bash
# Sets up, builds and starts Kestrin (headless: JSON lines on standard input and output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrin >&2
exec build/default/src/app/kestrin --headless
