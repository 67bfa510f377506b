// BMP files built byte by byte for the tests, and decoding one into a list of pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/pixel_view.h"

namespace imgbatch::bmp::testing {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
}
inline void Put32(Bytes& bytes, std::uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}
inline void Append(Bytes& bytes, const Bytes& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// What goes into a file. The info header is laid out for its size: the 12-byte core layout, or
// the 40-byte fields (cut short for an OS/2 short form), masks from byte 40 on for 52 and more,
// the colour space and profile fields of V4 and V5.
struct BmpLayout {
  std::uint32_t headerBytes = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t coloursUsed = 0;
  std::int32_t xPixelsPerMetre = 0;
  std::int32_t yPixelsPerMetre = 0;
  std::array<std::uint32_t, 4> headerMasks{};  // written in headers of 52 bytes and more
  Bytes afterHeader;                           // masks after a 40-byte header
  Bytes palette;                               // entries as they lie in the file
  Bytes pixels;
  std::uint32_t colourSpace = 0;  // V4/V5 colour space type
  std::uint32_t profileOffset = 0;
  std::uint32_t profileSize = 0;
  Bytes trailer;                             // after the pixel data (profiles)
  std::optional<std::uint32_t> pixelOffset;  // default: right after the palette
};

inline Bytes MakeBmp(const BmpLayout& layout) {
  Bytes info;
  Put32(info, layout.headerBytes);
  if (layout.headerBytes == 12) {
    Put16(info, static_cast<std::uint32_t>(layout.width));
    Put16(info, static_cast<std::uint32_t>(layout.height));
    Put16(info, 1);
    Put16(info, layout.bits);
  } else {
    Put32(info, static_cast<std::uint32_t>(layout.width));
    Put32(info, static_cast<std::uint32_t>(layout.height));
    Put16(info, 1);
    Put16(info, layout.bits);
    Put32(info, layout.compression);
    Put32(info, static_cast<std::uint32_t>(layout.pixels.size()));
    Put32(info, static_cast<std::uint32_t>(layout.xPixelsPerMetre));
    Put32(info, static_cast<std::uint32_t>(layout.yPixelsPerMetre));
    Put32(info, layout.coloursUsed);
    Put32(info, 0);
    if (layout.headerBytes >= 52 && layout.headerBytes != 64) {
      for (std::uint32_t mask : layout.headerMasks) Put32(info, mask);
    }
    if (layout.headerBytes >= 108) {
      Put32(info, layout.colourSpace);
      info.resize(108, 0);  // endpoints and gamma
    }
    if (layout.headerBytes >= 124) {
      Put32(info, 4);  // intent
      Put32(info, layout.profileOffset);
      Put32(info, layout.profileSize);
      Put32(info, 0);
    }
    info.resize(layout.headerBytes, 0);
  }
  const auto offset = static_cast<std::uint32_t>(14 + info.size() + layout.afterHeader.size() +
                                                 layout.palette.size());
  Bytes file = {'B', 'M'};
  Put32(file, static_cast<std::uint32_t>(offset + layout.pixels.size() + layout.trailer.size()));
  Put32(file, 0);
  Put32(file, layout.pixelOffset.value_or(offset));
  Append(file, info);
  Append(file, layout.afterHeader);
  Append(file, layout.palette);
  Append(file, layout.pixels);
  Append(file, layout.trailer);
  return file;
}

// Rows as stored, each padded with zeros to a multiple of 4 bytes.
inline Bytes PaddedRows(const std::vector<Bytes>& rows) {
  Bytes out;
  for (const Bytes& row : rows) {
    Append(out, row);
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

inline Bytes Words32(const std::vector<std::uint32_t>& values) {
  Bytes out;
  for (std::uint32_t value : values) Put32(out, value);
  return out;
}
inline Bytes Words16(const std::vector<std::uint32_t>& values) {
  Bytes out;
  for (std::uint32_t value : values) Put16(out, value);
  return out;
}

// One pixel as the tests write it: red, green, blue, alpha.
struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
inline std::string ToString(const Rgba& p) {
  std::string text = "(";
  for (const int channel : {p.red, p.green, p.blue, p.alpha}) {
    if (text.size() > 1) text += ",";
    text += std::to_string(channel);
  }
  return text + ")";
}

// Header then decode; nullopt with the reason when either refuses.
struct Decoded {
  std::int32_t width = 0, height = 0;
  std::vector<Rgba> pixels;  // top row first
};
inline std::optional<Decoded> DecodeToRgba(const Bytes& file, std::string& reason) {
  const std::span<const std::uint8_t> bytes(file.data(), file.size());
  const std::optional<BmpInfo> info = ReadBmpInfo(bytes, reason);
  if (!info) return std::nullopt;
  std::vector<Pixel> memory(
      static_cast<std::size_t>(info->width) * static_cast<std::size_t>(info->height),
      Pixel{1, 2, 3, 4});
  const PixelView view(memory.data(), info->width, info->height, info->width);
  if (!DecodeBmp(bytes, *info, view, reason)) return std::nullopt;
  Decoded decoded{info->width, info->height, {}};
  for (const Pixel& p : memory) decoded.pixels.push_back({p.red, p.green, p.blue, p.alpha});
  return decoded;
}

}  // namespace imgbatch::bmp::testing
