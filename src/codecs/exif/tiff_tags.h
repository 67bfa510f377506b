// The few tags of a TIFF structure that a conversion carries over: the orientation and whether a
// resolution is given. A TIFF file and an EXIF block are the same structure. (The layout opens
// tiff_tags.cpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace imgbatch::exif {

// Orientation values: 1 as stored (row 0 the top, column 0 the left) up to 8.
inline constexpr std::uint16_t kOrientationAsStored = 1;
inline constexpr std::uint16_t kLargestOrientation = 8;

// The orientation tag of the first directory, when it is there and holds 1 .. 8.
std::optional<std::uint16_t> ReadOrientation(std::span<const std::uint8_t> tiff);

// Stores `orientation` into the first directory's orientation tag, in place. False (nothing
// changed) when the block has no such tag or cannot be read.
bool WriteOrientation(std::span<std::uint8_t> tiff, std::uint16_t orientation);

// Whether the first directory has an XResolution or YResolution tag.
bool HasResolution(std::span<const std::uint8_t> tiff);

// Takes the XResolution, YResolution and ResolutionUnit entries out of the first directory, in
// place: the entries after them move up and the count shrinks. False (nothing changed) when the
// block cannot be read.
bool RemoveResolution(std::span<std::uint8_t> tiff);

// The smallest EXIF block that holds `orientation`: a little-endian TIFF header and one
// directory of one entry.
std::vector<std::uint8_t> OrientationOnlyExif(std::uint16_t orientation);

// `exif` without the "Exif\0\0" prefix that a JPEG's APP1 segment puts before the TIFF header
// (unchanged when it has none).
std::span<const std::uint8_t> WithoutExifPrefix(std::span<const std::uint8_t> exif);

}  // namespace imgbatch::exif
