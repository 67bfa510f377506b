#!/usr/bin/env bash
# Small pictures that carry every kind of metadata FreeImage reads, for bench/library_threads.
#
#   bench/metadata_corpus.sh DIR     writes DIR/photo.jpg, photo.tif, photo.png, text.png,
#                                    anim.gif, grey.tif and prints their paths
#
# Needs ImageMagick and exiftool (Debian: imagemagick, libimage-exiftool-perl); installs them
# with apt-get when they are missing and it runs as root.
set -euo pipefail
export LC_ALL=C

dir=${1:?usage: metadata_corpus.sh DIR}
mkdir -p "$dir"

need=()
command -v convert >/dev/null || need+=(imagemagick)
command -v exiftool >/dev/null || need+=(libimage-exiftool-perl)
if ((${#need[@]})); then
  [[ $(id -u) == 0 ]] || { echo "metadata_corpus.sh: install ${need[*]}" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get -q update >&2
  DEBIAN_FRONTEND=noninteractive apt-get -y -q install --no-install-recommends "${need[@]}" >&2
fi

icc=
for candidate in /usr/share/color/icc/ghostscript/srgb.icc /usr/share/color/icc/sRGB.icc; do
  [[ -r $candidate ]] && icc=$candidate && break
done

cd "$dir"
convert -size 240x180 -seed 7 plasma:fractal -blur 0x1 base.png
convert base.png -resize 64x48 thumb.jpg

# The same set of tags on every file that can carry them.
tags=(
  -overwrite_original -q -m
  -EXIF:Make=Imaging -EXIF:Model="Test Camera 3" -EXIF:Software="imgbatch bench"
  -EXIF:Artist="A. Person" -EXIF:Copyright="(c) 2026" -EXIF:ImageDescription="A fractal"
  -EXIF:DateTimeOriginal="2026:12:24 10:20:30" -EXIF:CreateDate="2026:12:24 10:20:30"
  -EXIF:ExposureTime=1/250 -EXIF:FNumber=5.6 -EXIF:ISO=400 -EXIF:FocalLength=35
  -EXIF:ExposureProgram#=3 -EXIF:MeteringMode#=5 -EXIF:Flash#=16 -EXIF:LensModel="35 mm"
  -EXIF:UserComment="a comment in the EXIF block" -EXIF:ImageUniqueID=0123456789abcdef
  -EXIF:InteropIndex=R98
  -GPS:GPSLatitude=48.8584 -GPS:GPSLatitudeRef=N -GPS:GPSLongitude=2.2945
  -GPS:GPSLongitudeRef=E -GPS:GPSAltitude=35 -GPS:GPSAltitudeRef=0
  -GPS:GPSTimeStamp=10:20:30 -GPS:GPSDateStamp=2026:12:24
  -XMP:Title="Fractal" -XMP:Description="A picture with every kind of metadata"
  -XMP:Subject=fractal -XMP:Subject=test -XMP:Rating=4 -XMP:Creator="A. Person"
)
iptc=(-IPTC:Keywords=fractal -IPTC:Keywords=test -IPTC:By-line="A. Person"
  -IPTC:Caption-Abstract="A fractal" -IPTC:City=Paris -IPTC:ObjectName=Fractal)

convert base.png -quality 90 -set comment "a JPEG comment" photo.jpg
exiftool "${tags[@]}" "${iptc[@]}" "-ThumbnailImage<=thumb.jpg" ${icc:+"-ICC_Profile<=$icc"} photo.jpg

convert base.png -compress lzw photo.tif
exiftool "${tags[@]}" "${iptc[@]}" ${icc:+"-ICC_Profile<=$icc"} photo.tif
convert base.png -colorspace Gray -depth 16 grey.tif
exiftool "${tags[@]}" grey.tif

convert base.png -alpha set -channel A -evaluate set 75% +channel photo.png
exiftool "${tags[@]}" ${icc:+"-ICC_Profile<=$icc"} photo.png
convert base.png -set comment "a comment" -set Title "a title" -set Author "A. Person" \
  -set Description "text chunks" text.png

convert -delay 10 base.png \( base.png -negate \) \( base.png -flip \) -colors 64 \
  -set comment "an animated GIF" -loop 0 anim.gif

rm -f base.png thumb.jpg
for file in photo.jpg photo.tif grey.tif photo.png text.png anim.gif; do
  echo "$dir/$file"
done
