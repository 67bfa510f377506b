#!/usr/bin/env bash
# What --report costs: a batch of 10,000 jobs on small pictures, run with and without a report,
# the two interleaved, a few times each; prints the median wall times and their ratio. The target
# is a report that makes the batch no more than 2 % slower.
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

# One timed run in seconds; the outputs are removed first so that every run writes them anew.
timed() {
  rm -rf "$tmp/out" && mkdir "$tmp/out"
  local start end
  start=$(date +%s.%N)
  (cd "$tmp" && "$tool" -q "$@" list.lst) || [[ $? == 1 ]]
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' 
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
p=$(printf '%s\n' "${plain[@]}" | median)
q=$(printf '%s\n' "${reported[@]}" | median)
echo "jobs: $jobs, runs: $runs each, processors: $(nproc)"
echo "without --report: median $p s (${plain[*]})"
echo "with --report:    median $q s (${reported[*]})"
echo "ratio: $(awk -v p="$p" -v q="$q" 'BEGIN { printf "%.4f\n", q / p }')"
