// The Transparent field: text to the transparency value T, and what T does to an output.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bitmap/format_code.h"
#include "codecs/tgf/tgf_codec.h"

namespace imgbatch {

// T, a 32-bit signed value: negative keeps the input's alpha; 0 and more sets it.
class TransparencyValue {
 public:
  constexpr TransparencyValue() = default;
  constexpr explicit TransparencyValue(std::int32_t value) : value_(value) {}

  constexpr std::int32_t value() const { return value_; }
  constexpr bool keepsAlpha() const { return value_ < 0; }
  friend constexpr bool operator==(TransparencyValue, TransparencyValue) = default;

 private:
  std::int32_t value_ = -1;
};

// Blanks (space, tab) around, an optional sign, decimal digits with an optional fraction and an
// optional exponent; a fraction rounds to the nearest integer, halves to the even neighbour
// (12.5 -> 12, 13.5 -> 14, -0.5 -> 0). No hex, no locale. Anything else is run-time error 13;
// a value outside the signed 32-bit range is run-time error 6.
TransparencyValue ParseTransparencyValue(std::string_view text);

// The largest T that fits the alpha byte; above it a picture cannot be written.
inline constexpr std::int32_t kLargestTransparencyValue = 255;
// TGF levels are T / 8: 0 .. 31.
inline constexpr std::int32_t kTransparencyPerTgfLevel = 8;

// What T does to one output.
struct OutputAlpha {
  // Library formats: the alpha byte every pixel gets; nothing keeps the picture's own alpha.
  std::optional<std::uint8_t> alphaByte;
  // TGF: one level for every pixel (T / 8), or each pixel's level from its alpha.
  tgf::TgfLevel tgfLevel = tgf::TgfLevel::FromAlpha();
};

// The rules of T, in one place: above 255 is run-time error 6 (for every output format, raised
// once the input has decoded); a library format gets T as the alpha byte; TGF gets T / 8 as its
// level; B15 stores no alpha and ignores T; a negative T keeps the alpha everywhere.
OutputAlpha AlphaForOutput(TransparencyValue t, FormatCode output);

}  // namespace imgbatch
