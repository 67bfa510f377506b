// Whether a GIF file holds enough image data for the picture its first frame declares.
// (The walk is described at the top of gif_extent.cpp.)
//
// The image library decodes a GIF whose data ends early (or never begins) into a picture of the
// declared size without a word: a file of 35 bytes becomes 20000 x 20000 pixels of nothing. This
// walk of the file's blocks finds such files, so that the job can say its picture is partial.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace imgbatch::gif {

// What the first frame lacks ("the file ends inside ..."), or nothing when its data could cover
// every pixel, or when the bytes are no GIF at all (then the library's decoder is the judge).
std::optional<std::string> FirstFrameShortfall(std::span<const std::uint8_t> file);

}  // namespace imgbatch::gif
