#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, and builds the formats library's example
# against an installed copy, comparing its files with the tool's.
#   scripts/package.sh            packages in build-pkg/: imgbatch, libimgbatch-formats1,
#                                 libimgbatch-formats-dev (_<version>_<arch>.deb)
# lintian must report no error and no warning on any of them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --package
dir=build-pkg
# -fno-ident: no compiler version in every object, which lintian counts as an unneeded section.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DIMGBATCH_TESTS=OFF \
  -DIMGBATCH_WERROR=ON -DCMAKE_CXX_FLAGS=-fno-ident >/dev/null
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/*.deb)
echo "packages: ${debs[*]}"

# The library's symbols file lists exactly what it exports (the version node as node@node).
exported() {
  nm -D --defined-only "$dir"/src/capi/libimgbatch-formats.so.1 |
    awk '{ s = $3; if (s !~ /@/) s = s "@" s; sub("@@", "@", s); print s }' | sort
}
diff <(exported) <(grep "^ " debian/libimgbatch-formats1.symbols | awk '{ print $1 }' | sort)

# Errors and warnings fail; what lintian only mentions (info, pedantic) is shown.
lintian --fail-on error,warning --display-info "${debs[@]}"
echo "lintian: no errors, no warnings"

# The example against the installed library, through its pkg-config file.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
pc_dir=$(dirname "$(find "$work/prefix" -name imgbatch-formats.pc)")
export PKG_CONFIG_PATH="$pc_dir"
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
cc -std=c99 -Wall -Wextra -Wpedantic -Wconversion -Werror -o "$work/example_convert" \
  docs/example_convert.c $(pkg-config --cflags --libs imgbatch-formats)
libdir=$(pkg-config --variable=libdir imgbatch-formats)
# And against the static library, with what pkg-config --static adds for it (the C++ runtime).
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Wconversion -Werror -o "$work/example_convert_static" \
  docs/example_convert.c $(pkg-config --cflags imgbatch-formats) "$libdir/libimgbatch-formats.a" \
  $(pkg-config --static --libs-only-l imgbatch-formats | sed 's/-limgbatch-formats//')
example() { LD_LIBRARY_PATH="$libdir" "$work/example_convert" "$@"; }
# Built against the installed copy, not the build tree's.
LD_LIBRARY_PATH="$libdir" ldd "$work/example_convert" | grep -q "$libdir/libimgbatch-formats.so.1"

# A small picture with every kind of alpha, as raw RGBA and as the PNG the tool reads (made by
# Pillow, from Debian's python3-pil whatever python3 comes first on the PATH; with no gAMA chunk,
# so that the tool's pixels are the raw file's).
/usr/bin/python3 - "$work/in.rgba" "$work/in.png" <<'PY'
import sys
from PIL import Image
width, height = 37, 23
image = Image.new("RGBA", (width, height))
image.putdata([((x * 7) % 256, (y * 11) % 256, (x * y * 3) % 256,
                255 if y < 6 else 0 if y < 9 else (x * 7 + y) % 256)
               for y in range(height) for x in range(width)])
open(sys.argv[1], "wb").write(image.tobytes())
image.save(sys.argv[2])
print(width, height, file=open(sys.argv[1] + ".size", "w"))
PY
picture="$work/in.png"
read -r width height < "$work/in.rgba.size"
{
  echo "$picture,PNG,$work/tool.b15,B15,-1"
  echo "$picture,PNG,$work/tool.tgf,TGF,-1"
  echo "$picture,PNG,$work/tool-128.tgf,TGF,128"
  echo "$work/tool.tgf,TGF,$work/tool-back.png,PNG,-1"
  echo "$work/tool.b15,B15,$work/tool-back-b15.png,PNG,-1"
} > "$work/jobs.lst"
"$dir/imgbatch" -q "$work/jobs.lst"

example to-b15 "$width" "$height" "$work/in.rgba" "$work/example.b15"
example to-tgf "$width" "$height" -1 "$work/in.rgba" "$work/example.tgf"
example to-tgf "$width" "$height" 16 "$work/in.rgba" "$work/example-128.tgf"
cmp "$work/tool.b15" "$work/example.b15"
"$work/example_convert_static" to-tgf "$width" "$height" -1 "$work/in.rgba" "$work/static.tgf"
cmp "$work/tool.tgf" "$work/static.tgf"
cmp "$work/tool.tgf" "$work/example.tgf"
cmp "$work/tool-128.tgf" "$work/example-128.tgf"
[[ $(example from-tgf "$work/tool.tgf" "$work/back.rgba") == "$width $height" ]]
example from-b15 "$work/tool.b15" "$work/back-b15.rgba" >/dev/null
/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
work = sys.argv[1]
for png, raw in (("tool-back.png", "back.rgba"), ("tool-back-b15.png", "back-b15.rgba")):
    expected = Image.open(f"{work}/{png}").convert("RGBA").tobytes()
    if open(f"{work}/{raw}", "rb").read() != expected:
        sys.exit(f"{raw} differs from the tool's {png}")
PY
echo "example: the library's files and pixels are the tool's"
