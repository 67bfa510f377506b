#!/usr/bin/env python3
"""Writes a 200-line mixed list and its inputs into a folder, for the tests that run one list
whole and as shares and compare the results.

    mixed_list.py FOLDER PNGSUITE_FOLDER [--no-run-time-errors]

FOLDER gets list.lst, in/ (PngSuite pictures, a file that is not a picture, pictures that later
lines overwrite), out/ and out/w/. The lines hold, among plain conversions to every format:
chains (a line reads what an earlier line wrote), rewrites (several lines write one output), lines
that overwrite an earlier line's input, wildcard inputs in a folder that other lines write into
(before and after those writes), missing inputs, inputs that do not decode, outputs that cannot
be written (no such folder, format UNKNOWN) and two run-time errors (Transparent 300, a line of
three fields; with --no-run-time-errors, plain lines in their place, for runs without -k that
must still go to the end). Every path is relative to FOLDER. The same arguments give the same list.
"""
import os
import shutil
import sys

LINES = 200


def main():
    folder, suite = sys.argv[1], sys.argv[2]
    errors = "--no-run-time-errors" not in sys.argv[3:]
    pictures = sorted(n for n in os.listdir(suite) if n.endswith(".png"))
    for sub in ("in", "out", os.path.join("out", "w")):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for name in pictures:
        shutil.copyfile(os.path.join(suite, name), os.path.join(folder, "in", name))
    with open(os.path.join(folder, "in", "bad.png"), "wb") as bad:
        bad.write(b"this is not a picture\n")
    for k in range(8):
        shutil.copyfile(os.path.join(suite, pictures[k]), os.path.join(folder, "in", f"re{k}.png"))

    lines = []
    i = 0
    while len(lines) < LINES:
        p = pictures[i % len(pictures)]
        q = pictures[(i * 7 + 3) % len(pictures)]
        n = str(i)
        kind = i % 12
        if kind == 0:  # a chain of three: PNG -> BMP -> TIFF -> PNG
            lines.append(f"in/{p},PNG,out/c{n}.bmp,BMP,-1")
            lines.append(f"out/c{n}.bmp,BMP,out/c{n}.tif,TIFF,-1")
            lines.append(f"out/c{n}.tif,TIFF,out/c{n}.png,PNG,128")
        elif kind == 1:  # several lines write one output, the last one wins
            lines.append(f"in/{p},PNG,out/shared{i % 3}.png,PNG,-1")
        elif kind == 2:  # a wildcard in a folder that lines write into
            lines.append(f"out/w/*.png,PNG,out/wild{n}.bmp,BMP,-1")
            lines.append(f"in/{q},PNG,out/w/{n}.png,PNG,-1")
        elif kind == 3:  # a missing input
            lines.append(f"missing/m{n}.png,PNG,out/m{n}.png,PNG,-1")
        elif kind == 4:  # the own formats, and read back
            lines.append(f"in/{p},PNG,out/t{n}.tgf,TGF,200")
            lines.append(f"out/t{n}.tgf,TGF,out/t{n}.png,PNG,-1")
            lines.append(f"in/{q},PNG,out/b{n}.b15,B15,-1")
        elif kind == 5:  # a line that overwrites the input of an earlier line
            k = (i // 12) % 8
            lines.append(f"in/re{k}.png,PNG,out/re{n}.gif,GIF,-1")
            lines.append(f"in/{q},PNG,in/re{k}.png,PNG,64")
            lines.append(f"in/re{k}.png,PNG,out/re{n}.jpg,JPEG,-1")
        elif kind == 6:  # not a picture; no such folder; no writer
            lines.append(f"in/bad.png,PNG,out/bad{n}.png,PNG,-1")
            lines.append(f"in/{p},PNG,nofolder/x{n}.png,PNG,-1")
            lines.append(f"in/{p},PNG,out/u{n}.png,UNKNOWN,-1")
        elif kind == 7:
            lines.append(f"in/{p},PNG,out/i{n}.ico,ICO,-1")
        elif kind == 8:  # a run-time error now and then
            if errors and i % 48 == 8:
                lines.append(f"in/{p},PNG,out/e{n}.png,PNG,300")
            elif errors and i % 48 == 32:
                lines.append(f"in/{p},PNG,out/e{n}.png")
            else:
                lines.append(f"in/{p},PNG,out/p{n}.tif,TIFF,0")
        else:
            lines.append(f"in/{p},PNG,out/p{n}.png,PNG,-1")
        i += 1
    with open(os.path.join(folder, "list.lst"), "w") as out:
        out.write("\n".join(lines[:LINES]) + "\n")


if __name__ == "__main__":
    main()
