#!/usr/bin/env bash
# Sets up, builds and opens Kestrin's window. Without a display, start
# `build/default/src/app/kestrin --serve-ui` instead and open the address it
# prints in a browser on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrin >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; serving the interface to a browser instead (open the address below)" >&2
  exec build/default/src/app/kestrin --serve-ui
fi
exec build/default/src/app/kestrin
