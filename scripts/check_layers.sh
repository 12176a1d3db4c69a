#!/usr/bin/env bash
# Refuses an include that points up the layers. Each folder may include itself and the layers
# named after it; anything else fails with the file, the line and the include.
#   shell -> commands -> otp, piv, fido2, channel -> platform -> base
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [src/base]="base"
  [src/platform]="platform base"
  [src/channel]="channel platform base"
  [src/fido2]="fido2 platform base"
  [src/otp]="otp channel platform base"
  [src/piv]="piv channel platform base"
  [src/commands]="commands otp piv fido2 channel platform base"
  [src/shell]="shell commands base"
  # The virtual key speaks the platform's wire protocol, uses the FIDO client's CBOR codec and
  # the maker's constants, and nothing of the program's commands or shell.
  [vkey]="vkey fido2 channel platform base"
  # The build's writer of the manual pages and udev rules reads the declarations of the commands,
  # the virtual key and the table of supported keys.
  [tools]="tools shell commands vkey channel base"
)

bad=0
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -n 's/.*#include "\([a-z0-9_]*\)\/.*/\1/p' <<<"$rest")
    [ -n "$target" ] || continue
    ok=0
    for layer in ${allowed[$dir]}; do
      [ "$target" = "$layer" ] && ok=1
    done
    if [ "$ok" = 0 ]; then
      echo "upward include: $file:$line: ${rest#*:}" >&2
      bad=1
    fi
  done < <(grep -rn --include='*.cpp' --include='*.hpp' '#include "[a-z0-9_]*/' "$dir" || true)
done
# main.cpp sits on top of everything and may include any layer.
if [ "$bad" = 0 ]; then echo "layers: no upward include"; fi
exit "$bad"
