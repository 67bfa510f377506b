// A first look at a list file's bytes: is it a text list at all?
//
// A list saved as UTF-16, a picture given in place of the list, or a file with NUL bytes would
// otherwise run as one odd job per line; they are refused with one message before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bitmap/format_code.h"

namespace imgbatch {

// The UTF-8 byte-order mark that some editors put at the start of a text file.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The picture format whose signature `head` begins with: BMP (with NUL bytes in its first 4 KiB),
// ICO, JPEG, PNG, TIFF, GIF. B15 and TGF have no signature.
std::optional<FormatCode> PictureFormatOf(std::span<const std::uint8_t> head);

// Why the file that begins with `head` is not a text list ("UTF-16? save it as UTF-8", "it is a
// PNG picture", "it holds NUL bytes"), or empty when it may be one.
std::string NotTextListReason(std::span<const std::uint8_t> head);

}  // namespace imgbatch
