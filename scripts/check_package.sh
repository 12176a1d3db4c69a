#!/usr/bin/env bash
# Builds the .deb in BUILD_DIR and checks it: its files and control fields (dpkg-deb), then an
# installation into a scratch root (dpkg --root) whose programs must answer as the build's own.
# Exits non-zero, naming what failed, on any fault.
#   bash scripts/check_package.sh build/release
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check_package.sh BUILD_DIR}
build=$(cd "$build" && pwd)
JOBS="${JOBS:-2}"

failures=0
fail() {
  echo "package: FAILED: $*" >&2
  failures=$((failures + 1))
}

cmake --build "$build" -j "$JOBS" --target varkel varkel-vkey varkel_docs >/dev/null
rm -f "$build"/varkel_*.deb
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log" >&2
  fail "cpack -G DEB"
  exit 1
fi
deb=$(ls "$build"/varkel_*.deb)
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# The files: both programs, both manual pages, the udev rules, the documents; nothing of the
# build besides (no tests, benchmarks, static libraries, headers or the page writer).
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/varkel ./usr/bin/varkel-vkey ./usr/share/man/man1/varkel.1.gz \
  ./usr/share/man/man1/varkel-vkey.1.gz ./lib/udev/rules.d/70-varkel.rules ./usr/share/doc/varkel/README.md; do
  grep -qxF "$path" <<<"$contents" || fail "the package has no $path"
done
unexpected=$({
  grep -vE '^\./((lib|usr|usr/share)/)?$|^\./(usr/bin|usr/share/man|usr/share/doc|lib/udev)(/|$)' <<<"$contents"
  grep -E '\.(a|h|hpp|so)$|test|bench|docgen' <<<"$contents"
} | sort -u | tr '\n' ' ' || true)
[ -z "$unexpected" ] || fail "the package holds files of the build: $unexpected"

# The udev rules: the uaccess tag for the maker's vendor ID (as sysfs writes it: lower case).
vendor=$(sed -n 's/.*VENDOR_ID = 0x\([0-9A-Fa-f]\{4\}\);.*/\1/p' src/channel/maker.hpp | tr 'A-F' 'a-f')
rules=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/udev/rules.d/70-varkel.rules 2>/dev/null) || true
for subsystem in hidraw usb; do
  grep -E "^SUBSYSTEM==\"$subsystem\".*idVendor\}==\"$vendor\".*TAG\+=\"uaccess\"" <<<"$rules" >/dev/null ||
    fail "the udev rules give no uaccess to $subsystem devices of vendor $vendor"
done

# The manual pages render without a warning.
for page in varkel varkel-vkey; do
  warnings=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man1/$page.1.gz" 2>/dev/null | gzip -dc |
    groff -man -ww -z 2>&1) || fail "$page.1 could not be read from the package and rendered"
  [ -z "$warnings" ] || fail "$page.1 renders with warnings: $warnings"
done

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(field Package)" = varkel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is '$version'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
grep -q 'libc6 (>= ' <<<"$(field Depends)" || fail "Depends was not worked out by dpkg-shlibdeps: '$(field Depends)'"
grep -qw pcscd <<<"$(field Recommends)" || fail "Recommends has no pcscd: '$(field Recommends)'"
grep -qw libedit2 <<<"$(field Recommends)" || fail "Recommends has no libedit2: '$(field Recommends)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
dpkg-deb -I "$deb" postinst >/dev/null 2>&1 || fail "no postinst"

# An installation into a scratch root with an empty dpkg database, as root or as any user
# (--force-not-root). Its dependencies are the host's business (--force-depends); the maintainer
# script runs outside a chroot and sees DPKG_ROOT, so it leaves the host's udev alone.
root=$(mktemp -d /tmp/varkel-package.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
if ! dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless \
  --force-not-root -i "$deb" >"$root/dpkg.log" 2>&1; then
  cat "$root/dpkg.log" >&2
  fail "dpkg -i into a scratch root"
fi
status=$(dpkg --root="$root" -s varkel 2>/dev/null | sed -n 's/^Status: //p')
[ "$status" = "install ok installed" ] || fail "dpkg's status of varkel in the scratch root is '$status'"

# The installed programs answer as the build's own: varkel -v (the version, printed at once with
# no shell started) and varkel-vkey's usage.
answer() { "$1" -v </dev/null 2>&1 || echo "exit status $?"; }
usage() { "$1" --help 2>&1 || true; }
if [ -x "$root/usr/bin/varkel" ]; then
  installed=$(answer "$root/usr/bin/varkel")
  built=$(answer "$build/src/varkel")
  [ "$installed" = "$built" ] || fail "installed varkel answers -v with '$installed', the build's with '$built'"
  grep -q "version: " <<<"$installed" || fail "varkel's answer to -v holds no version: '$installed'"
  echo "package: installed varkel -v: $(tr -d '\n' <<<"$installed")"
fi
if [ -x "$root/usr/bin/varkel-vkey" ]; then
  [ "$(usage "$root/usr/bin/varkel-vkey")" = "$(usage "$build/vkey/varkel-vkey")" ] ||
    fail "installed varkel-vkey --help differs from the build's"
fi

if [ "$failures" != 0 ]; then
  echo "package: $failures check(s) failed" >&2
  exit 1
fi
echo "package: OK"
