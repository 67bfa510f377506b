// B15 files to and from the run's bitmaps and temporary files: the codec core on the bitmap's
// own pixels, without a copy.
#include <optional>

#include "bytes/file_bytes.h"
#include "codecs/b15/b15.h"

namespace imgbatch::b15 {

Bitmap LoadB15(const std::string& path) {
  return LoadB15(ReadFileBytes(path));
}

Bitmap LoadB15(const ByteBuffer& file) {
  const std::optional<PictureSize> size = ReadB15Header(file.bytes());
  if (!size) return nullptr;
  // DecodeB15 stores every byte of every pixel.
  Bitmap bitmap = AllocateBitmap32ForOverwrite(size->width, size->height);
  DecodeB15(file.bytes(), ViewOf(bitmap.get()));
  return bitmap;
}

void SaveB15(ConstPixelView picture, platform::TemporaryFile& out) {
  if (picture.empty()) return;
  WriteFileBytes(EncodeB15(picture), out);
}

}  // namespace imgbatch::b15
