#!/usr/bin/env bash
# Builds varkel and starts its shell (scripts/start-shell.sh). When no real key is attached, a
# virtual key (varkel-vkey) is started first and the shell talks to it (VARKEL_VKEY).
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { bash scripts/setup.sh && \
       cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
       cmake --build build/release -j "${JOBS:-2}" --target varkel varkel-vkey; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed" >&2
  exit 1
fi

rm -f "$log"
trap - EXIT
exec bash scripts/start-shell.sh build/release
