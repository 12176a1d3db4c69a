#!/usr/bin/env bash
# Builds varkel and starts its shell. When no real key is attached, a virtual key
# (varkel-vkey) is started first and the shell talks to it (VARKEL_VKEY).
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

vendor=$(sed -n 's/.*VENDOR_ID = 0x\([0-9A-Fa-f]*\);/\1/p' src/channel/maker.hpp | tr 'A-F' 'a-f')
real_key=no
for f in /sys/bus/usb/devices/*/idVendor; do
  [ -r "$f" ] && [ "$(cat "$f")" = "$vendor" ] && real_key=yes
done

if [ "$real_key" = yes ] || [ -n "${VARKEL_VKEY:-}" ]; then
  exec build/release/src/varkel
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/varkel-vkey.XXXXXX")
sock="$dir/vkey.sock"
build/release/vkey/varkel-vkey serve --socket "$sock" --profile "${VARKEL_VKEY_PROFILE:-full}" >"$dir/vkey.log" 2>&1 &
vkey_pid=$!
trap 'kill "$vkey_pid" 2>/dev/null; wait "$vkey_pid" 2>/dev/null; rm -rf "$dir" "$log"' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
echo "(no key attached: using a virtual key, profile ${VARKEL_VKEY_PROFILE:-full}; control it with: build/release/vkey/varkel-vkey --socket $sock list)" >&2
set +e
VARKEL_VKEY="$sock" build/release/src/varkel
rc=$?
exit $rc
