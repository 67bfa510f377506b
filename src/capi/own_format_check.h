// The dry run's look at a B15 or TGF input, through the formats library's C interface: the same
// header calls that other programs make, with the tool's run-time errors on the way out.
#pragma once

#include <cstdint>
#include <span>

namespace imgbatch::capi {

// Whether the file's bytes hold a picture: imgbatch_b15_read_header or imgbatch_tgf_read_header.
// False for a side of 0; a RuntimeError with the library's number and detail for a file that
// would not decode (6, 9; 7 when memory runs out).
bool B15HoldsPicture(std::span<const std::uint8_t> file);
bool TgfHoldsPicture(std::span<const std::uint8_t> file);

}  // namespace imgbatch::capi
