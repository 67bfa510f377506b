// Helpers of the TGF tests: file images as the reader gets them, the codec on library bitmaps,
// the error number of a call, and an independent reading of the run stream that the writer
// produces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "bytes/byte_buffer.h"
#include "codecs/tgf/tgf.h"
#include "errors/runtime_error.h"
#include "support/own_format_reference.h"
#include "support/test_support.h"

namespace imgbatch::tgf::testing {

using Bytes = std::vector<std::uint8_t>;
using imgbatch::testing::Rgba;

// What ReadFileBytes makes of a file: exactly its bytes.
inline ByteBuffer FileImage(const Bytes& file) {
  ByteBuffer buffer(file.size());
  for (std::size_t i = 0; i < file.size(); ++i) buffer.data()[i] = file[i];
  return buffer;
}

// What LoadTGF does with the file's bytes: the header and its walk, a bitmap that is not cleared,
// the decode. The bitmap starts as 0xA5 in every byte, so a pixel the decode leaves unwritten, or
// a level-31 run that keeps a colour no run wrote, shows in the result.
inline Bitmap DecodeFile(const ByteBuffer& file) {
  const std::optional<PictureSize> size = ReadTgfHeader(file.bytes());
  if (!size) return nullptr;
  Bitmap bitmap = AllocateBitmap32ForOverwrite(size->width, size->height);
  const PixelView view = ViewOf(bitmap.get());
  for (std::int32_t y = 0; y < view.height(); ++y) {
    std::fill_n(view.Row(y), view.width(), Pixel{0xA5, 0xA5, 0xA5, 0xA5});
  }
  DecodeTGF(file.bytes(), ViewOf(bitmap.get()));
  return bitmap;
}

// The level column of the tests' tables: kFromAlpha, or a fixed level (any number).
inline constexpr int kFromAlpha = -1;
inline TgfLevel Level(int level) {
  return level == kFromAlpha ? TgfLevel::FromAlpha() : TgfLevel::Fixed(level);
}

inline ByteBuffer Encode(FIBITMAP* picture, int level) {
  return EncodeTGF(ViewOf(picture), Level(level));
}

inline Bytes BytesOf(const ByteBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

// A file of width x height (little-endian header) followed by `stream`.
inline Bytes TgfFile(std::uint16_t width, std::uint16_t height, const Bytes& stream) {
  Bytes file{static_cast<std::uint8_t>(width & 0xFF), static_cast<std::uint8_t>(width >> 8),
             static_cast<std::uint8_t>(height & 0xFF), static_cast<std::uint8_t>(height >> 8)};
  file.insert(file.end(), stream.begin(), stream.end());
  return file;
}

// The number of the run-time error that `action` raises; 0 when it returns normally.
template <class Action>
int ErrorNumberOf(Action&& action) {
  try {
    action();
  } catch (const RuntimeError& error) {
    return error.code();
  }
  return 0;
}

// A run as the writer lays it out.
struct WrittenRun {
  int level = 0;
  int count = 0;
  std::vector<std::uint16_t> words;
  friend bool operator==(const WrittenRun&, const WrittenRun&) = default;
};

// A writer's file read back run by run and row by row, checking what the writer promises: every
// row is covered exactly by runs of 1..255 pixels, level-31 runs carry no words, neighbouring
// runs of a row differ in level unless the first was cut at 255, and one 0 follows the last run.
struct ParsedFile {
  int width = 0;
  int height = 0;
  std::vector<std::vector<WrittenRun>> rows;
};

inline ParsedFile ParseWriterFile(const Bytes& file) {
  ParsedFile parsed;
  EXPECT_GE(file.size(), 5u);
  if (file.size() < 5) return parsed;
  parsed.width = file[0] | file[1] << 8;
  parsed.height = file[2] | file[3] << 8;
  std::size_t p = 4;
  for (int y = 0; y < parsed.height; ++y) {
    std::vector<WrittenRun> row;
    int covered = 0;
    while (covered < parsed.width) {
      EXPECT_LT(p + 1, file.size()) << "row " << y;
      if (p + 1 >= file.size()) return parsed;
      WrittenRun run{file[p], file[p + 1], {}};
      p += 2;
      EXPECT_GE(run.count, 1) << "row " << y;
      EXPECT_LE(run.level, 31) << "row " << y;
      if (run.count < 1 || run.level > 31) return parsed;
      if (run.level != 31) {
        for (int i = 0; i < run.count; ++i, p += 2) {
          EXPECT_LT(p + 1, file.size());
          if (p + 1 >= file.size()) return parsed;
          run.words.push_back(static_cast<std::uint16_t>(file[p] | file[p + 1] << 8));
        }
      }
      if (!row.empty() && row.back().level == run.level) {
        EXPECT_EQ(row.back().count, 255) << "row " << y << ": a run of one level was split";
      }
      covered += run.count;
      row.push_back(run);
    }
    EXPECT_EQ(covered, parsed.width) << "row " << y << ": a run crosses the row end";
    parsed.rows.push_back(row);
  }
  EXPECT_EQ(p + 1, file.size()) << "the file should end with one byte after the last run";
  if (p < file.size()) {
    EXPECT_EQ(file[p], 0);
  }
  return parsed;
}

// The level of every pixel of a parsed file, top row first.
inline std::vector<int> PixelLevels(const ParsedFile& parsed) {
  std::vector<int> levels;
  for (const auto& row : parsed.rows) {
    for (const WrittenRun& run : row) levels.insert(levels.end(), run.count, run.level);
  }
  return levels;
}

// The words of every coloured pixel of a parsed file, top row first.
inline std::vector<std::uint16_t> PixelWords(const ParsedFile& parsed) {
  std::vector<std::uint16_t> words;
  for (const auto& row : parsed.rows) {
    for (const WrittenRun& run : row) words.insert(words.end(), run.words.begin(), run.words.end());
  }
  return words;
}

// What a pixel of (8-bit) colour `source` written at `level` reads back as, by the format's
// rules (support/own_format_reference.h), not by the codec.
inline Rgba ReferenceRoundTrip(Rgba source, int level) {
  if (level == 31) return Rgba{255, 255, 255, 0};
  return Rgba{reference::ThroughTgf(source.red, level), reference::ThroughTgf(source.green, level),
              reference::ThroughTgf(source.blue, level), reference::AlphaOfLevel(level)};
}

}  // namespace imgbatch::tgf::testing
