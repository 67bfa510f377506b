#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for SECONDS on a copy of its seed corpus.
#
#   fuzz/run.sh SECONDS
#
# Environment:
#   BUILD_DIR         build folder (default: build-fuzz in the repository); a new one is
#                     configured with clang (CC, CXX override)
#   FUZZ_TARGETS      the targets to run, blank-separated (default: all of them)
#   FUZZ_PARALLEL=1   run the targets side by side, one process (one core) each
#   FUZZ_KEEP_GOING=1 do not stop a target at its first finding (libFuzzer's -fork=1 with
#                     -ignore_crashes): for a long exploratory run while a known fault is open
#   FUZZ_BUILD_JOBS   parallel compile jobs (default 4)
#
# Each target fuzzes in fuzz/out/work/<target>/ (the committed corpus in fuzz/corpus/ is only
# copied, never grown), logs to fuzz/out/<target>.log, and leaves any crash, leak, timeout or
# out-of-memory input as fuzz/out/<target>-crash-<sha1> (etc.). For each target the script prints
# the executions and libFuzzer's final coverage (cov: edges, ft: features), and it exits with
# status 1 when any target had a finding. It needs no terminal and runs as any user (CI: root).
set -euo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[0-9]+$ || $1 -lt 1 ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
readonly SECONDS_PER_TARGET=$1
readonly ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD="${BUILD_DIR:-$ROOT/build-fuzz}"
readonly OUT="$ROOT/fuzz/out"
readonly TARGETS=(${FUZZ_TARGETS:-fuzz_b15_decode fuzz_tgf_decode fuzz_job_line fuzz_roundtrip fuzz_bmp_decode
  fuzz_png_decode fuzz_formats_c_api fuzz_tiff_tags fuzz_gif_extent
  fuzz_gif_header})

# No input here is larger than a few KB, so one allocation above 64 MB is a fault, not a need.
readonly LIMITS=(-rss_limit_mb=2048 -malloc_limit_mb=64 -timeout=30)

# Configured every time (cheap): a new cache gets clang, an existing one keeps its compiler.
CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S "$ROOT" -B "$BUILD" -DIMGBATCH_FUZZ=ON \
  -DIMGBATCH_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target imgbatch_fuzz_targets -j "${FUZZ_BUILD_JOBS:-4}" >/dev/null

# Readable stacks in the logs, when the symbolizer is installed under its versioned name only.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && ! command -v llvm-symbolizer >/dev/null; then
  for candidate in /usr/lib/llvm-*/bin/llvm-symbolizer; do
    [[ -x $candidate ]] && export ASAN_SYMBOLIZER_PATH=$candidate
  done
fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

mkdir -p "$OUT"

# run_target NAME: fuzzes one target; its exit status goes to fuzz/out/NAME.status.
run_target() {
  local name=$1
  local binary="$BUILD/fuzz/$name"
  local work="$OUT/work/$name"
  local log="$OUT/$name.log"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$ROOT/fuzz/corpus/$name/." "$work/" -R
  local options=("${LIMITS[@]}" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1
                 -artifact_prefix="$OUT/$name-")
  local dictionary="$ROOT/fuzz/${name#fuzz_}.dict"
  [[ -f $dictionary ]] && options+=(-dict="$dictionary")
  if [[ ${FUZZ_KEEP_GOING:-0} == 1 ]]; then
    options+=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  local status=0
  local started=$(date +%s)
  (cd "$work/.." && "$binary" "${options[@]}" "$work" >"$log" 2>&1) || status=$?
  echo "$status $(($(date +%s) - started))" >"$OUT/$name.status"
}

# Artifacts that one target left in this run and that count as findings (slow units are only
# noted).
artifacts_of() {
  find "$OUT" -maxdepth 1 -type f \( -name "$1-crash-*" -o -name "$1-leak-*" \
    -o -name "$1-timeout-*" -o -name "$1-oom-*" \) -newer "$OUT/.started-$1" | sort
}

for name in "${TARGETS[@]}"; do touch "$OUT/.started-$name"; done
sleep 1  # artifacts of this run must be newer than the stamps
if [[ ${FUZZ_PARALLEL:-0} == 1 ]]; then
  pids=()
  for name in "${TARGETS[@]}"; do
    run_target "$name" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
else
  for name in "${TARGETS[@]}"; do run_target "$name"; done
fi

failed=0
printf '%-16s %8s %12s %8s %8s %9s  %s\n' target seconds executions cov ft findings status
for name in "${TARGETS[@]}"; do
  log="$OUT/$name.log"
  read -r status elapsed <"$OUT/$name.status"
  # Executions: the final statistic, or in fork mode the count on the last progress line.
  executions=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  if [[ -z $executions || ${FUZZ_KEEP_GOING:-0} == 1 ]]; then
    executions=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
  fi
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  found=$(artifacts_of "$name" | wc -l)
  slow=$(find "$OUT" -maxdepth 1 -name "$name-slow-unit-*" -newer "$OUT/.started-$name" | wc -l)
  verdict=ok
  if [[ $status != 0 || $found != 0 ]]; then
    verdict="FINDING (exit $status; see $log)"
    failed=1
  fi
  [[ $slow != 0 ]] && verdict+=" ($slow slow units)"
  printf '%-16s %8s %12s %8s %8s %9s  %s\n' "$name" "$elapsed" "${executions:-?}" \
    "${cov:-?}" "${ft:-?}" "$found" "$verdict"
done
for name in "${TARGETS[@]}"; do
  grep -h -m 3 -E '^(==== fuzz finding|SUMMARY: )' "$OUT/$name.log" 2>/dev/null | sed "s/^/$name: /" || true
  artifacts_of "$name" | sed "s/^/$name: input kept in /"
done
exit "$failed"
