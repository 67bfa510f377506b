// The thin layer over the image library.
//
// Every picture lives in a library bitmap of 32 bits per pixel, stored bottom-up: scan line 0 is
// the picture's bottom row. Pixels are the library's RGBQUAD records, bytes in the order blue,
// green, red, alpha (alpha 0 fully transparent, 255 opaque): the Pixel of a pixel view, through
// which the codecs read and write whole rows (ViewOf). GetPixel and SetPixel are the
// single-pixel forms.
//
// The tool opens the library in its workers (library_loader.cpp); the tests link it. Debian's
// shared build initialises its plugins from a library constructor, so no FreeImage_Initialise
// call is made (a test checks that the plugins are there).
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/format_code.h"
#include "bitmap/save_settings.h"
#include "codecs/pixel_view.h"
#include "codecs/png/png_metadata.h"
#include "platform/input_file.h"

namespace imgbatch {

// Gives back the pixel block of a bitmap of AllocateBitmap32ForOverwrite: kept for the next
// such bitmap when KeepFreedBitmapPixels is on, else freed.
void ReleaseBitmapPixels(void* pixels, std::size_t bytes) noexcept;

// Frees a library bitmap. A bitmap whose pixels the library does not own keeps them here, and
// they go after the bitmap: a block of AllocateBitmap32ForOverwrite, or the owner of the memory
// of BitmapOverRows.
class BitmapDeleter {
 public:
  BitmapDeleter() = default;
  BitmapDeleter(void* pixels, std::size_t bytes) noexcept : pixels_(pixels), bytes_(bytes) {}
  explicit BitmapDeleter(std::shared_ptr<void> owner) noexcept : owner_(std::move(owner)) {}

  // Whether the pixels lie in memory that the bitmap borrows (BitmapOverRows).
  bool BorrowsPixels() const noexcept { return owner_ != nullptr; }

  void operator()(FIBITMAP* bitmap) noexcept {
    FreeImage_Unload(bitmap);
    if (pixels_ != nullptr) ReleaseBitmapPixels(pixels_, bytes_);
    // reset() may give this deleter a bitmap of the library's own next
    pixels_ = nullptr;
    owner_.reset();
  }

 private:
  void* pixels_ = nullptr;
  std::size_t bytes_ = 0;
  std::shared_ptr<void> owner_;
};
// Owning handle of one library bitmap; null stands for "no picture".
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// The library's truth values are 1 for true; anything else is false.
constexpr bool FromLibraryTruth(BOOL value) {
  return value == 1;
}

// The library's save flags that ask for `settings` in the format `code` (0 for the defaults).
int LibrarySaveFlags(FormatCode code, const LibrarySaveSettings& settings);

// The library's save of `bitmap` in the library format `code` into an open stream, with the
// save flags `flags`, as a Boolean. JPEG is written from a 24-bit conversion (alpha dropped), GIF
// from an 8-bit palette in which pixels of alpha below 128 share one transparent entry: the
// picture's exact colours when they are at most 256 so counted, else those the colour quantiser
// picks; the other formats are saved from the 32 bits as they are. False when the library
// refuses (its message says why).
bool SaveBitmap(FormatCode code, FIBITMAP* bitmap, std::FILE* file, int flags);

struct Picture;

// Sets on the picture's bitmap what the library's writer for `code` is to carry: the EXIF block
// (for JPEG) with the picture's orientation, the orientation in the EXIF model; a resolution the
// input did not give is cleared. With `strip` no ICC profile, EXIF or comments are left.
void PrepareForSave(Picture& picture, FormatCode code, bool strip);

// SaveBitmap of the picture with the save flags `flags`, and for JPEG and TIFF with what the
// library's writers get wrong put right: a TIFF keeps the picture's orientation, and neither gets a
// resolution the input did not give (a JPEG's JFIF header then gives only the aspect ratio).
bool SavePicture(FormatCode code, const Picture& picture, std::FILE* file, int flags);

// Pixels per metre as an output carries them: those the input gave, else 0 and 0.
struct PixelsPerMetre {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
PixelsPerMetre ResolutionToWrite(const Picture& picture);

// The chunks a PNG output of the picture carries: a PNG input's own, else the ICC profile and the
// resolution the input gave; the EXIF block with the picture's orientation. With `strip` no
// profile, texts or EXIF (the colour chunks and the resolution stay).
png::PngMetadata PngMetadataFor(const Picture& picture, bool strip);

// The four bytes of pixel (x, y) of a picture, y counted from the bottom row. False, and the
// pixel untouched, outside the picture.
inline bool GetPixel(ConstPixelView picture, std::int32_t x, std::int32_t y, Pixel& pixel) {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height()) return false;
  pixel = picture.Row(picture.height() - 1 - y)[x];
  return true;
}
// Stores all four bytes of pixel (x, y), y counted from the bottom row. False outside the
// picture.
inline bool SetPixel(PixelView picture, std::int32_t x, std::int32_t y, const Pixel& pixel) {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height()) return false;
  picture.Row(picture.height() - 1 - y)[x] = pixel;
  return true;
}

// Width and height in pixels; 0 for no bitmap.
std::int32_t Width(FIBITMAP* bitmap);
std::int32_t Height(FIBITMAP* bitmap);
bool HasPixels(FIBITMAP* bitmap);

// A new zeroed 32-bit bitmap. Run-time error 7 when it cannot be allocated.
Bitmap AllocateBitmap32(std::int32_t width, std::int32_t height);
// The same with its pixels left as they come, for a decoder that stores every byte of every
// pixel: it saves the pass of zeros, a fifth of a fast decode. The pixels are a block of this
// layer's own (rows of 4 x width bytes, bottom row first, as the library lays them out) that the
// library uses in place; every library call works on such a bitmap as on any other, and copies
// of it (FreeImage_Clone, conversions) get pixels of the library's own. Sides above 0.
Bitmap AllocateBitmap32ForOverwrite(std::int32_t width, std::int32_t height);
// From now on the pixel block of the last such bitmap freed (of up to 32 MiB) is kept, and the
// next one that needs as much and at most twice as much takes it. A worker converts one picture
// after another, mostly of one size: a large block given back to the heap is soon cut into by small
// ones, and the next picture would then take fresh pages, every job, until the heap had settled
// several pictures large. For the workers, which hold one picture at a time.
void KeepFreedBitmapPixels(bool keep);
// A bitmap whose pixels are `rows`: width x height 32-bit pixels, 4 x width bytes a row, bottom
// row first, lying in memory that `owner` holds and that the bitmap keeps until it goes. A
// decoder whose file stores the rows so gives the picture without copying them; writes to the
// pixels go into that memory (a private file mapping keeps them in this process). Sides above 0.
Bitmap BitmapOverRows(std::shared_ptr<void> owner, std::uint8_t* rows, std::int32_t width,
                      std::int32_t height);

// Scan line y (0 = bottom row) of a 32-bit bitmap as pixel records.
inline RGBQUAD* ScanLine(FIBITMAP* bitmap, std::int32_t y) {
  return reinterpret_cast<RGBQUAD*>(FreeImage_GetScanLine(bitmap, y));
}
// The row `row` counted from the top of the picture, as the own formats store rows.
inline RGBQUAD* TopDownRow(FIBITMAP* bitmap, std::int32_t row) {
  return ScanLine(bitmap, Height(bitmap) - 1 - row);
}

// The pixels of a 32-bit bitmap as a view, top row first: the bitmap's own memory, valid while
// the bitmap lives. An empty view for no bitmap, or for a bitmap of another depth.
PixelView ViewOf(FIBITMAP* bitmap);

// A decoded picture, and what an output may carry over from its input.
struct Picture {
  // 32 bits per pixel; the ICC profile, the resolution and the metadata models of the library
  // (EXIF, comments) are set where the input had them.
  Bitmap bitmap;
  // A PNG input's own chunks (gAMA, cHRM, sRGB, iCCP, pHYs, texts, eXIf), for PNG outputs.
  std::optional<png::PngMetadata> pngChunks;
  // What the decoder got past (a file cut short): the picture is what could be read.
  std::vector<std::string> warnings;
  // The input's EXIF block, its TIFF header first; empty when it had none (or only an
  // orientation in a TIFF file's own tags).
  std::vector<std::uint8_t> exif;
  // How the stored rows are to be turned for display, as EXIF and TIFF number it (1 .. 8).
  std::uint16_t orientation = 1;
  // Whether the input gave a resolution (the bitmap's otherwise holds the library's default).
  bool hasResolution = false;
  // The alpha that the decoder gave every pixel, when asked to (see LoadPicture).
  std::optional<std::uint8_t> alphaGiven;
  // Why there is no bitmap, where the reader said (": ..." form without the colon).
  std::string failure;
};

// Decodes `path` in the library format `code` as the tool reads its inputs, into 32 bits: BMP
// through the own BMP reader, PNG through the own PNG reader (samples as stored, tRNS kept, the
// chunks in pngChunks), JPEG with the accurate transform and smooth upsampling, ICO with its AND
// masks as alpha, the rest as the library reads them. The ICC profile lands on the bitmap for
// every input that has one, the EXIF block and orientation in the record. No bitmap when the
// input does not decode.
Picture LoadPicture(FormatCode code, const std::string& path);
// The same from a file opened beforehand (read from its start), for a worker that may open
// nothing. `alpha` is the alpha that the caller will write into every pixel: a decoder that can
// give it to every pixel as it decodes does so, and says so in alphaGiven.
Picture LoadPicture(FormatCode code, platform::InputFile& file,
                    std::optional<std::uint8_t> alpha = std::nullopt);

// The picture turned and mirrored by an EXIF orientation (2 .. 8) so that its rows are as
// displayed; a copy for 1. The ICC profile, resolution and metadata go along.
Bitmap Oriented(FIBITMAP* bitmap, std::uint16_t orientation);

// Sets or drops the bitmap's ICC profile (empty drops it).
void SetIccProfile(FIBITMAP* bitmap, const std::vector<std::uint8_t>& profile);

// Decodes `path` with the library in the format `code` (JPEG accurately, ICO with its AND masks,
// as LoadPicture) and converts it to 32 bits. Null when the library cannot decode it (including
// codes it has no reader for).
Bitmap LoadBitmap32(FormatCode code, const std::string& path);

// What a header tells of a picture before anything of its size is allocated.
struct PictureHeader {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t bitsPerPixel = 32;  // of the picture as the library decodes it
  bool wideSamples = false;         // 16-bit grey: the 32-bit copy goes through a 64-bit one
};

// The header of `stream` (read from its start) in the library format `code`: the library's
// header-only load, or for GIF, whose loader has none, the sides of the logical screen and of
// the first frame, whichever are larger; for BMP and PNG, which the own readers decode, the
// sides their own headers give, read without the library. Nothing when the header tells no
// picture.
std::optional<PictureHeader> ReadLibraryHeader(FormatCode code, std::FILE* stream);

// Whether a library message says that memory ran out ("DIB allocation failed", libtiff's "Out
// of memory", ...): its loaders then give no picture, and the job is out of memory.
bool SaysOutOfMemory(const std::string& text);

// A 32-bit copy of any bitmap (the same bitmap's copy when it already has 32 bits), its ICC
// profile, resolution and metadata kept; null for null.
Bitmap ConvertTo32Bits(FIBITMAP* bitmap);

// Writes `alpha` into the alpha byte of every pixel and marks the bitmap transparent. A bitmap
// over borrowed rows (BitmapOverRows) becomes one of its own, with the same properties: the
// borrowed memory is not written.
void FillAlpha(Bitmap& bitmap, std::uint8_t alpha);
// Marks the bitmap transparent as FillAlpha does, for one whose pixels have their alpha already.
void MarkTransparent(FIBITMAP* bitmap);

// Whether the library would decode `path` in the format `code`, judged without decoding the
// pixels: from a header-only load where the library has one for the format, else from the file's
// signature.
bool LibraryWouldDecode(FormatCode code, const std::string& path);

// The sides a header gives; 0 x 0 where they cannot be known without decoding.
struct HeaderSides {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Whether LoadPicture would decode `path` in the format `code`, judged from the header: the own
// readers' header checks for BMP and PNG, LibraryWouldDecode for the rest; `sides` as the header
// gives them.
bool PictureWouldDecode(FormatCode code, const std::string& path, HeaderSides& sides);
// The same from a file opened beforehand.
bool PictureWouldDecode(FormatCode code, platform::InputFile& file, HeaderSides& sides);

// The library's version, as it reports it ("3.18.0").
std::string LibraryVersion();
// Opens the image library now if it is not open yet (see library_loader.cpp): a worker does so
// before its system-call filter goes on.
void OpenImageLibrary();
// For a worker whose jobs all read and write formats of the own codecs (JobNeedsImageLibrary):
// the library stays closed for the life of the process, and the executable's bitmap calls are
// served by bitmaps of the tool's own (own_bitmaps.h). Called before any library call; where the
// library is linked (the tests) it changes nothing.
void LeaveImageLibraryClosed();
bool ImageLibraryLeftClosed();

// Collects what the library says (its error and warning texts) while the scope lives: one scope
// at a time in a process, as a worker runs one job at a time.
class LibraryMessageScope {
 public:
  LibraryMessageScope();
  ~LibraryMessageScope();
  LibraryMessageScope(const LibraryMessageScope&) = delete;
  LibraryMessageScope& operator=(const LibraryMessageScope&) = delete;

  const std::vector<std::string>& texts() const { return texts_; }
  // The last non-empty text, or nothing.
  std::string Last() const;

 private:
  std::vector<std::string> texts_;
};

}  // namespace imgbatch
