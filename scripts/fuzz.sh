#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz (nothing else) and
# runs each of them for a time, several at once. A crash, leak, sanitizer
# report or hang of any target fails the run; the input is kept under
# build/fuzz/artifacts/<target>/ and the target's output in
# build/fuzz/logs/<target>.log.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     e.g. scripts/fuzz.sh 3600 share_nexa_fuzz
#
# Environment:
#   POOL_FUZZ_JOBS    targets at once (default: the number of cores)
#   POOL_FUZZ_BUDGET  seconds the fuzzing may take in all; each target's
#                     time is cut so that the rounds fit (default: none)
#   POOL_JOBS         compile jobs (default: the number of cores)
# Inputs that add coverage are kept in build/fuzz/corpus/<target>/ and used
# again by the next run; the seeds in fuzz/corpus/ are never changed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
EACH=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
CORES=$(nproc)
JOBS=${POOL_JOBS:-$CORES}
PAR=${POOL_FUZZ_JOBS:-$CORES}
BUILD=build/fuzz

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" \
  -DPOOL_FUZZ=ON -DPOOL_TESTS=OFF -DPOOL_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz

if (($# == 0)); then
  mapfile -t targets < <(ls fuzz/corpus)
  set -- "${targets[@]}"
fi
if [[ -n ${POOL_FUZZ_BUDGET:-} ]]; then
  rounds=$(( ($# + PAR - 1) / PAR ))
  cap=$(( POOL_FUZZ_BUDGET / rounds ))
  (( cap < 1 )) && cap=1
  (( EACH > cap )) && EACH=$cap
fi

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$BUILD/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target on its kept corpus and the seeds. TMPDIR: the scratch space
# for what a target writes (per-miner logs).
run_one() {
  local t=$1
  mkdir -p "$ROOT/$BUILD/artifacts/$t" "$ROOT/$BUILD/corpus/$t" "$SCRATCH/$t"
  TMPDIR="$SCRATCH/$t" "$ROOT/$BUILD/fuzz/$t" -max_total_time="$EACH" -timeout=25 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$ROOT/$BUILD/artifacts/$t/" \
    "$ROOT/$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" >"$BUILD/logs/$t.log" 2>&1
}

start=$(date +%s)
running=0
for t in "$@"; do
  if ((running >= PAR)); then
    wait -n || true
    running=$((running - 1))
  fi
  ( rc=0; run_one "$t" || rc=$?; echo "$rc" >"$SCRATCH/$t.rc" ) &
  running=$((running + 1))
done
wait

failed=0
for t in "$@"; do
  rc=$(cat "$SCRATCH/$t.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/logs/$t.log" | tail -1)
  if [[ $rc != 0 ]]; then
    failed=1
    echo "fuzz: $t FAILED (exit $rc) after ${runs:-?} runs: $BUILD/logs/$t.log, $BUILD/artifacts/$t/" >&2
    grep -m3 -E 'ERROR: |runtime error|SUMMARY|Test unit written' "$BUILD/logs/$t.log" >&2 || true
  else
    echo "fuzz: $t ok, ${runs:-?} runs"
  fi
done
echo "fuzz: $# targets, ${EACH} s each, ${PAR} at once, $(( $(date +%s) - start )) s of fuzzing"
exit "$failed"
