// The chunks of a PNG file that describe its pixels rather than hold them, as plain data: the
// reader fills it, the writer writes it back chunk for chunk (a profile without a name is
// written as "ICC profile"; a keyword is fixed to what PNG allows, and left out with its text
// when nothing is left of it). Nothing here is applied to the
// pixels; a value is there when its chunk was in the file, and absent (or empty) when not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace imgbatch::png {

struct PngMetadata {
  // gAMA: the encoding gamma times 100000, as stored (45455 for 1/2.2).
  std::optional<std::uint32_t> gamma;
  // cHRM: white x, y, red x, y, green x, y, blue x, y, each times 100000, as stored.
  std::optional<std::array<std::uint32_t, 8>> chromaticities;
  // sRGB: the rendering intent, 0 perceptual, 1 relative colorimetric, 2 saturation,
  // 3 absolute colorimetric.
  std::optional<std::uint8_t> srgbIntent;
  // iCCP: the profile, decompressed (empty when the file has none), and its name (Latin-1).
  std::vector<std::uint8_t> iccProfile;
  std::string iccName;
  // pHYs with the unit metre: pixels per metre across, then down. A pHYs without a unit gives
  // only an aspect ratio and is not kept.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pixelsPerMetre;
  // tEXt, zTXt and iTXt in file order: keyword and text, both UTF-8 (tEXt and zTXt hold
  // Latin-1, which the reader converts; zTXt and compressed iTXt come decompressed). The
  // language tag and translated keyword of iTXt are not kept. The writer writes a text of plain
  // ASCII as tEXt and any other as iTXt.
  std::vector<std::pair<std::string, std::string>> texts;
  // eXIf: the EXIF block as stored, starting with its TIFF header ("II*\0" or "MM\0*").
  std::vector<std::uint8_t> exif;

  friend bool operator==(const PngMetadata&, const PngMetadata&) = default;
};

}  // namespace imgbatch::png
