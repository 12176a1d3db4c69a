#!/usr/bin/env bash
# Starts the shell of a build made already (BUILD_DIR, default build/release): scripts/run.sh
# builds and then comes here. When no real key is attached, a virtual key (varkel-vkey) is
# started first and the shell talks to it (VARKEL_VKEY); the key ends with the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

vendor=$(sed -n 's/.*VENDOR_ID = 0x\([0-9A-Fa-f]*\);/\1/p' src/channel/maker.hpp | tr 'A-F' 'a-f')
real_key=no
for f in /sys/bus/usb/devices/*/idVendor; do
  [ -r "$f" ] && [ "$(cat "$f")" = "$vendor" ] && real_key=yes
done

if [ "$real_key" = yes ] || [ -n "${VARKEL_VKEY:-}" ]; then
  exec "$build/src/varkel"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/varkel-vkey.XXXXXX")
sock="$dir/vkey.sock"
# The key shares the terminal's process group with the shell, so a Ctrl-C at the terminal reaches
# it too. As a background job of this script it starts with SIGINT ignored, and varkel-vkey keeps
# an interrupt it was started ignoring ignored: the Ctrl-C is the shell's alone.
"$build/vkey/varkel-vkey" serve --socket "$sock" --profile "${VARKEL_VKEY_PROFILE:-full}" >"$dir/vkey.log" 2>&1 &
vkey_pid=$!
trap 'kill "$vkey_pid" 2>/dev/null; wait "$vkey_pid" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
echo "(no key attached: using a virtual key, profile ${VARKEL_VKEY_PROFILE:-full}; control it with: $build/vkey/varkel-vkey --socket $sock list)" >&2
set +e
VARKEL_VKEY="$sock" "$build/src/varkel"
rc=$?
exit $rc
