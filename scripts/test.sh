#!/usr/bin/env bash
# Builds varkel and runs every test: the Windows build, a normal build (whose tests also run the
# Windows build under Wine), then an AddressSanitizer +
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the concurrent parts, then (when
# present) the fuzz targets for about 4 minutes in all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS="${JOBS:-2}"
# Most end-to-end tests wait on a key's timeouts rather than compute: the normal build's tests run
# four at a time.
TEST_JOBS="${TEST_JOBS:-4}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
# A fresh clone in another folder reuses what an earlier clone compiled: paths below the checkout
# are hashed as relative ones, and the working directory is left out of the hash.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

echo "== layers"
bash scripts/check_layers.sh

# varkel.exe, cross-built (its libraries from Debian's source packages, cached after the first
# run); the normal build's tests run it under Wine beside the Linux build.
echo "== Windows build"
JOBS="$JOBS" bash scripts/build-windows.sh

echo "== normal build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_WERROR=ON \
  -DVARKEL_WINDOWS_EXE="$PWD/build/windows/dist/varkel.exe" >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release -j "$TEST_JOBS" --output-on-failure --timeout 600
echo "== package"
bash scripts/check_package.sh build/release

# The sanitizer build runs every test once: the end-to-end suite's second run in JSON records
# (e2e_json.*) goes through the same code but the rendering, which its unit tests and fuzz
# replays cover under the sanitizers.
echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARKEL_SANITIZE=ON -DVARKEL_BENCH=OFF -DVARKEL_WERROR=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan -j "$JOBS" --output-on-failure --timeout 900 -E '^e2e_json\.' | tee build/asan-ctest.log

echo "== thread sanitizer build (threads and processes meeting on a key)"
# The code where threads and processes meet: the device lock, the channels, the plug monitor,
# the virtual key, and the end-to-end runs that drive them together (the identification takes
# the lock beside the monitor's polling).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVARKEL_TSAN=ON -DVARKEL_WERROR=ON \
  -DVARKEL_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$JOBS" --target varkel varkel-vkey test_base test_channel test_vkey test_e2e \
  test_e2e_serial $(ninja -C build/tsan -t targets all | grep -q '^vpcd_one_slot:' && echo vpcd_one_slot)
TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -j "$JOBS" --output-on-failure --timeout 900 \
  -R '^(LockTest|ShellLock|HidChannel|CcidChannel|CtapHidTest|VkeyTest|MonitorFixture|Interference|SilentKey|DeviceInfo)\.' \
  | tee build/tsan-ctest.log

if [ -f tests/fuzz/CMakeLists.txt ]; then
  # About 4 minutes of fuzzing in all, shared by the targets (at least 10 s each); long
  # campaigns run outside CI with scripts/fuzz.sh.
  count=$(ls tests/fuzz/fuzz_*.cpp | wc -l)
  seconds=$(( 240 / count ))
  [ "$seconds" -ge 10 ] || seconds=10
  echo "== fuzz targets ($count targets, $seconds s each: about $(( (count * seconds + 30) / 60 )) minutes in all)"
  JOBS="$JOBS" bash scripts/fuzz.sh all "$seconds"
fi

echo "== summary of the thread sanitizer build's tests"
grep -E "tests passed, [0-9]+ tests failed" build/tsan-ctest.log | tail -n 1
echo "== summary of the sanitizer build's tests"
grep -E "tests passed, [0-9]+ tests failed" build/asan-ctest.log | tail -n 1
