#!/usr/bin/env bash
# What --report costs: a batch of 10,000 jobs on small pictures, run with and without a report,
# the two interleaved, a few times each; prints the median wall and CPU times (user and system
# time of the tool and its workers) and their ratios. The target is a report that makes the batch
# no more than 2 % slower. On a machine that other work shares, the wall time mostly measures
# that work: the CPU time is the steadier figure.
#
#   bench/report_overhead.sh [IMGBATCH] [RUNS]     (defaults: build-bench/imgbatch, 5)
#
# The pictures are the PngSuite files of the test data (32 x 32), 10,000 lines converting them
# to PNG, BMP, TGF and B15 in turn into a folder in /dev/shm (set BENCH_TMP for another place),
# which is removed at the end. -j is the tool's default (every processor it may use).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build-bench/imgbatch}")
runs=${2:-5}
jobs=10000
tmp=$(mktemp -d "${BENCH_TMP:-/dev/shm}/imgbatch-report.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/in" "$tmp/out"
pictures=()
for file in tests/data/pngsuite/basn*.png; do
  cp "$file" "$tmp/in/"
  pictures+=("$(basename "$file")")
done
formats=(PNG BMP TGF B15)
extensions=(png bmp tgf b15)
for ((i = 0; i < jobs; i++)); do
  picture=${pictures[i % ${#pictures[@]}]}
  f=$((i % 4))
  echo "in/$picture,PNG,out/$i.${extensions[f]},${formats[f]},-1"
done >"$tmp/list.lst"

# One timed run: "WALL CPU" in seconds (CPU: user and system time of the tool and its workers,
# steadier than the wall time on a machine that other work shares). The outputs are removed
# first so that every run writes them anew.
timed() {
  rm -rf "$tmp/out" && mkdir "$tmp/out"
  (cd "$tmp" && python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
done = subprocess.run(sys.argv[1:], stderr=subprocess.DEVNULL)
wall = time.monotonic() - start
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {used.ru_utime + used.ru_stime:.3f}")
sys.exit(0 if done.returncode in (0, 1) else 1)
' "$tool" -q "$@" list.lst)
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

timed >/dev/null  # warm the page cache and the tool
plain=()
reported=()
for ((r = 0; r < runs; r++)); do
  plain+=("$(timed)")
  reported+=("$(timed --report "$tmp/report.jsonl")")
  [[ $(wc -l <"$tmp/report.jsonl") == "$jobs" ]] || { echo "report is not $jobs lines" >&2; exit 1; }
done
column() { printf '%s\n' "${@:2}" | awk -v c="$1" '{ print $c }'; }
pw=$(column 1 "${plain[@]}" | median)
qw=$(column 1 "${reported[@]}" | median)
pc=$(column 2 "${plain[@]}" | median)
qc=$(column 2 "${reported[@]}" | median)
echo "jobs: $jobs, runs: $runs each, processors: $(nproc)"
echo "without --report: median wall $pw s, CPU $pc s (wall CPU: $(printf '%s, ' "${plain[@]}"))"
echo "with --report:    median wall $qw s, CPU $qc s (wall CPU: $(printf '%s, ' "${reported[@]}"))"
echo "ratio: wall $(awk -v p="$pw" -v q="$qw" 'BEGIN { printf "%.4f", q / p }'), CPU $(awk -v p="$pc" -v q="$qc" 'BEGIN { printf "%.4f", q / p }')"
