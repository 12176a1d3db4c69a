#!/usr/bin/env bash
# Fuzzing campaigns with the libFuzzer targets of tests/fuzz/.
#
#   scripts/fuzz.sh TARGET SECONDS [RUNS]   one target (its name, "cbor", or its executable's,
#                                           "fuzz_cbor"), or several separated by commas
#   scripts/fuzz.sh all SECONDS [RUNS]      every target in turn, SECONDS each
#
# With RUNS a target stops after that many executions when it gets there within SECONDS (a
# campaign of "ten million executions or an hour" is SECONDS 3600 and RUNS 10000000).
#
# Configures the clang fuzz build in build/fuzz when it is missing, builds the target, and runs
# it with its corpus in build/fuzz/corpus/fuzz_<name>/ (kept between runs, seeded from
# tests/fuzz/regress/<name>/). A finding (crash-*, leak-*, timeout-*, oom-*) is written to
# build/fuzz/findings/fuzz_<name>/ and ends that target's run; tests/fuzz/README.md says how to
# keep it. Each run ends with one line of statistics: executions, seconds taken, executions per
# second, and the coverage (cov: edges reached, ft: features) of the corpus.
#
# Environment: JOBS (build jobs, default 2); FUZZ_BUILD_TYPE (default Debug, which builds fastest
# and suits the short runs of the test script; RelWithDebInfo runs several times more executions
# a second for long campaigns, in build/fuzz-relwithdebinfo with a corpus of its own);
# FUZZ_FLAGS (libFuzzer options, default
# "-entropic=0": with this build's many instrumented edges clang 14's entropic schedule spends
# most of its time ranking features, about five times fewer executions for no more coverage).
# Exits non-zero when a target found something or failed to run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh TARGET[,TARGET...]|all SECONDS [RUNS]" >&2
  exit 2
}
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
which=$1
seconds=$2
runs=${3:--1}
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage
[ "$runs" = -1 ] || { [[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -gt 0 ]; } || usage

JOBS="${JOBS:-2}"
BUILD_TYPE="${FUZZ_BUILD_TYPE:-Debug}"
case "$BUILD_TYPE" in
  Debug) BUILD=build/fuzz ;;
  Release | RelWithDebInfo | MinSizeRel) BUILD=build/fuzz-$(tr 'A-Z' 'a-z' <<<"$BUILD_TYPE") ;;
  *) echo "FUZZ_BUILD_TYPE must be Debug, RelWithDebInfo, Release or MinSizeRel" >&2; exit 2 ;;
esac
FUZZ_FLAGS="${FUZZ_FLAGS:--entropic=0}"
# AddressSanitizer keeps the call stack of every allocation it has seen, for good. Through the
# recursive parsers (CBOR, BER-TLV) each new nesting is a new stack, so with its default of 30
# frames a long campaign grows past the 2 GiB limit on that store alone (fuzz_cbor reached 1 GiB
# in two and a half minutes and the limit in 23, while the decoder run over the same inputs
# without sanitizers stays at 4 MiB). Ten frames name an allocation well enough; a finding's
# input can be replayed with the full stacks.
export ASAN_OPTIONS="malloc_context_size=10${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# Every tests/fuzz/fuzz_<name>.cpp is a target.
all_names=$(ls tests/fuzz/fuzz_*.cpp | sed 's|.*/fuzz_\(.*\)\.cpp$|\1|' | sort)
if [ "$which" = all ]; then
  names=$all_names
else
  names=
  for name in ${which//,/ }; do
    name=${name#fuzz_}
    if ! grep -qx "$name" <<<"$all_names"; then
      echo "no fuzz target '$name'; there are: $(echo $all_names)" >&2
      exit 2
    fi
    names="$names $name"
  done
fi

if ! grep -qs '^VARKEL_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DVARKEL_FUZZ=ON \
    -DVARKEL_WERROR=ON -DVARKEL_TESTS=ON -DVARKEL_BENCH=OFF >/dev/null
fi
# shellcheck disable=SC2046
cmake --build "$BUILD" -j "$JOBS" --target $(printf 'fuzz_%s ' $names)

failed=()
for name in $names; do
  exe="$BUILD/tests/fuzz/fuzz_$name"
  corpus="$BUILD/corpus/fuzz_$name"
  findings="$BUILD/findings/fuzz_$name"
  regress="tests/fuzz/regress/$name"
  mkdir -p "$corpus" "$findings"
  log=$(mktemp)
  echo "-- fuzz_$name ($seconds s$([ "$runs" = -1 ] || echo " or $runs executions"))"
  status=0
  started=$SECONDS
  # shellcheck disable=SC2086
  "$exe" -max_total_time="$seconds" -runs="$runs" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" $FUZZ_FLAGS "$corpus" $([ -d "$regress" ] && echo "$regress") \
    >"$log" 2>&1 || status=$?
  elapsed=$((SECONDS - started))
  # A run that stopped while loading its corpus has no statistics: the line then says so.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)
  ft=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)
  if [ "$status" -ne 0 ]; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 5 || tail -n 20 "$log"
    failed+=("fuzz_$name")
  fi
  echo "fuzz_$name: ${execs:-0} executions in $elapsed s, ${rate:-0} exec/s, cov ${cov:-?}, ft ${ft:-?}$([ "$status" -ne 0 ] && echo ", FAILED (exit $status)")"
  rm -f "$log"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "findings or failures: ${failed[*]} (see $BUILD/findings/)" >&2
  exit 1
fi
