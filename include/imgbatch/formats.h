/* imgbatch formats: read and write B15 and TGF pictures on plain 8-bit RGBA buffers.
 *
 * The two formats of imgbatch, as a small C library (libimgbatch-formats) for programs that read
 * or write them without running the tool. The codecs are the tool's own, byte for byte: a file
 * that this library writes is the file imgbatch writes for the same pixels.
 *
 *   cc -o convert convert.c $(pkg-config --cflags --libs imgbatch-formats)
 *
 * B15 holds 15-bit colour, two bytes a pixel, no alpha: the writer dithers 8 bits down to 5 with
 * a 4 x 4 ordered dither, the reader gives every pixel alpha 255. TGF is run-length coded with 32
 * transparency levels (0 opaque, 31 invisible) and colour premultiplied by them; its writer takes
 * each pixel's level from its alpha ((255 - alpha) / 8) or one level for the whole picture.
 * docs/formats.md of imgbatch describes both files byte by byte.
 *
 * Pixels. A picture is width x height pixels of four bytes, red, green, blue, alpha in that
 * order, alpha 255 opaque; rows are packed (width * 4 bytes each) and the top row comes first.
 * Width and height are 1 .. 32767 (IMGBATCH_LARGEST_SIDE): both files store them as 16-bit
 * signed values.
 *
 * Reading a file. The whole file is in memory (file, file_size). imgbatch_*_read_header checks
 * everything a decode checks without allocating anything (for TGF that is a walk over the whole
 * run stream) and gives the picture's size; the caller allocates info.rgba_size bytes and calls
 * imgbatch_*_decode, which stores every byte of the picture. A file of a few bytes that announces
 * 32767 x 32767 pixels is refused by the header call, before the caller allocates 4 GiB.
 *
 * Writing a file. imgbatch_*_encode_bound(width, height) is the most bytes a file can take (for
 * B15 exactly its size); imgbatch_*_encode writes the file into the caller's buffer of that
 * capacity and gives its size. For the time of the call, encoding holds a copy of the picture
 * (4 bytes a pixel) and the file (for TGF, the bound's worth).
 *
 * Errors. Every call returns an imgbatch_status; IMGBATCH_OK is 0. imgbatch_status_message gives
 * a fixed text for each status, and imgbatch_error_detail says what the last failed call of the
 * calling thread found (the byte, the field, the size). On an error nothing is promised about the
 * output buffer's bytes. No call keeps state between calls but that detail, and any number of
 * threads may call the library at once. Errors are returned, never thrown: no C++ exception
 * leaves the library.
 */
#ifndef IMGBATCH_FORMATS_H
#define IMGBATCH_FORMATS_H

#include <stddef.h>
#include <stdint.h>

#if defined(IMGBATCH_FORMATS_BUILD) && defined(__GNUC__)
#define IMGBATCH_FORMATS_API __attribute__((visibility("default")))
#else
#define IMGBATCH_FORMATS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define IMGBATCH_FORMATS_VERSION_MAJOR 1
#define IMGBATCH_FORMATS_VERSION_MINOR 0
#define IMGBATCH_FORMATS_VERSION_PATCH 0

/* Width and height are 16-bit signed in both files' headers. */
#define IMGBATCH_LARGEST_SIDE 32767

/* The TGF writer's level for every pixel from its own alpha; 0 .. 31 are one fixed level. */
#define IMGBATCH_TGF_LEVEL_FROM_ALPHA (-1)

/* What a call did. 5, 6, 7 and 9 are the run-time error numbers that imgbatch itself reports for
 * the same faults ("run-time error 9: Subscript out of range"). */
typedef enum imgbatch_status {
  IMGBATCH_OK = 0,
  /* The file's width or height is 0: it holds no picture. */
  IMGBATCH_NO_PICTURE = 1,
  /* An output buffer smaller than the call needs (the decode's rgba_size, the encode's bound). */
  IMGBATCH_BUFFER_TOO_SMALL = 2,
  /* A null pointer where data is needed, or a width or height of 0 to encode. */
  IMGBATCH_INVALID_ARGUMENT = 5,
  /* A value beyond what the format holds: a side above 32767 (in a header, or to encode), a TGF
   * level outside -1 .. 31 to encode, a TGF colour field above its level's bound, a TGF file
   * that would exceed 2^31 - 1 bytes. */
  IMGBATCH_OVERFLOW = 6,
  /* Memory ran out. */
  IMGBATCH_OUT_OF_MEMORY = 7,
  /* The file ends before its header, its pixel words or its runs do. */
  IMGBATCH_TRUNCATED = 9,
  /* A fault inside the library that no other status describes. */
  IMGBATCH_INTERNAL_ERROR = 99
} imgbatch_status;

/* A picture's size as a header gives it. */
typedef struct imgbatch_picture_info {
  uint32_t width;   /* 1 .. 32767 */
  uint32_t height;  /* 1 .. 32767 */
  size_t rgba_size; /* width * height * 4: the bytes a decode stores */
} imgbatch_picture_info;

/* A fixed English text for a status ("the file ends before its data"); never null. */
IMGBATCH_FORMATS_API const char* imgbatch_status_message(imgbatch_status status);

/* What the last call of this thread that failed found, e.g. "index 12 outside 0..9"; "" when it
 * said nothing more than its status. Valid until this thread's next call into the library. */
IMGBATCH_FORMATS_API const char* imgbatch_error_detail(void);

/* The library's version as "MAJOR.MINOR.PATCH" (the shared library's, not the header's). */
IMGBATCH_FORMATS_API const char* imgbatch_formats_version(void);

/* ---- B15 ------------------------------------------------------------------------------------ */

/* The size of the picture in a B15 file, with every check that imgbatch_b15_decode makes:
 * IMGBATCH_TRUNCATED for a file shorter than its header or its w * h pixel words, IMGBATCH_OVERFLOW
 * for a side above 32767, IMGBATCH_NO_PICTURE for a side of 0. `info` is written on success. */
IMGBATCH_FORMATS_API imgbatch_status imgbatch_b15_read_header(const uint8_t* file, size_t file_size,
                                                              imgbatch_picture_info* info);

/* Decodes a B15 file into `rgba` (rgba_size at least the header's rgba_size, else
 * IMGBATCH_BUFFER_TOO_SMALL): every pixel, alpha 255. The header's errors first. */
IMGBATCH_FORMATS_API imgbatch_status imgbatch_b15_decode(const uint8_t* file, size_t file_size,
                                                         uint8_t* rgba, size_t rgba_size);

/* The size of the B15 file for a picture: 8 + 2 * width * height; 0 when a side is 0 or above
 * 32767. */
IMGBATCH_FORMATS_API size_t imgbatch_b15_encode_bound(uint32_t width, uint32_t height);

/* Writes the B15 file of a width x height RGBA picture into `file` (file_capacity at least
 * imgbatch_b15_encode_bound) and its size into *file_size. Alpha is not stored. */
IMGBATCH_FORMATS_API imgbatch_status imgbatch_b15_encode(const uint8_t* rgba, uint32_t width,
                                                         uint32_t height, uint8_t* file,
                                                         size_t file_capacity, size_t* file_size);

/* ---- TGF ------------------------------------------------------------------------------------ */

/* The size of the picture in a TGF file, with every check that imgbatch_tgf_decode makes (the
 * header, then every run): IMGBATCH_TRUNCATED, IMGBATCH_OVERFLOW, IMGBATCH_NO_PICTURE as for
 * B15. Nothing is allocated. */
IMGBATCH_FORMATS_API imgbatch_status imgbatch_tgf_read_header(const uint8_t* file, size_t file_size,
                                                              imgbatch_picture_info* info);

/* Decodes a TGF file into `rgba` (rgba_size at least the header's rgba_size): every pixel,
 * colour un-premultiplied, alpha from the level. The header's errors first. */
IMGBATCH_FORMATS_API imgbatch_status imgbatch_tgf_decode(const uint8_t* file, size_t file_size,
                                                         uint8_t* rgba, size_t rgba_size);

/* The most bytes a TGF file of a width x height picture takes: 5 + 4 * width * height; 0 when a
 * side is 0 or above 32767. Most files are much smaller. A picture whose bound exceeds
 * 2^31 - 1 bytes is refused by imgbatch_tgf_encode (IMGBATCH_OVERFLOW). */
IMGBATCH_FORMATS_API size_t imgbatch_tgf_encode_bound(uint32_t width, uint32_t height);

/* Writes the TGF file of a width x height RGBA picture into `file` (file_capacity at least
 * imgbatch_tgf_encode_bound) and its size into *file_size. `level` is
 * IMGBATCH_TGF_LEVEL_FROM_ALPHA or one level 0 .. 31 for every pixel (imgbatch's Transparent T
 * gives the level T / 8). */
IMGBATCH_FORMATS_API imgbatch_status imgbatch_tgf_encode(const uint8_t* rgba, uint32_t width,
                                                         uint32_t height, int level, uint8_t* file,
                                                         size_t file_capacity, size_t* file_size);

#ifdef __cplusplus
}
#endif

#endif /* IMGBATCH_FORMATS_H */
