// The Transparent field: text to the transparency value T.
#pragma once

#include <cstdint>
#include <string_view>

namespace imgbatch {

// Blanks (space, tab) around, an optional sign, decimal digits with an optional fraction and an
// optional exponent; a fraction rounds to the nearest integer, halves to the even neighbour
// (12.5 -> 12, 13.5 -> 14, -0.5 -> 0). No hex, no locale. Anything else is run-time error 13;
// a value outside the signed 32-bit range is run-time error 6.
std::int32_t ParseTransparencyValue(std::string_view text);

// The largest T that fits the alpha byte; above it a picture cannot be written.
inline constexpr std::int32_t kLargestTransparencyValue = 255;

}  // namespace imgbatch
