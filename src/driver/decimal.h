// Plain decimal numbers in the texts the tool reads besides the list (share choices,
// environment variables, line selections).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace imgbatch {

// Plain decimal digits, at most `limit` (which must be below 2^63 / 10); nothing for an empty
// text, any other character (a sign, a blank) or a larger value.
inline std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t limit) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace imgbatch
