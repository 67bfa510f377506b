// What the fuzz targets share: how a finding is reported, file images, pixel reads, and the
// classification of an escaping exception.
//
// A finding prints one line that says what broke, then aborts: libFuzzer treats the abort as a
// crash and keeps the input in its artifact folder (fuzz/out/ when started by fuzz/run.sh).
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "bitmap/bitmap.h"
#include "bytes/byte_buffer.h"
#include "errors/runtime_error.h"

namespace imgbatch::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==== fuzz finding (%s:%d): %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// FUZZ_CHECK(condition, message): the message (a std::string expression) is only built when the
// condition fails, so checks inside pixel loops cost one comparison.
#define FUZZ_CHECK(condition, message)                                       \
  do {                                                                       \
    if (!(condition)) ::imgbatch::fuzz::Fail(__FILE__, __LINE__, (message)); \
  } while (false)

// The bytes a reader sees for a file holding these: the bytes, then the 0 past the end. The
// references read this; the codecs get the file's bytes alone, in the fuzzer's own buffer, so
// that the sanitizer reports any read past them.
inline ByteBuffer FileImage(const std::uint8_t* data, std::size_t size) {
  ByteBuffer buffer(size + 1);
  if (size > 0) std::memcpy(buffer.data(), data, size);
  return buffer;
}

// Pixel (x, row) of a bitmap, the row counted from the top of the picture. Goes through the
// library's own pixel read, not through the layer that the codecs use.
inline RGBQUAD PixelFromTop(FIBITMAP* bitmap, unsigned x, unsigned row) {
  RGBQUAD pixel{};
  const unsigned height = FreeImage_GetHeight(bitmap);
  FUZZ_CHECK(FreeImage_GetPixelColor(bitmap, x, height - 1 - row, &pixel) == TRUE,
             "the library cannot read pixel " + std::to_string(x) + "," + std::to_string(row));
  return pixel;
}

inline std::string PixelText(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  return "(" + std::to_string(red) + ", " + std::to_string(green) + ", " + std::to_string(blue) +
         ", alpha " + std::to_string(alpha) + ")";
}

inline std::string PixelText(const RGBQUAD& pixel) {
  return PixelText(pixel.rgbRed, pixel.rgbGreen, pixel.rgbBlue, pixel.rgbReserved);
}

// Runs `body`; returns 0 when it returns, the error number when it raises a RuntimeError, and
// reports any other exception as a finding.
template <typename Body>
int ErrorNumberOf(Body&& body) {
  try {
    body();
    return 0;
  } catch (const RuntimeError& error) {
    return error.code();
  } catch (const std::exception& other) {
    Fail(__FILE__, __LINE__,
         std::string("an exception that is not a RuntimeError: ") + other.what());
  } catch (...) {
    Fail(__FILE__, __LINE__, "an exception of unknown type");
  }
}

// The shared half of the two reader targets: the dry-run check and the decode of one reader must
// both give the reference's error (0 = none), the check must tell a picture from none as the
// header does, and a decoded picture must have the header's size and 32 bits per pixel. Returns
// the decoded bitmap when the file holds a picture; null when the target is done with the input.
template <typename Check, typename Decode>
FIBITMAP* CheckThenDecode(const std::string& reader, Check check, Decode decode, int expectedError,
                          std::int64_t width, std::int64_t height, Bitmap& bitmap) {
  bool hasPicture = false;
  const int checkError = ErrorNumberOf([&] { hasPicture = check(); });
  FUZZ_CHECK(checkError == expectedError,
             "Check" + reader + " raised error " + std::to_string(checkError) + " where " +
                 std::to_string(expectedError) + " was due (0 = none)");
  FUZZ_CHECK(checkError != 0 || hasPicture == (width > 0 && height > 0),
             "Check" + reader + " says " + (hasPicture ? "a picture" : "no picture") +
                 " for a header of " + std::to_string(width) + " x " + std::to_string(height));

  const int error = ErrorNumberOf([&] { bitmap = decode(); });
  FUZZ_CHECK(error == expectedError, "Decode" + reader + " raised error " + std::to_string(error) +
                                         " where " + std::to_string(expectedError) +
                                         " was due (0 = none)");
  if (error != 0) return nullptr;

  FIBITMAP* picture = bitmap.get();
  if (width == 0 || height == 0) {
    FUZZ_CHECK(!picture || !FreeImage_HasPixels(picture) ||
                   (FreeImage_GetWidth(picture) == width && FreeImage_GetHeight(picture) == height),
               "a header with a side 0 gave a bitmap with pixels of another size");
    return nullptr;
  }
  FUZZ_CHECK(picture != nullptr, "Decode" + reader + " returned no bitmap for a complete file");
  FUZZ_CHECK(FreeImage_GetWidth(picture) == width && FreeImage_GetHeight(picture) == height,
             "bitmap of " + std::to_string(FreeImage_GetWidth(picture)) + " x " +
                 std::to_string(FreeImage_GetHeight(picture)) + " for a header of " +
                 std::to_string(width) + " x " + std::to_string(height));
  FUZZ_CHECK(FreeImage_GetImageType(picture) == FIT_BITMAP && FreeImage_GetBPP(picture) == 32,
             "the bitmap does not have 32 bits per pixel");
  return picture;
}

}  // namespace imgbatch::fuzz
