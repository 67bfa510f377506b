#!/usr/bin/env bash
# Whole-batch speed of imgbatch against the FreeImage floor, ImageMagick, GraphicsMagick and libvips.
#
# Run (from anywhere; as root or with sudo it installs what is missing from Debian):
#   bench/batch.sh            48 pictures, 5 runs (3 for the peers and the PNG outputs; 9 for
#                             the four programs of the scaling target), ~30 min
#   bench/batch.sh --quick    12 pictures, 2 runs, ~3 min
#   bench/batch.sh > report.md    the Markdown report goes to standard output, progress to stderr
#   bench/batch.sh --keep     leaves the work folder (corpus, lists, logs, raw times) in place
# Settings from the environment:
#   IMGBATCH_BUILD  build folder with imgbatch and bench/floor (default: build-bench beside bench/;
#                   configured with -DIMGBATCH_BENCH=ON and built when missing or out of date)
#   BENCH_TMP       where the corpus and the outputs go (default /dev/shm, so that the disk's
#                   write-back does not blur the times; removed at the end)
#
# One sitting: a corpus of 1920 x 1080 photograph-like pictures (ImageMagick's fractal plasma
# with a different seed each, blurred a little and with fine noise) as PNG and JPEG, and BMP, B15
# and TGF copies made by imgbatch. Then each conversion is timed with every program that can do
# it, the programs' runs interleaved round by round so that a slow minute of a shared machine
# falls on all of them alike. The report gives medians.
#
# Programs:
#   imgbatch -j1     one job at a time (one worker process)
#   imgbatch -jN     N = the processors this process may use
#   imgbatch 2 CPUs  under taskset on two processors (-j then defaults to 2)
#   imgbatch -j1 fast, small   PNG outputs only: -j1 with --png-level fast and small (the other
#                    rows are the default level)
#   floor            bench/floor: FreeImage_Load, FreeImage_ConvertTo32Bits, FreeImage_Save in one
#                    process, one picture after another; the least any FreeImage-based tool costs
#   floor xN         bench/floor, one process per picture, N at once (xargs -P N): what the
#                    machine gives N independent FreeImage conversions, the bound for imgbatch -jN
#   mogrify 1 thread ImageMagick's mogrify over all files in one process, -limit thread 1
#   convert xN       ImageMagick's convert, one process per file, N at once (xargs -P N),
#                    each with -limit thread 1 (so N processes do not each start N threads)
#   vips xN          libvips's "vips copy in out", one process per file, N at once (xargs -P N),
#                    each with VIPS_CONCURRENCY=1; vips writes BMP through its ImageMagick saver
#   gm xN            GraphicsMagick's "gm convert in out", one process per file, N at once
#                    (xargs -P N), each with OMP_NUM_THREADS=1
# The peers run only the conversions between the common formats (B15 and TGF are imgbatch's own)
# and not the alpha pass.
#
# After the conversions: the PNG writer's micro-benchmark (png_bench on png_corpus.sh's 30
# pictures of five classes) and the B15 and TGF codecs' against a memcpy, all in the report.
#
# Conversions whose output is PNG spend most of their time in zlib: their sequential programs
# (imgbatch -j1, 2 CPUs, floor, mogrify) run on the first quarter of the pictures to keep the
# sitting short. Every comparison is made per picture, so the counts need not match.
set -euo pipefail
export LC_ALL=C

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
}

quick=0
keep=0
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "batch.sh: unknown argument '$argument' (see --help)" >&2
      exit 2
      ;;
  esac
done

log() { echo "batch.sh: $*" >&2; }
die() {
  log "$*"
  exit 1
}
trap 'log "failed at line $LINENO: $BASH_COMMAND"' ERR

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="${IMGBATCH_BUILD:-$repo/build-bench}"
processors="$(nproc)"

if ((quick)); then
  pictures=12 heavy_pictures=3 runs_main=2 runs_peer=2 runs_heavy=2 runs_scaling=2
  codec_repetitions=3
else
  pictures=48 heavy_pictures=12 runs_main=5 runs_peer=3 runs_heavy=3
  # The scaling target is a ratio of four runs, each with the noise of a shared machine: its
  # median wants more rounds than one program's time does.
  runs_scaling=9
  # The codecs against a memcpy: repetitions in random order, so that a slow minute of a shared
  # machine falls on the codec and its memcpy alike.
  codec_repetitions=15
fi
readonly width=1920 height=1080

# --- What the sitting needs ---------------------------------------------------------------------

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo -n "$@"
  else
    return 1
  fi
}

# Installs the Debian packages given, trying once more after refreshing the package lists.
apt_install() {
  command -v apt-get >/dev/null || return 1
  log "installing $* with apt-get"
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0
    install --no-install-recommends "$@")
  as_root "${apt[@]}" >&2 </dev/null && return 0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -q update >&2 </dev/null || return 1
  as_root "${apt[@]}" >&2 </dev/null
}

# ensure COMMAND PACKAGE required|optional
ensure() {
  command -v "$1" >/dev/null && return 0
  apt_install "$2" || true
  command -v "$1" >/dev/null && return 0
  [[ $3 == optional ]] && {
    log "$1 (Debian package $2) is missing: its measurements are left out"
    return 1
  }
  die "$1 is needed (Debian package $2) and could not be installed"
}

ensure mogrify imagemagick required
ensure python3 python3-minimal required
ensure taskset util-linux required
have_vips=0
ensure vips libvips-tools optional && have_vips=1
have_gm=0
ensure gm graphicsmagick optional && have_gm=1
have_time=0
if [[ -x /usr/bin/time ]]; then
  have_time=1
elif apt_install time && [[ -x /usr/bin/time ]]; then
  have_time=1
fi
# The convert beside mogrify: a convert earlier on PATH may be a wrapper with costs of its own.
convert="$(dirname "$(command -v mogrify)")/convert"
[[ -x $convert ]] || convert="$(command -v convert)" || die "ImageMagick's convert is missing"
mogrify="$(command -v mogrify)"

# Builds imgbatch and the floor (and the codec benchmarks when their sources are there).
build_programs() {
  command -v cmake >/dev/null || return 1
  if [[ ! -f $build/CMakeCache.txt ]]; then
    log "configuring $build"
    cmake -S "$repo" -B "$build" -DIMGBATCH_BENCH=ON -DIMGBATCH_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release >&2 || return 1
  fi
  cmake --build "$build" -j"$processors" --target imgbatch floor >&2 || return 1
  local name
  for name in b15_bench tgf_bench png_bench; do
    if [[ -f $repo/bench/$name.cpp ]]; then
      cmake --build "$build" -j"$processors" --target "$name" >&2 ||
        log "$name did not build: its numbers are left out"
    fi
  done
}
imgbatch="$build/imgbatch"
floor="$build/bench/floor"
if ! build_programs; then
  [[ -x $imgbatch && -x $floor ]] || die "cannot build imgbatch and bench/floor in $build"
  log "the build failed; measuring the programs already in $build"
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
[[ $build_type == Release ]] || log "warning: $build is a '${build_type:-default}' build, not Release"

# The first two processors this process may use, for the two-processor runs.
two_cpus="$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')"

# --- The work folder ------------------------------------------------------------------------------

base="${BENCH_TMP:-/dev/shm}"
needed_kb=$((pictures * 40 * 1024 + 1024 * 1024))
if [[ -z ${BENCH_TMP:-} ]] &&
  { [[ ! -d $base || ! -w $base ]] ||
    (($(df -Pk "$base" | awk 'NR == 2 { print $4 }') < needed_kb)); }; then
  base="${TMPDIR:-/tmp}"
fi
work="$(mktemp -d "$base/imgbatch-bench.XXXXXX")"
cleanup() {
  if ((keep)); then
    log "the work folder stays: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM  # replaced by stop() once programs are being timed
mkdir -p "$work"/{corpus/{png,jpg,bmp,b15,tgf},lists,out,logs}
: >"$work/results.tsv"
: >"$work/sizes.tsv"
: >"$work/failed.tsv"
: >"$work/memory.tsv"

{
  echo "date	$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "processors	$processors"
  echo "cpu	$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "memory	$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel	$(uname -sr)"
  echo "system	$( (. /etc/os-release && echo "$PRETTY_NAME") 2>/dev/null || echo unknown)"
  echo "load_start	$(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo "imgbatch	$("$imgbatch" --version 2>/dev/null | head -n 1)"
  echo "imagemagick	$("$convert" -version | sed -n 's/^Version: ImageMagick \([^ ]*\).*/\1/p')"
  ((have_vips)) && echo "vips	$(vips --version)"
  ((have_gm)) && echo "graphicsmagick	$(gm version | sed -n '1s/^GraphicsMagick \([^ ]*\).*/\1/p')"
  # The folder's kind and parent, not its name: the report names no folder of the machine.
  echo "work	a folder in $(dirname "$work") ($(df -PT "$work" | awk 'NR == 2 { print $2 }'))"
  echo "pictures	$pictures"
  echo "heavy_pictures	$heavy_pictures"
  echo "two_cpus	$two_cpus"
  echo "quick	$quick"
} >"$work/meta.tsv"

# --- Corpus ---------------------------------------------------------------------------------------

names=()
for ((i = 1; i <= pictures; ++i)); do names+=("$(printf 'p%02d' "$i")"); done

log "making $pictures pictures of $width x $height in $work"
# Plasma gives soft clouds of colour; the blur and the fine noise make neighbouring pixels differ a
# little, as film grain and sensor noise do, so that PNG compresses about as it does a photograph.
# shellcheck disable=SC2016 # the script is sh's, its arguments come after it
printf '%s\n' "${names[@]}" | xargs -P "$processors" -I '{}' sh -c '
  seed=$(echo "$3" | sed "s/^p0*//")
  "$1" -seed "$seed" -size "$4" plasma:fractal -blur 0x2 -attenuate 0.15 +noise Gaussian \
    -depth 8 -write "PNG24:$2/png/$3.png" -quality 90 "$2/jpg/$3.jpg"
' sh "$convert" "$work/corpus" '{}' "${width}x${height}"

job_line() { printf '%s,%s,%s,%s,%s\r\n' "$@"; }
for name in "${names[@]}"; do
  for format in BMP B15 TGF; do
    extension="${format,,}"
    job_line "$work/corpus/png/$name.png" PNG "$work/corpus/$extension/$name.$extension" \
      "$format" -1
  done
done >"$work/lists/corpus.lst"
"$imgbatch" -q --no-progress "$work/lists/corpus.lst" </dev/null ||
  die "imgbatch could not make the BMP, B15 and TGF inputs"

# --- Conversions and programs -----------------------------------------------------------------------

# id|label|input format|output format|T|heavy|floor reference|peers|group
# The conversions of one group are timed in the same rounds, program by program, so that the
# ones compared with each other (B15 and TGF with BMP, the alpha pass with none) see the same
# machine; a shared machine's load drifts too much from one minute to the next otherwise.
conversions=(
  "png-bmp|PNG -> BMP|PNG|BMP|-1|0|png-bmp|1|from-png"
  "png-b15|PNG -> B15|PNG|B15|-1|0|png-bmp|0|from-png"
  "png-tgf|PNG -> TGF|PNG|TGF|-1|0|png-bmp|0|from-png"
  "png-bmp-a|PNG -> BMP, T 128|PNG|BMP|128|0|png-bmp|0|from-png"
  "bmp-bmp|BMP -> BMP|BMP|BMP|-1|0|bmp-bmp|1|to-bmp"
  "b15-bmp|B15 -> BMP|B15|BMP|-1|0|bmp-bmp|0|to-bmp"
  "tgf-bmp|TGF -> BMP|TGF|BMP|-1|0|bmp-bmp|0|to-bmp"
  "png-tif|PNG -> TIFF|PNG|TIFF|-1|0|png-tif|1|tiff"
  "png-png|PNG -> PNG|PNG|PNG|-1|1|png-png|1|png"
  "jpg-png|JPEG -> PNG|JPEG|PNG|-1|1|jpg-png|1|jpeg"
  "tgf-png|TGF -> PNG|TGF|PNG|-1|1|bmp-png|0|to-png"
  "bmp-png|BMP -> PNG|BMP|PNG|-1|1|bmp-png|0|to-png"
)
all_programs=(ib-j1 ib-j1-fast ib-j1-small ib-jN ib-2cpu floor floor-xN mogrify-1 convert-xN
  vips-xN gm-xN)

extension_of() {
  case "$1" in
    JPEG) echo jpg ;;
    TIFF) echo tif ;;
    *) echo "${1,,}" ;;
  esac
}

# Writes, for conversion $1, the job lists and file lists of its two picture sets: "seq" (the
# pictures that sequential programs convert) and "par" (all of them, for the parallel ones).
write_lists() {
  local id="$1" in_format="$2" out_format="$3" t="$4" heavy="$5" set count name
  local in_ext out_ext
  in_ext="$(extension_of "$in_format")"
  out_ext="$(extension_of "$out_format")"
  for set in seq par; do
    count=$pictures
    [[ $set == seq && $heavy == 1 ]] && count=$heavy_pictures
    : >"$work/lists/$id.$set.lst"
    : >"$work/lists/$id.$set.pairs"
    : >"$work/lists/$id.$set.inputs"
    : >"$work/lists/$id.$set.quads"
    for name in "${names[@]:0:count}"; do
      local in="$work/corpus/$in_ext/$name.$in_ext" out="$work/out/$name.$out_ext"
      job_line "$in" "$in_format" "$out" "$out_format" "$t" >>"$work/lists/$id.$set.lst"
      printf '%s\n%s\n' "$in" "$out" >>"$work/lists/$id.$set.pairs"
      printf '%s\n' "$in" >>"$work/lists/$id.$set.inputs"
      printf '%s\n' "$in" "$in_format" "$out" "$out_format" >>"$work/lists/$id.$set.quads"
    done
  done
}

# The set a program works on.
set_of() {
  case "$1" in
    ib-jN | floor-xN | convert-xN | vips-xN | gm-xN) echo par ;;
    *) echo seq ;;
  esac
}

# Runs program $2 on conversion $1 with its outputs in $work/out.
run_program() {
  local id="$1" program="$2" out_ext="$3" set
  set="$(set_of "$program")"
  local list="$work/lists/$id.$set.lst" pairs="$work/lists/$id.$set.pairs"
  case "$program" in
    ib-j1) "$imgbatch" -q --no-progress -j1 "$list" ;;
    ib-j1-fast) "$imgbatch" -q --no-progress -j1 --png-level fast "$list" ;;
    ib-j1-small) "$imgbatch" -q --no-progress -j1 --png-level small "$list" ;;
    ib-jN) "$imgbatch" -q --no-progress -j"$processors" "$list" ;;
    ib-2cpu) taskset -c "$two_cpus" "$imgbatch" -q --no-progress "$list" ;;
    floor) "$floor" "$list" ;;
    floor-xN) xargs -a "$work/lists/$id.$set.quads" -d '\n' -P "$processors" -n 4 "$floor" ;;
    mogrify-1) xargs -a "$work/lists/$id.$set.inputs" -d '\n' \
      "$mogrify" -limit thread 1 -path "$work/out" -format "$out_ext" ;;
    convert-xN) xargs -a "$pairs" -d '\n' -P "$processors" -n 2 "$convert" -limit thread 1 ;;
    vips-xN) VIPS_CONCURRENCY=1 xargs -a "$pairs" -d '\n' -P "$processors" -n 2 vips copy ;;
    gm-xN) OMP_NUM_THREADS=1 xargs -a "$pairs" -d '\n' -P "$processors" -n 2 gm convert ;;
    *) die "no program $program" ;;
  esac
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# Clock ticks spent by this shell's waited-for children (and theirs), from /proc: user + system.
children_ticks() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$$/stat"; }

# Busy clock ticks of the processors listed ("all" for the whole machine), stolen time included:
# with the children's ticks it tells how many processors other work kept busy during a run.
busy_ticks() {
  awk -v which="$1" '
    BEGIN { n = split(which, list, ","); for (i = 1; i <= n; ++i) wanted["cpu" list[i]] = 1 }
    (which == "all" && $1 == "cpu") || ($1 in wanted) { s += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print s + 0 }' /proc/stat
}
ticks_per_second="$(getconf CLK_TCK)"

# A signal stops the program being timed too, not only this script.
current=""
stop() {
  if [[ -n $current ]]; then
    pkill -TERM -P "$current" 2>/dev/null || true
    kill -TERM "$current" 2>/dev/null || true
  fi
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM

declare -A failed
measure() {
  local id="$1" program="$2" out_ext="$3" round="$4" runs="$5" set count status cpus
  set="$(set_of "$program")"
  count="$(wc -l <"$work/lists/$id.$set.inputs")"
  cpus=all
  [[ $program == ib-2cpu ]] && cpus=$two_cpus
  rm -rf "$work/out" && mkdir "$work/out"
  status=0
  local ticks0 busy0 start end busy1 ticks1
  ticks0="$(children_ticks)"
  busy0="$(busy_ticks "$cpus")"
  start="$(now_us)"
  run_program "$id" "$program" "$out_ext" </dev/null >"$work/logs/$id.$program.log" 2>&1 &
  current=$!
  wait "$current" || status=$?
  current=""
  end="$(now_us)"
  busy1="$(busy_ticks "$cpus")"
  ticks1="$(children_ticks)"
  local files bytes
  files="$(find "$work/out" -type f -name "*.$out_ext" | wc -l)"
  if ((status != 0 || files != count)); then
    failed[$id.$program]=1
    printf '%s\t%s\t%s\n' "$id" "$program" "exit $status, $files of $count outputs" \
      >>"$work/failed.tsv"
    log "$id $program failed (exit $status, $files of $count outputs):"
    head -n 5 "$work/logs/$id.$program.log" >&2 || true
    return 0
  fi
  # seconds, CPU seconds of the program, processors kept busy by other work meanwhile
  local line
  line="$(awk -v a="$start" -v b="$end" -v t0="$ticks0" -v t1="$ticks1" -v b0="$busy0" \
    -v b1="$busy1" -v hz="$ticks_per_second" 'BEGIN {
      wall = (b - a) / 1e6; cpu = (t1 - t0) / hz; others = ((b1 - b0) / hz - cpu) / wall
      printf "%.4f\t%.2f\t%.2f", wall, cpu, others < 0 ? 0 : others }')"
  printf '%s\t%s\t%s\t%s\n' "$id" "$program" "$count" "$line" >>"$work/results.tsv"
  log "$id $program run $round/$runs: $count pictures, $(echo "$line" |
    awk -F '\t' '{ printf "%s s, %s CPU s, others kept %s processors busy", $1, $2, $3 }')"
  if ((round == runs)); then
    bytes="$(find "$work/out" -type f -name "*.$out_ext" -printf '%s\n' |
      awk '{ s += $1 } END { print s + 0 }')"
    printf '%s\t%s\t%s\t%s\n' "$id" "$program" "$files" "$bytes" >>"$work/sizes.tsv"
  fi
}

: >"$work/conversions.tsv"
declare -A programs_of runs_of out_ext_of
groups=()
for entry in "${conversions[@]}"; do
  IFS='|' read -r id label in_format out_format t heavy reference peers group <<<"$entry"
  printf '%s\t%s\t%s\t%s\t%s\n' "$id" "$label" "$reference" "$heavy" "$peers" \
    >>"$work/conversions.tsv"
  write_lists "$id" "$in_format" "$out_format" "$t" "$heavy"
  out_ext_of[$id]="$(extension_of "$out_format")"
  programs=(ib-j1 ib-jN ib-2cpu)
  if [[ $out_format == PNG ]]; then programs+=(ib-j1-fast ib-j1-small); fi
  if [[ $id == "$reference" ]]; then programs+=(floor floor-xN); fi
  if ((peers)); then programs+=(mogrify-1 convert-xN); fi
  if ((peers && have_vips)); then programs+=(vips-xN); fi
  if ((peers && have_gm)); then programs+=(gm-xN); fi
  programs_of[$id]=" ${programs[*]} "
  for program in "${programs[@]}"; do
    runs=$runs_main
    # The four programs of the scaling target keep every round on the PNG outputs too, and have
    # rounds of their own where they make the target (a conversion with its floor).
    if ((heavy)) && [[ ! " ib-j1 ib-jN floor floor-xN " == *" $program "* ]]; then
      runs=$runs_heavy
    fi
    if [[ $id == "$reference" && " ib-j1 ib-jN floor floor-xN " == *" $program "* ]]; then
      runs=$runs_scaling
    fi
    if [[ $program == mogrify-1 || $program == convert-xN || $program == vips-xN ||
      $program == gm-xN ]] &&
      ((runs_peer < runs)); then
      runs=$runs_peer
    fi
    runs_of[$id.$program]=$runs
  done
  [[ " ${groups[*]} " == *" $group "* ]] || groups+=("$group")
done

for group in "${groups[@]}"; do
  members=()
  most=0
  for entry in "${conversions[@]}"; do
    IFS='|' read -r id _ _ _ _ _ _ _ member_group <<<"$entry"
    [[ $member_group == "$group" ]] || continue
    members+=("$id")
    for program in ${programs_of[$id]}; do
      if ((runs_of[$id.$program] > most)); then most=${runs_of[$id.$program]}; fi
    done
  done
  for ((round = 1; round <= most; ++round)); do
    for program in "${all_programs[@]}"; do
      for id in "${members[@]}"; do
        [[ ${programs_of[$id]} == *" $program "* ]] || continue
        ((round <= runs_of[$id.$program])) || continue
        [[ -z ${failed[$id.$program]:-} ]] || continue
        measure "$id" "$program" "${out_ext_of[$id]}" "$round" "${runs_of[$id.$program]}"
      done
    done
  done
done
rm -rf "$work/out" && mkdir "$work/out"

# --- Memory ---------------------------------------------------------------------------------------

# Peak memory of a process tree, sampled from /proc every few milliseconds: the largest sum of
# the resident sets (RSS, shared pages counted in each process) and of the proportional sets
# (PSS, shared pages split), the number of processes, and each process's own peak (VmHWM).
cat >"$work/tree_memory.py" <<'PYTHON'
import os, subprocess, sys, time

HAVE_CHILDREN = os.path.exists(f"/proc/self/task/{os.getpid()}/children")

def children(pid):
    found = []
    if HAVE_CHILDREN:
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    found += [int(c) for c in f.read().split()]
        except OSError:
            pass
        return found
    for entry in os.listdir("/proc"):  # kernels without the children files: look at every ppid
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            if int(stat[stat.rindex(b")") + 2:].split()[1]) == pid:
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found

def tree(root):
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo += children(pid)
    return pids

def field_kb(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0

process = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
peak_rss = peak_pss = most = 0
hwm = {}
while process.poll() is None:
    rss = pss = 0
    pids = tree(process.pid)
    for pid in pids:
        rss += field_kb(f"/proc/{pid}/status", "VmRSS:")
        pss += field_kb(f"/proc/{pid}/smaps_rollup", "Pss:")
        mark = field_kb(f"/proc/{pid}/status", "VmHWM:")
        if mark:
            hwm[pid] = max(hwm.get(pid, 0), mark)
    peak_rss, peak_pss, most = max(peak_rss, rss), max(peak_pss, pss), max(most, len(pids))
    time.sleep(0.002)
root = hwm.pop(process.pid, 0)
workers = sorted(hwm.values())
print(process.returncode, peak_rss, peak_pss, most, root, len(workers),
      workers[-1] if workers else 0, sum(workers))
PYTHON

# memory_of ID JOBS: the sampled peaks of imgbatch -jJOBS on all pictures of conversion ID.
memory_of() {
  local id="$1" jobs="$2" line maxrss=0
  rm -rf "$work/out" && mkdir "$work/out"
  line="$(python3 "$work/tree_memory.py" "$imgbatch" -q --no-progress -j"$jobs" \
    "$work/lists/$id.par.lst")"
  if ((have_time)); then
    rm -rf "$work/out" && mkdir "$work/out"
    maxrss="$(/usr/bin/time -v "$imgbatch" -q --no-progress -j"$jobs" "$work/lists/$id.par.lst" \
      2>&1 >/dev/null </dev/null | sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' ||
      true)"
  fi
  printf '%s\t%s\t%s %s\n' "$id" "$jobs" "$line" "${maxrss:-0}" >>"$work/memory.tsv"
  log "memory $id -j$jobs: $line (time -v: ${maxrss:-?} kB)"
}
for id in png-bmp png-tgf; do
  memory_of "$id" 1
  memory_of "$id" "$processors"
done
rm -rf "$work/out" && mkdir "$work/out"

# --- Codec micro-benchmarks -----------------------------------------------------------------------

for name in b15_bench tgf_bench; do
  [[ -x $build/bench/$name && -f $repo/bench/$name.cpp ]] || continue
  log "running $name"
  # Run from the repository by a relative path, so that the report names no folder of this machine.
  (cd "$repo" && "./$(realpath --relative-to="$repo" "$build")/bench/$name" \
    --benchmark_repetitions="$codec_repetitions" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only="$( ((codec_repetitions > 1)) && echo true || echo false)" \
    --benchmark_out="$work/$name.json" --benchmark_out_format=json \
    --benchmark_color=false) </dev/null >"$work/$name.txt" 2>&1 ||
    log "$name ended with an error (its output is in the report)"
done

# The PNG writer against the library's PNG save, per class of picture, on its own corpus.
if [[ -x $build/bench/png_bench ]]; then
  log "making the PNG writer's corpus and running png_bench"
  if "$here/png_corpus.sh" "$work/png-corpus" >&2; then
    "$build/bench/png_bench" "$work/png-corpus" --rounds "$((quick ? 3 : 5))" </dev/null \
      >"$work/png_bench.txt" 2>"$work/png_bench.log" ||
      log "png_bench ended with an error (its output is in the report)"
  fi
fi

echo "load_end	$(cut -d ' ' -f 1-3 /proc/loadavg)" >>"$work/meta.tsv"

# --- Report ---------------------------------------------------------------------------------------

python3 - "$work" <<'PYTHON'
import collections, os, statistics, sys

work = sys.argv[1]
megapixels = 1920 * 1080 / 1e6

def rows(name):
    with open(os.path.join(work, name)) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]

meta = {row[0]: row[1] for row in rows("meta.tsv")}
conversions = rows("conversions.tsv")
label = {c[0]: c[1] for c in conversions}
times = collections.defaultdict(list)
cpu = collections.defaultdict(list)
others = collections.defaultdict(list)
count = {}
for conversion, program, pictures, seconds, cpu_seconds, busy in rows("results.tsv"):
    times[conversion, program].append(float(seconds))
    cpu[conversion, program].append(float(cpu_seconds))
    others[conversion, program].append(float(busy))
    count[conversion, program] = int(pictures)
sizes = {(r[0], r[1]): (int(r[2]), int(r[3])) for r in rows("sizes.tsv")}
failed = {(r[0], r[1]): r[2] for r in rows("failed.tsv")}
processors = int(meta["processors"])

names = {
    "ib-j1": "imgbatch -j1",
    "ib-j1-fast": "imgbatch -j1, fast",
    "ib-j1-small": "imgbatch -j1, small",
    "ib-jN": f"imgbatch -j{processors}",
    "ib-2cpu": "imgbatch, 2 CPUs",
    "floor": "floor",
    "floor-xN": f"floor x{processors}",
    "mogrify-1": "mogrify, 1 thread",
    "convert-xN": f"convert x{processors}",
    "vips-xN": f"vips copy x{processors}",
    "gm-xN": f"gm convert x{processors}",
}
order = list(names)

def per_picture(conversion, program):
    """Median seconds per picture, or None."""
    key = (conversion, program)
    if key not in times:
        return None
    return statistics.median(times[key]) / count[key]

def cpu_per_picture(conversion, program):
    key = (conversion, program)
    return statistics.median(cpu[key]) / count[key] if key in cpu else None

def busy(conversion, program):
    key = (conversion, program)
    return statistics.median(others[key]) if key in others else None

def ratio(a, b):
    return None if a is None or b is None else a / b

def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"

print(f"# imgbatch batch benchmark, {meta['date']}")
print()
print(f"- Machine: {meta['cpu']}, {processors} processors for this process, {meta['memory']}, "
      f"{meta['system']}, {meta['kernel']}")
print(f"- Load average at start {meta['load_start']}, at end {meta.get('load_end', '?')} "
      "(a shared machine: other work ran beside the sitting)")
print(f"- {meta['imgbatch']}; ImageMagick {meta['imagemagick']}; "
      f"{meta.get('vips', 'libvips not installed')}; "
      f"GraphicsMagick {meta.get('graphicsmagick', 'not installed')}")
print(f"- Corpus: {meta['pictures']} pictures of 1920 x 1080 (2.07 megapixels); outputs in "
      f"{meta['work']}")
print(f"- Sequential programs convert the first {meta['heavy_pictures']} pictures for the PNG "
      f"outputs and all {meta['pictures']} otherwise; parallel ones always all. Two CPUs: "
      f"taskset -c {meta['two_cpus']}.")
print("- Median s: the median over the runs of the wall time for the pictures given. "
      "x floor and x -j1: seconds per picture over those of the floor (for B15 and TGF the floor "
      "of the nearest library conversion: PNG -> BMP, BMP -> BMP, BMP -> PNG) and of "
      "imgbatch -j1; below 1 is faster. Spread: slowest run less fastest over the median. CPU s: user + system seconds of the program and its "
      "children (median). Others: how many processors other work kept busy meanwhile (median; "
      "for the two-CPU runs on those two only).")
print()
print("| Conversion | Program | Pictures | Runs | Median s | Spread | MP/s | x floor | x -j1 | "
      "CPU s | Others | Output MB/picture |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for conversion, text, reference, heavy, peers in conversions:
    floor = per_picture(reference, "floor")
    j1 = per_picture(conversion, "ib-j1")
    for program in order:
        key = (conversion, program)
        if key in failed:
            print(f"| {text} | {names[program]} | | | failed: {failed[key]} | | | | | | | |")
            continue
        if key not in times:
            continue
        seconds = per_picture(conversion, program)
        size = sizes.get(key)
        mb = fmt(size[1] / size[0] / 1e6) if size and size[0] else "-"
        spread = (max(times[key]) - min(times[key])) / statistics.median(times[key])
        print(f"| {text} | {names[program]} | {count[key]} | {len(times[key])} | "
              f"{statistics.median(times[key]):.3f} | {100 * spread:.0f} % | "
              f"{megapixels / seconds:.1f} | "
              f"{fmt(ratio(seconds, floor))} | "
              f"{fmt(ratio(seconds, j1)) if program != 'ib-j1' else '1.00'} | "
              f"{statistics.median(cpu[key]):.2f} | {fmt(busy(*key), 1)} | {mb} |")
print()

def target(name, measured, limit, compare, detail=""):
    if measured is None:
        print(f"| {name} | not measured | {limit} | - | {detail} |")
        return
    met = measured <= compare if isinstance(compare, float) else compare(measured)
    print(f"| {name} | {measured:.3f} | {limit} | {'yes' if met else 'NO'} | {detail} |")

print("## Targets")
print()
print("| Target | Measured | Limit | Met | Detail |")
print("|---|---:|---|---|---|")
for conversion in ("png-bmp", "png-tif", "bmp-bmp"):
    target(f"{label[conversion]}: -j1 / floor",
           ratio(per_picture(conversion, "ib-j1"), per_picture(conversion, "floor")),
           "<= 1.05", 1.05)

def size_per_picture(conversion, program):
    size = sizes.get((conversion, program))
    return size[1] / size[0] if size and size[0] else None

# The PNG outputs: the own writer against the library's save in the floor, by level.
for conversion in ("png-png", "jpg-png", "bmp-png"):
    floor = per_picture(conversion, "floor")
    floor_size = size_per_picture(conversion, "floor")
    for program, limit in (("ib-j1", 0.35), ("ib-j1-fast", 0.20), ("ib-j1-small", None)):
        seconds = ratio(per_picture(conversion, program), floor)
        size = ratio(size_per_picture(conversion, program), floor_size)
        if limit is not None:
            target(f"{label[conversion]}, {names[program]}: time / floor", seconds,
                   f"<= {limit:.2f}", limit, f"output size / floor's: {fmt(size, 3)}")
        if program == "ib-j1":
            target(f"{label[conversion]}, {names[program]}: output size / floor's", size,
                   "<= 1.01", 1.01)
        elif program == "ib-j1-small":
            print(f"| {label[conversion]}, {names[program]}: time and size / floor | "
                  f"{fmt(seconds, 3)} | (smallest) | - | output size / floor's: {fmt(size, 3)} |")
if "vips" in meta:
    for conversion in ("png-png", "jpg-png"):
        ours, theirs = per_picture(conversion, "ib-jN"), per_picture(conversion, "vips-xN")
        target(f"{label[conversion]}: imgbatch -j{processors} / vips copy x{processors}",
               ratio(ours, theirs), "< 1 and smaller files", lambda r: r < 1 and
               (size_per_picture(conversion, "ib-jN") or 0) <
               (size_per_picture(conversion, "vips-xN") or 0),
               f"output size / vips's: "
               f"{fmt(ratio(size_per_picture(conversion, 'ib-jN'), size_per_picture(conversion, 'vips-xN')), 3)}")
png_bmp = per_picture("png-bmp", "ib-j1")
bmp_bmp = per_picture("bmp-bmp", "ib-j1")
target("alpha pass: PNG -> BMP T 128 / PNG -> BMP (-j1)",
       ratio(per_picture("png-bmp-a", "ib-j1"), png_bmp), "<= 1.05", 1.05)
for conversion, limit in (("png-b15", 1.05), ("png-tgf", 1.10)):
    target(f"{label[conversion]} / PNG -> BMP (-j1)",
           ratio(per_picture(conversion, "ib-j1"), png_bmp), f"<= {limit:.2f}", limit,
           f"over the floor's PNG -> BMP: "
           f"{fmt(ratio(per_picture(conversion, 'ib-j1'), per_picture('png-bmp', 'floor')))}")
for conversion in ("b15-bmp", "tgf-bmp"):
    target(f"{label[conversion]} / BMP -> BMP (-j1)",
           ratio(per_picture(conversion, "ib-j1"), bmp_bmp), "<= 1.10", 1.10)
want = 0.7 * processors
for conversion, text, reference, heavy, peers in conversions:
    jn = per_picture(conversion, "ib-jN")
    speedup = ratio(per_picture(conversion, "ib-j1"), jn)
    two = ratio(per_picture(conversion, "ib-j1"), per_picture(conversion, "ib-2cpu"))
    overhead = ratio(cpu_per_picture(conversion, "ib-jN"), cpu_per_picture(conversion, "ib-j1"))
    kept = ratio(cpu_per_picture(conversion, "ib-jN"), per_picture(conversion, "ib-jN"))
    target(f"{text}: speed-up of -j{processors} over -j1", speedup, f">= {want:.1f}",
           lambda s: s >= want,
           f"imgbatch kept {fmt(kept, 1)} and others {fmt(busy(conversion, 'ib-jN'), 1)} of "
           f"{processors} processors busy; "
           f"floor x{processors} over floor ({label[reference]}): "
           f"{fmt(ratio(per_picture(reference, 'floor'), per_picture(reference, 'floor-xN')))}; "
           f"CPU time per picture -j{processors} / -j1: {fmt(overhead)}; 2 CPUs: {fmt(two)} "
           f"(others {fmt(busy(conversion, 'ib-2cpu'), 1)} of 2)")

# -jN against N independent floor processes on the same conversion: what the machine gives
# N FreeImage conversions at once is the most imgbatch can have.
for conversion, text, reference, heavy, peers in conversions:
    if reference != conversion:
        continue
    ours = ratio(per_picture(conversion, "ib-j1"), per_picture(conversion, "ib-jN"))
    floors = ratio(per_picture(conversion, "floor"), per_picture(conversion, "floor-xN"))
    # The four runs of a round follow one another, so the ratio within a round compares runs of
    # the same minutes; the median of those is steadier than the ratio of the four medians.
    within = [ratio(ratio(j1, jn), ratio(fl, fx))
              for j1, jn, fl, fx in zip(*([t / count[conversion, p] for t in times[conversion, p]]
                                          for p in ("ib-j1", "ib-jN", "floor", "floor-xN")))]
    within = [r for r in within if r is not None]
    value = statistics.median(within) if within else None
    target(f"{text}: speed-up of -j{processors} / that of {processors} floors at once",
           value, ">= 0.95", lambda r: r >= 0.95,
           f"median over {len(within)} rounds of the ratio within a round"
           + (f" ({fmt(min(within))} to {fmt(max(within))})" if within else "")
           + f"; of the medians: {fmt(ratio(ours, floors))}; -j{processors} over -j1: "
           f"{fmt(ours)}; floor x{processors} over floor: {fmt(floors)}; "
           f"time of -j{processors} / floor x{processors}'s: "
           f"{fmt(ratio(per_picture(conversion, 'ib-jN'), per_picture(conversion, 'floor-xN')), 3)}")

# The own codecs against a memcpy of the same bitmap, from the micro-benchmarks (one binary each).
# A "...BesideMemcpy" benchmark times the codec and the memcpy one after the other in every
# iteration, so both see the machine of the same moments, and reports their ratio ("x memcpy"):
# the target is the median of those ratios over the repetitions. A benchmark binary without them
# (an older tree) falls back on pairing the codec's and the memcpy's own benchmarks of a
# repetition, which ran within seconds of each other.
import json
def bench_rounds(name):
    path = os.path.join(work, f"{name}.json")
    rounds = collections.defaultdict(dict)
    if os.path.exists(path):
        with open(path) as f:
            for run in json.load(f).get("benchmarks", []):
                if run.get("run_type") != "iteration":
                    continue
                scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
                rounds[run.get("repetition_index", 0)][run["run_name"]] = run
                run["ms"] = run["real_time"] * scale
    return rounds
for name, memcpy, cases in (
        ("b15_bench", "BM_MemcpyBitmapBytes", ("BM_EncodeB15", "BM_DecodeB15")),
        ("tgf_bench", "BM_MemcpyOfTheBitmapBytes",
         ("BM_EncodePhotoLevelFromAlpha", "BM_DecodePhotoLevelFromAlpha"))):
    rounds = bench_rounds(name)
    for case in cases:
        beside = case + "BesideMemcpy"
        together = [r[beside] for r in rounds.values() if "x memcpy" in r.get(beside, {})]
        if together:
            paired = [run["x memcpy"] for run in together]
            times = [run["codec ms"] for run in together]
            copies = [run["memcpy ms"] for run in together]
            how = "each repetition timing the codec and the memcpy in the same iterations"
        else:
            paired = [r[case]["ms"] / r[memcpy]["ms"] for r in rounds.values()
                      if case in r and memcpy in r and r[memcpy]["ms"] > 0]
            times = [r[case]["ms"] for r in rounds.values() if case in r]
            copies = [r[memcpy]["ms"] for r in rounds.values() if memcpy in r]
            how = "the codec's and the memcpy's benchmarks of a repetition paired"
        target(f"{name} {case[3:]} / memcpy of the bitmap",
               statistics.median(paired) if paired else None, "<= 2.00", 2.0,
               f"median over {len(paired)} repetitions of the ratio within a repetition ({how}); "
               f"medians {fmt(statistics.median(times) if times else None, 3)} ms against "
               f"{fmt(statistics.median(copies) if copies else None, 3)} ms; "
               f"ratios {fmt(min(paired) if paired else None, 2)} to "
               f"{fmt(max(paired) if paired else None, 2)}")

memory = {(r[0], int(r[1])): [int(v) for v in r[2].split()] for r in rows("memory.tsv")}
if memory:
    print()
    print("## Memory (imgbatch on all pictures; MB = 10^6 bytes)")
    print()
    print("| Conversion | -j | Processes | Tree peak RSS sum | Tree peak PSS sum | Parent peak | "
          "Largest worker peak | Sum of worker peaks | time -v max RSS | N x worker(-j1) + parent(-j1) | Met |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for (conversion, jobs), values in sorted(memory.items()):
        status, rss, pss, most, root, workers, largest, total, maxrss = values
        one = memory.get((conversion, 1))
        bound = met = "-"
        if one:
            bound_kb = jobs * one[6] + one[4]
            bound = f"{bound_kb * 1.024 / 1000:.0f}"
            met = "yes" if rss <= bound_kb + 16 * 1024 else "NO"
        mb = lambda kb: f"{kb * 1.024 / 1000:.0f}"
        print(f"| {label[conversion]} | {jobs} | {most} ({workers} workers) | {mb(rss)} | "
              f"{mb(pss)} | {mb(root)} | {mb(largest)} | {mb(total)} | {mb(maxrss)} | {bound} | "
              f"{met} |")
    print()
    print("RSS counts the shared library pages in every process, PSS shares them out. The bound "
          "allows 16 MB over N x the worker's peak with -j1 plus the parent's peak.")

path = os.path.join(work, "png_bench.txt")
if os.path.exists(path):
    print()
    print("## png_bench (the PNG writer by level against the library's PNG save)")
    print()
    with open(path) as f:
        print(f.read().rstrip())

for name in ("b15_bench", "tgf_bench"):
    path = os.path.join(work, f"{name}.txt")
    if os.path.exists(path):
        print()
        print(f"## {name}")
        print()
        print("```")
        with open(path) as f:
            print(f.read().rstrip())
        print("```")
PYTHON
