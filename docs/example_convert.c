/* Converts raw RGBA pictures to B15 and TGF files and back with libimgbatch-formats.
 *
 *   cc -std=c99 -o example_convert docs/example_convert.c $(pkg-config --cflags --libs
 * imgbatch-formats)
 *   ./example_convert to-b15 WIDTH HEIGHT in.rgba out.b15
 *   ./example_convert to-tgf WIDTH HEIGHT LEVEL in.rgba out.tgf   (LEVEL -1: from alpha; 0..31)
 *   ./example_convert from-b15 in.b15 out.rgba                     (prints WIDTH HEIGHT)
 *   ./example_convert from-tgf in.tgf out.rgba
 *
 * A raw RGBA file is width x height pixels of red, green, blue and alpha bytes, top row first, as
 * `convert picture.png rgba:picture.rgba` or Pillow's tobytes() make it. scripts/package.sh builds
 * this program against the installed library and compares its files with imgbatch's.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <imgbatch/formats.h>

/* The whole file in a malloc'ed buffer; NULL (with a message) when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* in = fopen(path, "rb");
  unsigned char* bytes = NULL;
  size_t used = 0;
  size_t capacity = 0;
  if (in == NULL) {
    fprintf(stderr, "example_convert: %s: %s\n", path, strerror(errno));
    return NULL;
  }
  for (;;) {
    if (used == capacity) {
      size_t grown = capacity == 0 ? 65536 : capacity * 2;
      unsigned char* larger = realloc(bytes, grown);
      if (larger == NULL) {
        fprintf(stderr, "example_convert: %s: out of memory\n", path);
        free(bytes);
        fclose(in);
        return NULL;
      }
      bytes = larger;
      capacity = grown;
    }
    size_t got = fread(bytes + used, 1, capacity - used, in);
    used += got;
    if (got == 0) break;
  }
  if (ferror(in)) {
    fprintf(stderr, "example_convert: %s: read error\n", path);
    free(bytes);
    fclose(in);
    return NULL;
  }
  fclose(in);
  *size = used;
  return bytes;
}

static int write_file(const char* path, const unsigned char* bytes, size_t size) {
  FILE* out = fopen(path, "wb");
  if (out == NULL || fwrite(bytes, 1, size, out) != size || fclose(out) != 0) {
    fprintf(stderr, "example_convert: %s: cannot write\n", path);
    return 1;
  }
  return 0;
}

static int report(const char* path, imgbatch_status status) {
  const char* detail = imgbatch_error_detail();
  fprintf(stderr, "example_convert: %s: %s%s%s\n", path, imgbatch_status_message(status),
          *detail != '\0' ? ": " : "", detail);
  return 1;
}

static int encode(const char* format, unsigned long width, unsigned long height, int level,
                  const char* in_path, const char* out_path) {
  size_t rgba_size = 0;
  unsigned char* rgba = read_file(in_path, &rgba_size);
  int tgf = strcmp(format, "tgf") == 0;
  if (rgba == NULL) return 1;
  if (width > IMGBATCH_LARGEST_SIDE || height > IMGBATCH_LARGEST_SIDE ||
      rgba_size != (size_t)width * height * 4) {
    fprintf(stderr, "example_convert: %s: %lu bytes, not %lu x %lu RGBA pixels\n", in_path,
            (unsigned long)rgba_size, width, height);
    free(rgba);
    return 1;
  }
  size_t bound = tgf ? imgbatch_tgf_encode_bound((uint32_t)width, (uint32_t)height)
                     : imgbatch_b15_encode_bound((uint32_t)width, (uint32_t)height);
  unsigned char* file = malloc(bound > 0 ? bound : 1);
  size_t file_size = 0;
  imgbatch_status status =
      file == NULL ? IMGBATCH_OUT_OF_MEMORY
      : tgf ? imgbatch_tgf_encode(rgba, (uint32_t)width, (uint32_t)height, level, file, bound,
                                  &file_size)
            : imgbatch_b15_encode(rgba, (uint32_t)width, (uint32_t)height, file, bound, &file_size);
  int failed =
      status != IMGBATCH_OK ? report(in_path, status) : write_file(out_path, file, file_size);
  free(file);
  free(rgba);
  return failed;
}

static int decode(const char* format, const char* in_path, const char* out_path) {
  size_t file_size = 0;
  unsigned char* file = read_file(in_path, &file_size);
  int tgf = strcmp(format, "tgf") == 0;
  imgbatch_picture_info info;
  if (file == NULL) return 1;
  imgbatch_status status = tgf ? imgbatch_tgf_read_header(file, file_size, &info)
                               : imgbatch_b15_read_header(file, file_size, &info);
  if (status != IMGBATCH_OK) {
    free(file);
    return report(in_path, status);
  }
  /* The header call has checked the whole file: this allocation is the picture's true size. */
  unsigned char* rgba = malloc(info.rgba_size);
  status = rgba == NULL ? IMGBATCH_OUT_OF_MEMORY
           : tgf        ? imgbatch_tgf_decode(file, file_size, rgba, info.rgba_size)
                        : imgbatch_b15_decode(file, file_size, rgba, info.rgba_size);
  int failed =
      status != IMGBATCH_OK ? report(in_path, status) : write_file(out_path, rgba, info.rgba_size);
  if (!failed) printf("%lu %lu\n", (unsigned long)info.width, (unsigned long)info.height);
  free(rgba);
  free(file);
  return failed;
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "to-b15") == 0) {
    return encode("b15", strtoul(argv[2], NULL, 10), strtoul(argv[3], NULL, 10), 0, argv[4],
                  argv[5]);
  }
  if (argc == 7 && strcmp(argv[1], "to-tgf") == 0) {
    return encode("tgf", strtoul(argv[2], NULL, 10), strtoul(argv[3], NULL, 10),
                  (int)strtol(argv[4], NULL, 10), argv[5], argv[6]);
  }
  if (argc == 4 && (strcmp(argv[1], "from-b15") == 0 || strcmp(argv[1], "from-tgf") == 0)) {
    return decode(argv[1] + 5, argv[2], argv[3]);
  }
  fprintf(stderr,
          "usage: example_convert to-b15 WIDTH HEIGHT IN.rgba OUT.b15\n"
          "       example_convert to-tgf WIDTH HEIGHT LEVEL IN.rgba OUT.tgf\n"
          "       example_convert from-b15|from-tgf IN OUT.rgba\n"
          "(libimgbatch-formats %s)\n",
          imgbatch_formats_version());
  return 2;
}
