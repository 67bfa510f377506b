#!/bin/sh
# Makes the pictures in docs/pictures/ with imgbatch itself: what B15's ordered dither and TGF's
# transparency levels do to real pictures from tests/data/pngsuite/.
#
#   docs/make_pictures.sh [path/to/imgbatch]      (default: build/imgbatch)
#
# Needs ImageMagick's convert and montage (Debian: apt-get install imagemagick) to enlarge the
# small test pictures, to lay the results side by side and to label them. imgbatch does all the
# converting to and from B15 and TGF; ImageMagick never reads or writes those formats.
#
# Writes:
#   docs/pictures/b15_dither.png    original | B15 and back | both enlarged, to show the dither
#   docs/pictures/tgf_levels.png    original | TGF with T = -1, 0, 128, 200, 255, over a checkerboard

# Option lists kept in variables ($png_options, $zoom, ...) are split into words on purpose.
# shellcheck disable=SC2086
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
tool=${1:-$root/build/imgbatch}
suite=$root/tests/data/pngsuite
out=$here/pictures

case $tool in /*) ;; *) tool=$(pwd)/$tool ;; esac
if ! [ -x "$tool" ]; then
  echo "make_pictures.sh: no imgbatch at '$tool' (build it, or give its path)" >&2
  exit 2
fi
for program in convert montage; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "make_pictures.sh: needs ImageMagick's $program (apt-get install imagemagick)" >&2
    exit 2
  fi
done

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Labels in DejaVu Sans where ImageMagick knows it, else in its default font.
font=
if convert -list font 2>/dev/null | grep -q 'Font: DejaVu-Sans$'; then font='-font DejaVu-Sans'; fi

# PNGs that come out the same on every run: no time stamps, no file dates, best compression.
png_options='-strip -define png:exclude-chunks=date,time -define png:compression-level=9'

# Runs imgbatch on the list file $work/$1 and insists that every job wrote its output.
run_list() {
  (cd "$work" && "$tool" --quiet --no-progress "$1") || {
    echo "make_pictures.sh: imgbatch failed on $1 (status $?)" >&2
    exit 1
  }
}

# The PngSuite files carry a gAMA chunk of 1.0, which the image library applies when it reads a
# PNG; "-set colorspace sRGB" and -strip take the values as they are and drop the chunk, so that
# the pictures show what the formats do and nothing of gamma.
as_is='-set colorspace sRGB'

# --- B15: the 4 x 4 ordered dither ------------------------------------------------------------
# basn2c08 is a 32 x 32 colour gradient. Enlarged 6 times with a smooth filter it has the slow
# ramps in which 15-bit colour would show bands, and the dither shows instead.
convert "$suite/basn2c08.png" $as_is -filter Triangle -resize 600% $png_options "$work/ramp.png"
printf '%s\r\n' \
  'ramp.png,PNG,ramp.b15,B15,-1' \
  'ramp.b15,B15,ramp_b15.png,PNG,-1' >"$work/b15.lst"
run_list b15.lst

# A 24 x 24 piece of the grey ramp, every pixel drawn 8 x 8, so that the 4 x 4 pattern shows.
zoom='-crop 24x24+84+150 +repage -sample 800%'
convert "$work/ramp.png" $zoom "$work/ramp_zoom.png"
convert "$work/ramp_b15.png" $zoom "$work/ramp_b15_zoom.png"

montage $font -pointsize 15 -background white -geometry +8+8 -tile 4x1 \
  -label 'original (PNG)' "$work/ramp.png" \
  -label 'PNG -> B15 -> PNG' "$work/ramp_b15.png" \
  -label 'original, 8 x' "$work/ramp_zoom.png" \
  -label 'B15, 8 x: the dither' "$work/ramp_b15_zoom.png" \
  $png_options "$out/b15_dither.png"

# --- TGF: transparency levels -----------------------------------------------------------------
# basn6a08 is a 32 x 32 colour picture whose alpha runs from opaque to invisible. Enlarged 6
# times by -sample, each pixel as a block, it keeps its own colours and alphas, also the colours
# under alpha 0 (-resize would make those black), which one level for the whole picture shows.
convert "$suite/basn6a08.png" $as_is -sample 600% $png_options "$work/alpha.png"
: >"$work/tgf.lst"
for t in -1 0 128 200 255; do
  printf 'alpha.png,PNG,t%s.tgf,TGF,%s\r\nt%s.tgf,TGF,t%s.png,PNG,-1\r\n' "$t" "$t" "$t" "$t" \
    >>"$work/tgf.lst"
done
run_list tgf.lst

# Each picture over a grey checkerboard, so that what is transparent can be seen.
side=$(convert "$work/alpha.png" -format '%w' info:)
on_checkers() {
  convert -size "${side}x${side}" pattern:checkerboard "$1" -compose over -composite "$2"
}
on_checkers "$work/alpha.png" "$work/c_orig.png"
for t in -1 0 128 200 255; do on_checkers "$work/t$t.png" "$work/c_t$t.png"; done

montage $font -pointsize 15 -background white -geometry +8+8 -tile 6x1 \
  -label 'original (PNG)' "$work/c_orig.png" \
  -label 'T -1: its own alpha' "$work/c_t-1.png" \
  -label 'T 0: level 0, opaque' "$work/c_t0.png" \
  -label 'T 128: level 16' "$work/c_t128.png" \
  -label 'T 200: level 25' "$work/c_t200.png" \
  -label 'T 255: level 31, gone' "$work/c_t255.png" \
  $png_options "$out/tgf_levels.png"

echo "wrote $out/b15_dither.png and $out/tgf_levels.png"
