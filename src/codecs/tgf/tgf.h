// TGF codec: the core on bytes and pixel views (tgf_codec.h), and TGF files to and from the
// bitmaps and temporary files of a run. (The format description opens tgf.cpp.)
#pragma once

#include <cstdint>
#include <string>

#include "bitmap/bitmap.h"
#include "bytes/byte_buffer.h"
#include "codecs/pixel_view.h"
#include "codecs/tgf/tgf_codec.h"
#include "platform/temporary_file.h"

namespace imgbatch::tgf {

// ReadFileBytes(path), ReadTgfHeader, then DecodeTGF into a new zeroed 32-bit bitmap. Null when a
// side is 0. The errors of ReadFileBytes and ReadTgfHeader, all raised before the bitmap is
// allocated.
Bitmap LoadTGF(const std::string& path);
// The same on a file's bytes, read beforehand.
Bitmap LoadTGF(const ByteBuffer& file);

// EncodeTGF, then WriteFileBytes into `out` (which the caller commits). Writes nothing for a
// picture without pixels, and nothing when EncodeTGF fails.
void SaveTGF(ConstPixelView picture, TgfLevel level, platform::TemporaryFile& out);

}  // namespace imgbatch::tgf
