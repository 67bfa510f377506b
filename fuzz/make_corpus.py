#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_corpus.py. It rewrites only the seeds named here; regression
seeds kept from findings (files named regression-*) are left alone. Seeds are small valid files,
each format's documented examples, and a few damaged ones; every one says in its name what it is.
"""

import pathlib
import struct
import zlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def word(value):
    return struct.pack("<H", value & 0xFFFF)


def b15(width, height, words, flag=0, reserved=0):
    return word(width) + word(height) + word(flag) + word(reserved) + b"".join(map(word, words))


def tgf(width, height, runs, trailing=b"\x00"):
    """runs: (level, count, words) triples; words is a list (ignored for level 31)."""
    body = b""
    for level, count, words in runs:
        body += bytes([level, count]) + b"".join(map(word, words))
    return word(width) + word(height) + body + trailing


def bmp(header, width, height, bits, pixels, compression=0, palette=b"", masks=b"", colours=0,
        inside=(0, 0, 0, 0), offset=None):
    """A BMP file: 'BM', the info header of `header` bytes (12 is the OS/2 core layout), masks
    after a 40-byte header, the palette, the pixel data."""
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header, width, height, 1, bits, compression,
                           len(pixels), 2835, 2835, colours, 0)
        if header >= 52 and header != 64:
            info += struct.pack("<IIII", *inside)
        info = (info + bytes(header))[:header]
    start = 14 + len(info) + len(masks) + len(palette)
    head = b"BM" + struct.pack("<IHHI", start + len(pixels), 0, 0, start if offset is None else offset)
    return head + info + masks + palette + pixels


def quad(*colours):
    return b"".join(bytes([b, g, r, 0]) for r, g, b in colours)


RGBW = quad((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255))

B15_SEEDS = {
    "white-1x1": bytes.fromhex("01000100000000 00FFFF".replace(" ", "")),
    "primaries-3x1": b15(3, 1, [0x801F, 0x83E0, 0xFC00]),
    "grey-131-bit15-clear": b15(2, 1, [0xC210, 0x4210]),
    "corners-2x2": b15(2, 2, [0x801F, 0x83E0, 0xFC00, 0xFFFF]),
    "worked-example-2x1": bytes.fromhex("0200010000000000 99 99 B9 9D".replace(" ", "")),
    "gradient-4x4-flag-words-set": b15(4, 4, [0x8000 + 2081 * i for i in range(16)], 0x1234, 0x1234),
    "trailing-bytes": b15(1, 1, [0x7FFF]) + b"\xAA" * 12,
    "last-byte-missing-9-bytes": bytes.fromhex("010001000000000 0FF".replace(" ", "")),
    "header-only-1x1": b15(1, 1, []),
    "width-32768": bytes.fromhex("0080010000000000") + b"\x00\x00",
    "width-32512-short": bytes.fromhex("007F010000000000"),
    "height-0": b15(3, 0, []),
    "width-0": b15(0, 3, []),
    "three-bytes": b"\x01\x00\x01",
    "empty": b"",
}

ROW0 = [(0, 1, [0x821F]), (15, 1, [0xC000]), (31, 1, [])]
TGF_SEEDS = {
    # 3 x 2, level from alpha: the documented 23-byte file.
    "example-3x2-alpha": bytes.fromhex("0300020000011F820F0100C01F010003FFFFFFFFFFFF00"),
    # The same picture at one level: 16 and 31.
    "example-3x2-level16": bytes.fromhex("030002001003EF8000BC00841003EFBDEFBDEFBD00"),
    "example-3x2-level31": bytes.fromhex("030002001F031F0300"),
    "wide-600x1-runs-255-255-90": tgf(
        600, 1, [(0, 255, [0x8421] * 255), (0, 255, [0x8421] * 255), (0, 90, [0x8421] * 90)]
    ),
    "level30-red-1": tgf(1, 1, [(30, 1, [0x8001])]),
    "level30-red-2-overflow": tgf(1, 1, [(30, 1, [0x8002])]),
    "level15-blue-17-overflow": tgf(1, 1, [(15, 1, [0xC400])]),
    "level1-red-19": tgf(1, 1, [(1, 1, [0x8013])]),
    "count-0-runs": tgf(2, 1, [(0, 0, []), (31, 0, []), (200, 0, []), (5, 2, [0x8000, 0x8421])]),
    "level-32-count-1": tgf(1, 1, [(32, 1, [0x8000])]),
    "spill-into-next-row": tgf(
        2, 2, [(0, 3, [0xFFFF, 0x801F, 0x83E0]), (31, 1, []), (31, 1, [])]
    ),
    "spill-past-last-row": tgf(2, 1, [(0, 3, [0xFFFF, 0xFFFF, 0xFFFF])]),
    "count-byte-missing": bytes.fromhex("0100010000"),
    "width-32768": bytes.fromhex("0080010000"),
    "width-32767-short": bytes.fromhex("FF7F0100"),
    "width-0": tgf(0, 5, []),
    "two-bytes": b"\x01\x00",
    "mixed-levels-5x2": tgf(
        5, 2,
        [(0, 2, [0x801F, 0x83E0]), (5, 3, [0x8000, 0x8421, 0x9CE7]),
         (31, 4, []), (30, 1, [0x8421])],
    ),
}

JOB_LINE_SEEDS = {
    "png-to-bmp-keep-alpha": "in.png,PNG,out.bmp,BMP,-1",
    "lower-case-names-alpha-0": "in.png,png,out.png,Png,0",
    "tgf-255": "in.png,PNG,out.tgf,TGF,255",
    "tgf-minus-7": "in.b15,b15,out.tgf,tgf,-7",
    "above-255": "in.png,PNG,out.png,PNG,256",
    "blanks-around-12": "a,PNG,b,PNG, 12 ",
    "tab-blanks": "a,PNG,b,PNG,\t-0.5\t",
    "half-to-even": "a,JPG,b,JPEG,12.5",
    "half-up": "a,JPG,b,JPEG,13.5",
    "fraction-forms": "a,TIFF,b,GIF,+.5e1",
    "not-a-number": "a,PNG,b,PNG,x",
    "empty-fifth": "a,PNG,b,PNG,",
    "blank-line": "",
    "four-fields": "a,PNG,b,PNG",
    "seven-fields": "a,b,c,d,5,extra,more",
    "unknown-names": "a,TGA,dir/sub/b, BMP,1",
    "unknown-format": "a,UNKNOWN,b,unknown,1e2",
    "int32-max": "a,B15,b,B15,2147483647",
    "int32-max-plus-1": "a,B15,b,B15,2147483648",
    "int32-min": "a,B15,b,B15,-2147483648",
    "int32-min-minus-1": "a,B15,b,B15,-2147483649",
    "int32-max-and-half": "a,B15,b,B15,2147483647.5",
    "tiny-exponent": "a,B15,b,B15,1e-400",
    "huge-exponent": "a,B15,b,B15,1e400",
    "long-integer": "a,B15,b,B15,1" + "0" * 320,
    "hex-inf-nan": "a,B15,b,B15,0x10",
    "exponent-without-digits": "a,PNG,b,PNG,1e",
    "two-points": "a,PNG,b,PNG,1.2.3",
    "lf-inside": "a\nb,PNG,c,PNG,3",
}

ROUNDTRIP_SEEDS = {
    # width-1, height-1, mode, then RGBA bytes (reused when they run out).
    "white-1x1": bytes([0, 0, 0, 255, 255, 255, 255]),
    "documented-3x2": bytes([2, 1, 0]) + bytes(
        [255, 128, 0, 255, 0, 0, 255, 128, 10, 20, 30, 0] + [255, 255, 255, 255] * 3
    ),
    "grey-100-8x8": bytes([7, 7, 0, 100, 100, 100, 255]),
    "grey-7-and-247-4x4": bytes([3, 3, 0, 7, 7, 7, 255, 247, 247, 247, 255]),
    "alpha-steps-16x16": bytes([15, 15, 0]) + bytes(
        b for a in (0, 7, 8, 127, 128, 247, 248, 255) for b in (200, 100, 50, a)
    ),
    "levels-0-0-5-5-5-31": bytes([5, 0, 0]) + bytes(
        [9, 9, 9, 255, 9, 9, 9, 250, 9, 9, 9, 210, 9, 9, 9, 214, 9, 9, 9, 212, 9, 9, 9, 3]
    ),
    "large-64x64-level16": bytes([63, 63, 17]) + bytes(range(256)),
    "wide-runs-cut-at-255": bytes([88, 1, 0x80, 30, 60, 90, 255]),
    "wide-mixed-alpha": bytes([0x2C, 2, 0x80 | 0]) + bytes([1, 2, 3, 255] * 5 + [4, 5, 6, 0]),
    "24-bit-small": bytes([4, 2, 0x40, 10, 200, 30, 0, 250, 5, 128]),
}

BMP_SEEDS = {
    "win40-24bit-2x2": bmp(40, 2, 2, 24, bytes([0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0])),
    "win40-24bit-top-down": bmp(40, 2, -2, 24, bytes(range(16))),
    "core12-1bit-3x2": bmp(12, 3, 2, 1, bytes([0xA0, 0, 0, 0, 0x40, 0, 0, 0]),
                           palette=bytes([255, 0, 0, 255, 255, 255])),
    "os2-64-4bit": bmp(64, 3, 1, 4, bytes([0x32, 0x10, 0, 0]), palette=RGBW),
    "os2-16-8bit": bmp(16, 2, 1, 8, bytes([1, 3, 0, 0]), palette=RGBW),
    "win40-2bit": bmp(40, 5, 1, 2, bytes([0x1B, 0x40, 0, 0]), palette=RGBW),
    "win40-8bit-short-palette": bmp(40, 4, 1, 8, bytes([0, 1, 2, 255]), palette=RGBW[:8], colours=2),
    "win40-16bit-555": bmp(40, 2, 1, 16, struct.pack("<HH", 0x7FFF, 0x0C1F)),
    "win40-bitfields-565": bmp(40, 1, 1, 16, struct.pack("<HH", 0xFC21, 0), compression=3,
                               masks=struct.pack("<III", 0xF800, 0x07E0, 0x001F)),
    "win40-alphabitfields-4444": bmp(40, 1, 1, 16, struct.pack("<HH", 0x8F01, 0), compression=6,
                                     masks=struct.pack("<IIII", 0xF00, 0xF0, 0xF, 0xF000)),
    "win56-bitfields-32-alpha": bmp(56, 1, 1, 32, struct.pack("<I", 0x80102030), compression=3,
                                    inside=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
    "win108-10-10-10-2": bmp(108, 1, 1, 32, struct.pack("<I", 0x7FF80201), compression=3,
                             inside=(0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000)),
    "win124-32bit-rgb-alpha": bmp(124, 2, 1, 32, struct.pack("<II", 0x80FF0000, 0xFF)),
    "win40-32bit-rgb-zero-alpha": bmp(40, 2, 1, 32, struct.pack("<II", 0xFF0000, 0xFF)),
    "rle8-runs-literal-delta": bmp(40, 4, 3, 8, bytes([2, 2, 0, 0, 0, 3, 1, 3, 1, 0, 1, 2, 0, 0,
                                                      0, 2, 2, 0, 1, 3, 0, 1]),
                                   compression=1, palette=RGBW),
    "rle8-run-past-row": bmp(40, 3, 2, 8, bytes([5, 1, 0, 0, 0, 5, 3, 2, 1, 0, 3, 0, 0, 1]),
                             compression=1, palette=RGBW),
    "rle8-no-end-mark": bmp(40, 2, 2, 8, bytes([2, 1]), compression=1, palette=RGBW),
    "rle8-delta-out": bmp(40, 2, 2, 8, bytes([0, 2, 0, 9, 0, 1]), compression=1, palette=RGBW),
    "rle4-runs-literal": bmp(40, 8, 2, 4, bytes([3, 0x12, 0, 3, 0x30, 0x10, 0, 0, 0, 5, 0x01, 0x23,
                                                 0, 0, 0, 1]),
                             compression=2, palette=RGBW),
    "huge-sides-tiny-file": bmp(40, 1 << 20, 1 << 10, 24, b"\x00" * 8),
    "huge-rle-tiny-file": bmp(40, 1 << 20, 1 << 10, 8, bytes([0, 1]), compression=1),
    "bad-mask-gap": bmp(52, 1, 1, 32, b"\x00" * 4, compression=3, inside=(0xF0F, 0xFF00, 0xFF0000, 0)),
    "header-41": bmp(41, 1, 1, 24, b"\x00" * 4),
    "offset-past-end": bmp(40, 1, 1, 24, b"\x00" * 4, offset=5000),
    "truncated-header": bmp(40, 1, 1, 24, b"")[:30],
    "empty": b"",
}


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, before=(), after=(), interlace=0, piece=1 << 20):
    """rows: the filtered scanlines (filter byte + samples each), as one bytes object."""
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    stream = zlib.compress(rows, 9)
    body = png_chunk(b"IHDR", header) + b"".join(png_chunk(k, d) for k, d in before)
    body += b"".join(png_chunk(b"IDAT", stream[i:i + piece]) for i in range(0, len(stream), piece))
    body += b"".join(png_chunk(k, d) for k, d in after)
    return b"\x89PNG\r\n\x1a\n" + body + png_chunk(b"IEND", b"")


def rows_of(width, height, bytes_per_row_pixel, seed=7):
    out = b""
    for y in range(height):
        out += bytes([y % 5]) + bytes((seed * (x + 3 * y)) & 0xFF for x in range(width * bytes_per_row_pixel))
    return out


def interlaced_rows(width, height, bytes_per_pixel):
    """Adam7 pass scanlines, filter 0, for a picture of whole bytes a pixel."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    out = b""
    for x0, y0, dx, dy in passes:
        columns = len(range(x0, width, dx))
        for y in range(y0, height, dy):
            if columns:
                out += b"\x00" + bytes((x * 11 + y * 5) & 0xFF for x in range(columns * bytes_per_pixel))
    return out


PLTE4 = (b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9]))
RGBA_8x8 = png(8, 8, 8, 6, rows_of(8, 8, 4), piece=40)
PNG_SEEDS = {
    "grey-1-bit-trns-9x3": png(9, 3, 1, 0, rows_of(2, 3, 1), before=[(b"tRNS", b"\x00\x01")]),
    "grey-4-bit-trns-5x2": png(5, 2, 4, 0, rows_of(3, 2, 1), before=[(b"tRNS", b"\x00\x03")]),
    "grey-16-bit-trns-3x2": png(3, 2, 16, 0, rows_of(3, 2, 2), before=[(b"tRNS", b"\x12\x34")]),
    "rgb-8-bit-trns-gamma-4x4": png(4, 4, 8, 2, rows_of(4, 4, 3),
                                    before=[(b"gAMA", struct.pack(">I", 100000)),
                                            (b"tRNS", b"\x00\x07\x00\x0e\x00\x15")]),
    "rgb-16-bit-3x3": png(3, 3, 16, 2, rows_of(3, 3, 6)),
    "palette-2-bit-short-trns-7x2": png(7, 2, 2, 3, rows_of(2, 2, 1), before=[PLTE4, (b"tRNS", b"\x40\x80")]),
    "grey-alpha-16-bit-2x2": png(2, 2, 16, 4, rows_of(2, 2, 4)),
    "rgba-8-bit-8x8-idat-pieces-40": RGBA_8x8,
    "rgb-8-bit-every-filter-64x40-chunks-after": png(64, 40, 8, 2, rows_of(64, 40, 3), after=[
        (b"tEXt", b"Comment\x00after"), (b"eXIf", b"II*\x00\x08\x00\x00\x00\x00\x00")], piece=500),
    "rgba-8-bit-adam7-9x9": png(9, 9, 8, 6, interlaced_rows(9, 9, 4), interlace=1),
    "rgba-16-bit-adam7-5x3": png(5, 3, 16, 6, interlaced_rows(5, 3, 8), interlace=1),
    "metadata-chunks-1x1": png(1, 1, 8, 2, b"\x00\x01\x02\x03", before=[
        (b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
        (b"sRGB", b"\x00"),
        (b"iCCP", b"profile\x00\x00" + zlib.compress(b"not a real profile")),
        (b"pHYs", struct.pack(">IIB", 2835, 2835, 1)),
        (b"tEXt", b"Title\x00caf\xe9"),
        (b"zTXt", b"Comment\x00\x00" + zlib.compress(b"packed")),
        (b"iTXt", b"Author\x00\x01\x00en\x00\x00" + zlib.compress("\u2603".encode())),
        (b"eXIf", b"MM\x00*\x00\x00\x00\x08\x00\x00")],
        after=[(b"tEXt", b"Software\x00after")]),
    "cut-inside-idat": RGBA_8x8[:150],
    "bad-crc-third-idat": RGBA_8x8[:33 + 2 * 52 + 8] + bytes([RGBA_8x8[33 + 2 * 52 + 8] ^ 16]) + RGBA_8x8[33 + 2 * 52 + 9:],
    "no-iend": RGBA_8x8[:-12],
    "huge-sides-tiny-data": png(1 << 15, 1 << 15, 8, 6, b"\x00" * 20),
    "width-0": png(0, 1, 8, 0, b"\x00\x00"),
    "signature-only": b"\x89PNG\r\n\x1a\n",
}

def tiff(order, entries, next_directory=0, directory_at=8, tail=b""):
    """A TIFF header and one directory of (tag, type, count, value) entries, values as 4 bytes."""
    end = "<" if order == b"II" else ">"
    head = order + struct.pack(end + "HI", 42, directory_at)
    head = head.ljust(directory_at, b"\x00")
    body = struct.pack(end + "H", len(entries))
    for tag, kind, count, value in entries:
        if kind == 3 and count == 1:
            body += struct.pack(end + "HHIHH", tag, kind, count, value, 0)
        else:
            body += struct.pack(end + "HHII", tag, kind, count, value)
    return head + body + struct.pack(end + "I", next_directory) + tail


TIFF_SEEDS = {
    "orientation-only-6": tiff(b"II", [(274, 3, 1, 6)]),
    "big-endian-orientation-8": tiff(b"MM", [(274, 3, 1, 8)]),
    "resolution-and-orientation": tiff(b"II", [(256, 3, 1, 45), (274, 3, 1, 6), (282, 5, 1, 62),
                                               (283, 5, 1, 70), (296, 3, 1, 2)],
                                       tail=struct.pack("<IIII", 72, 1, 72, 1)),
    "resolution-unit-only": tiff(b"MM", [(296, 3, 1, 1)]),
    "orientation-9": tiff(b"II", [(274, 3, 1, 9)]),
    "orientation-long": tiff(b"II", [(274, 4, 1, 6)]),
    "directory-past-end": tiff(b"II", [(274, 3, 1, 6)], directory_at=8)[:8] + b"\xff\xff",
    "count-past-end": b"II*\x00\x08\x00\x00\x00\xff\xff" + b"\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00",
    "directory-at-odd-offset": tiff(b"II", [(274, 3, 1, 3)], directory_at=11),
    "not-tiff": b"Exif\x00\x00II*\x00",
    "empty": b"",
}

TARGETS = {
    "fuzz_b15_decode": B15_SEEDS,
    "fuzz_tgf_decode": TGF_SEEDS,
    "fuzz_job_line": {name: text.encode("latin-1") for name, text in JOB_LINE_SEEDS.items()},
    "fuzz_roundtrip": ROUNDTRIP_SEEDS,
    "fuzz_bmp_decode": BMP_SEEDS,
    "fuzz_png_decode": PNG_SEEDS,
    "fuzz_tiff_tags": TIFF_SEEDS,
}


def main():
    for target, seeds in TARGETS.items():
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, content in seeds.items():
            (folder / name).write_bytes(content)


if __name__ == "__main__":
    main()
