#!/usr/bin/env bash
# Makes the corpus of bench/png_bench: 30 pictures of 1920 x 1080, six of each class, named
# CLASS-N.png (or .jpg), deterministic for one ImageMagick version (every random source is seeded).
#
#   bench/png_corpus.sh DIR     makes DIR and the pictures in it (ImageMagick's convert)
#
# Classes:
#   photo  ImageMagick's fractal plasma (soft clouds of colour), blurred a little, with Gaussian
#          noise of a different strength each, as film grain and sensor noise: opaque
#   jpeg   the same kind of picture saved as JPEG at quality 75 to 95; png_bench decodes it with
#          the image library, as a JPEG -> PNG job does
#   rgba   plasma colours under a smooth alpha (a radial or linear ramp, or blurred plasma)
#   ui     screenshots: flat desktop, windows with title bars, side panels, buttons and lines of
#          anti-aliased text (DejaVu fonts)
#   mixed  such screenshots with a photograph in them, a sixth to a half of the picture: decoded
#          from JPEG (quality 85) in three, smooth plasma colours in three
set -euo pipefail
export LC_ALL=C

[[ $# -eq 1 ]] || {
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}
out="$1"
mkdir -p "$out"
convert="$(command -v convert)" || {
  echo "png_corpus.sh: ImageMagick's convert is needed" >&2
  exit 1
}
readonly size=1920x1080

photo() {  # seed noise-strength output
  "$convert" -seed "$1" -size "$size" plasma:fractal -blur 0x2 -attenuate "$2" \
    +noise Gaussian -depth 8 "$3"
}

rgba() {  # seed index output
  local alpha
  case $(($2 % 3)) in
    0) alpha=(-size "$size" radial-gradient:white-black) ;;
    1) alpha=(-size "$size" gradient:white-black -rotate 90 -resize "$size!") ;;
    2) alpha=(-seed "$(($1 + 100))" -size "$size" plasma:fractal -blur 0x20 -colorspace Gray) ;;
  esac
  "$convert" \( -seed "$1" -size "$size" plasma:fractal -blur 0x3 \) \
    \( "${alpha[@]}" \) -alpha off -compose CopyOpacity -composite -depth 8 "PNG32:$3"
}

ui() {  # index output
  local words=(file edit view window help open save close settings search status network
    document folder picture options account update refresh message)
  local draw=() x y w line text
  local bg=('#ececec' '#2b2b2b' '#dfe6ee' '#f5f5f5' '#1e1e2e' '#e8e0d0')
  local -i i=$1
  for ((w = 0; w < 3; ++w)); do
    x=$((40 + w * 600 + i * 17)) y=$((60 + w * 90 + i * 11))
    draw+=(-fill '#ffffff' -draw "rectangle $x,$y $((x + 700)),$((y + 560))")
    draw+=(-fill "#$(printf '%02x%02x%02x' $(((50 + i * 30) % 256)) $((90 + w * 40)) 180)"
      -draw "rectangle $x,$y $((x + 700)),$((y + 28))")
    draw+=(-fill '#f0f0f0' -draw "rectangle $x,$((y + 29)) $((x + 160)),$((y + 560))")
    draw+=(-fill '#d0d0d0' -draw "rectangle $((x + 560)),$((y + 520)) $((x + 680)),$((y + 548))")
    for ((line = 0; line < 24; ++line)); do
      text="${words[(line * 7 + w + i) % 20]} ${words[(line * 3 + i) % 20]} ${words[(line + w * 5) % 20]} $((line * 37 + i))"
      draw+=(-fill '#202020' -annotate "+$((x + 175))+$((y + 50 + line * 20))" "$text")
      ((line < 12)) && draw+=(-fill '#404040' -annotate "+$((x + 10))+$((y + 50 + line * 20))" \
        "${words[(line + i) % 20]}")
    done
  done
  "$convert" -size "$size" "xc:${bg[i % 6]}" -font DejaVu-Sans -pointsize 13 "${draw[@]}" \
    -fill '#303030' -draw "rectangle 0,1050 1920,1080" -depth 8 "PNG24:$2"
}

mixed() {  # index output
  local -i i=$1
  local places=(960x1080+960+0 1920x360+0+720 640x480+600+300 960x540+0+0 1280x720+320+180
    480x1080+1440+0)
  local place=${places[i - 1]}
  local part="$2.part.png"
  if ((i % 2)); then
    "$convert" -seed "$((i + 30))" -size "${place%%+*}" plasma:fractal -blur 0x2 -attenuate 0.2 \
      +noise Gaussian -quality 85 "$2.part.jpg"
    "$convert" "$2.part.jpg" "PNG24:$part"
    rm -f "$2.part.jpg"
  else
    "$convert" -seed "$((i + 30))" -size "${place%%+*}" plasma:fractal -blur 0x3 "PNG24:$part"
  fi
  ui "$((i + 6))" "$2.screen.png"
  "$convert" "$2.screen.png" "$part" -geometry "+${place#*+}" -composite -depth 8 "PNG24:$2"
  rm -f "$part" "$2.screen.png"
}

for i in 1 2 3 4 5 6; do
  mixed "$i" "$out/mixed-$i.png" &
  photo "$i" "0.$((i + 4))" "$out/photo-$i.png" &
  "$convert" -seed "$((i + 10))" -size "$size" plasma:fractal -blur 0x2 -attenuate 0.2 \
    +noise Gaussian -quality "$((71 + i * 4))" "$out/jpeg-$i.jpg" &
  wait
  rgba "$((i + 20))" "$i" "$out/rgba-$i.png" &
  ui "$i" "$out/ui-$i.png" &
  wait
done
