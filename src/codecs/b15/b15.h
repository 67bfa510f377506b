// B15 codec: the core on bytes and pixel views (b15_codec.h), and B15 files to and from the
// bitmaps and temporary files of a run. (The format description opens b15.cpp.)
#pragma once

#include <string>

#include "bitmap/bitmap.h"
#include "bytes/byte_buffer.h"
#include "codecs/b15/b15_codec.h"
#include "codecs/pixel_view.h"
#include "platform/temporary_file.h"

namespace imgbatch::b15 {

// ReadFileBytes(path), ReadB15Header, then DecodeB15 into a new 32-bit bitmap (every pixel
// opaque). Null when a side is 0. The errors of ReadFileBytes and ReadB15Header, all raised
// before the bitmap is allocated.
Bitmap LoadB15(const std::string& path);
// The same on a file's bytes, read beforehand.
Bitmap LoadB15(const ByteBuffer& file);

// EncodeB15, then WriteFileBytes into `out` (which the caller commits). Writes nothing for a
// picture without pixels, and nothing when EncodeB15 fails.
void SaveB15(ConstPixelView picture, platform::TemporaryFile& out);

}  // namespace imgbatch::b15
