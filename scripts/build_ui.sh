#!/usr/bin/env bash
# Builds the web interface into OUT_DIR/dist, skipping the work when nothing
# that goes into it changed since the last build (the sanitizer and the normal
# build share OUT_DIR). Installs the exact locked packages only when the lock
# file changed.
#   scripts/build_ui.sh UI_DIR OUT_DIR
set -euo pipefail
ui_dir=$(cd "$1" && pwd)
out_dir=$2
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

exec 9>"$out_dir/.lock"
flock 9

inputs_hash=$(cd "$ui_dir" && find package.json package-lock.json index.html vite.config.ts tsconfig.json \
  tailwind.config.js postcss.config.js src public -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ -f "$out_dir/dist/index.html" ] && [ "$(cat "$out_dir/.inputs-hash" 2>/dev/null)" = "$inputs_hash" ]; then
  exit 0
fi

lock_hash=$(sha256sum "$ui_dir/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$ui_dir/node_modules/.kestrin-lock-hash" 2>/dev/null)" != "$lock_hash" ]; then
  (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_hash" > "$ui_dir/node_modules/.kestrin-lock-hash"
fi

cd "$ui_dir"
npx --no-install tsc --noEmit
KESTRIN_UI_OUT_DIR="$out_dir/dist" npx --no-install vite build --logLevel warn
echo "$inputs_hash" > "$out_dir/.inputs-hash"
