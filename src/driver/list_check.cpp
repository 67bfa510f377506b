// Signatures of what a list file is not.
#include "driver/list_check.h"

#include <algorithm>
#include <array>

#include "driver/job_line.h"

namespace imgbatch {

namespace {

using namespace std::string_view_literals;

struct Signature {
  std::string_view bytes;
  FormatCode code;
};

// The pictures a user may give by mistake, by the bytes they begin with.
constexpr std::array<Signature, 8> kPictureSignatures{{
    {"\x89PNG\r\n\x1A\n"sv, FormatCode::kPng},
    {"\xFF\xD8\xFF"sv, FormatCode::kJpeg},
    {"GIF87a"sv, FormatCode::kGif},
    {"GIF89a"sv, FormatCode::kGif},
    {"II*\0"sv, FormatCode::kTiff},
    {"MM\0*"sv, FormatCode::kTiff},
    {"BM"sv, FormatCode::kBmp},
    {"\0\0\1\0"sv, FormatCode::kIco},
}};

bool StartsWith(std::span<const std::uint8_t> head, std::string_view bytes) {
  if (head.size() < bytes.size()) return false;
  return std::equal(bytes.begin(), bytes.end(), head.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<FormatCode> PictureFormatOf(std::span<const std::uint8_t> head) {
  for (const Signature& signature : kPictureSignatures) {
    // "BM" also begins ordinary words: a BMP picture holds NUL bytes in its header as well.
    if (StartsWith(head, signature.bytes) &&
        (signature.code != FormatCode::kBmp ||
         std::find(head.begin(), head.end(), 0) != head.end())) {
      return signature.code;
    }
  }
  return std::nullopt;
}

std::string NotTextListReason(std::span<const std::uint8_t> head) {
  if (StartsWith(head, "\xFF\xFE") || StartsWith(head, "\xFE\xFF")) {
    return "UTF-16? save it as UTF-8";
  }
  if (const std::optional<FormatCode> picture = PictureFormatOf(head)) {
    return "it is a " + std::string(FormatName(*picture)) + " picture";
  }
  const auto zeros = static_cast<std::size_t>(std::count(head.begin(), head.end(), 0));
  if (zeros == 0) return {};
  // UTF-16 without its mark: every other byte of ASCII text is 0.
  std::size_t evenZeros = 0, oddZeros = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == 0) ++(i % 2 == 0 ? evenZeros : oddZeros);
  }
  const std::size_t pairs = head.size() / 2;
  if (pairs > 0 && (evenZeros * 10 >= pairs * 9 || oddZeros * 10 >= pairs * 9)) {
    return "UTF-16? save it as UTF-8";
  }
  // A lone NUL inside a line is a path's byte (the job then says the path holds one); runs of
  // NULs, or many, are what binary files hold.
  bool run = false;
  for (std::size_t i = 1; i < head.size() && !run; ++i) run = head[i] == 0 && head[i - 1] == 0;
  if (run || zeros * 16 > head.size()) return "it holds NUL bytes";
  return {};
}

}  // namespace imgbatch
