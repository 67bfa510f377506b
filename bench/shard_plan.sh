#!/usr/bin/env bash
# The share plan of a million-line list in the tool itself: reading the list, looking at every
# path, numbering the keys and planning, as `imgbatch -n --shard-plan N` does for each task.
#
#   bench/shard_plan.sh IMGBATCH [RUNS]     (RUNS: 3 by default)
#
# The list is made in a temporary folder under /dev/shm (or TMPDIR when there is no /dev/shm):
# 1,000,000 lines in 1,000 folders that exist, 10 % of the lines depending on an earlier one (half
# read the output of one of the previous hundred lines, half write an output one of them writes),
# the inputs missing (each lookup then walks to the end of the folder and finds nothing, the
# slower case of the kernel's), paths of about 55 bytes. For N = 4, 64 and 1024 it prints the
# median wall time, the largest peak resident memory of the runs (GNU time's maximum RSS) and the
# balance the plan reports (the heaviest share's cost over the mean). Target: under 2 s and under
# 200 MB.
set -euo pipefail
export LC_ALL=C

[[ $# -ge 1 && $# -le 2 ]] || {
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}
tool="$(realpath "$1")"
runs="${2:-3}"
command -v python3 >/dev/null || { echo "shard_plan.sh: python3 is needed" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "shard_plan.sh: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
base="${TMPDIR:-/tmp}"
[[ -d /dev/shm && -w /dev/shm ]] && base=/dev/shm
work="$(mktemp -d "$base/imgbatch-shard-plan.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(20240)
lines, folders = 1_000_000, 1000
root = os.path.join(work, "photos")
for f in range(folders):
    os.makedirs(f"{root}/d{f:04d}")
outputs = []
with open(os.path.join(work, "list.lst"), "w") as list_file:
    for i in range(lines):
        f = random.randrange(folders)
        source, target = f"{root}/d{f:04d}/IMG_{i:08d}.jpg", f"{root}/d{f:04d}/OUT_{i:08d}.png"
        kind = random.randrange(1000)
        if i >= 100 and kind < 50:
            source = outputs[i - 1 - random.randrange(100)]
        elif i >= 100 and kind < 100:
            target = outputs[i - 1 - random.randrange(100)]
        outputs.append(target)
        list_file.write(f"{source},JPEG,{target},PNG,-1\n")
PY

echo "# share plan of a million-line list, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors"
echo "# load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| N | median s | runs | peak MB | balance |"
echo "|---:|---:|---:|---:|---:|"
for shares in 4 64 1024; do
  times=()
  peak=0
  for ((run = 0; run < runs; run++)); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$tool" -n --shard-plan "$shares" "$work/list.lst" \
      >"$work/plan"
    read -r seconds kilobytes <"$work/time"
    times+=("$seconds")
    ((kilobytes > peak)) && peak=$kilobytes
  done
  median="$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
  balance="$(sed -n 's/.*the heaviest share costs \([0-9.]*\) x the mean.*/\1/p' "$work/plan")"
  printf '| %d | %s | %d | %d | %s |\n' "$shares" "$median" "$runs" $((peak * 1024 / 1000000)) "$balance"
done
