// TGF files to and from the run's bitmaps and temporary files: the codec core on the bitmap's
// own pixels, without a copy.
#include <optional>

#include "bytes/file_bytes.h"
#include "codecs/tgf/tgf.h"

namespace imgbatch::tgf {

Bitmap LoadTGF(const std::string& path) {
  return LoadTGF(ReadFileBytes(path));
}

Bitmap LoadTGF(const ByteBuffer& file) {
  const std::optional<PictureSize> size = ReadTgfHeader(file.bytes());
  if (!size) return nullptr;
  // Each row's runs cover the row, so the decode writes every pixel: no clearing first.
  Bitmap bitmap = AllocateBitmap32ForOverwrite(size->width, size->height);
  DecodeTGF(file.bytes(), ViewOf(bitmap.get()));
  return bitmap;
}

void SaveTGF(ConstPixelView picture, TgfLevel level, platform::TemporaryFile& out) {
  const ByteBuffer file = EncodeTGF(picture, level);
  if (file.empty()) return;
  WriteFileBytes(file, out);
}

}  // namespace imgbatch::tgf
