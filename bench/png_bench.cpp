// Speed and size of the PNG writer against the image library's own PNG save (libpng with zlib
// level 6), per class of picture, for the three levels and the other deflate settings that were
// candidates for them.
//
// Run (from the repository; a Release build):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target png_bench
//   bench/png_corpus.sh /tmp/png-corpus
//   build-bench/bench/png_bench /tmp/png-corpus [--rounds N] [--all] [--only TEXT] [--pictures]
//
// Every picture of the corpus (CLASS-N.png or CLASS-N.jpg, see png_corpus.sh) is loaded once by
// the library and converted to 32 bits, as a job has it before it writes. Then, round after round,
// every writer encodes every picture to memory, interleaved (picture by picture, writer by writer),
// so that a slow minute of a shared machine falls on all of them alike. A writer's time on a
// picture is the median over the rounds; its time on a class the sum over the class's pictures.
// "x speed" is the library's time over the writer's (above 1 is faster), "x size" the writer's
// bytes over the library's (below 1 is smaller), each over the class and over the whole corpus.
// The library writes a 32-bit bitmap as RGBA even when it is opaque; the writer drops the alpha
// then, as it does in use. One encoder serves every picture, as one worker's does.
//
// --all adds the settings that were tried for the levels, with either filter choice ("fewest
// symbols": PngFilterChoice::kFewestSymbols, else kSmallestSum); "libdeflate 0" stores the
// filtered bytes, so that its time is mostly the filter pass. Without --all only the three levels
// run.
// --only TEXT keeps the library and the writers whose name holds TEXT; --pictures adds a table of
// every picture.
#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/png/png_writer.h"

namespace {

using imgbatch::png::PngCompression;
using imgbatch::png::PngDeflater;
using imgbatch::png::PngFilterChoice;
using imgbatch::png::PngLevel;
using Clock = std::chrono::steady_clock;

struct Picture {
  std::string name;
  std::string group;  // the class: the name up to its '-'
  imgbatch::Bitmap bitmap;
};

struct Writer {
  std::string name;
  bool library = false;
  PngCompression compression;
};

std::vector<Writer> Writers(bool all) {
  std::vector<Writer> writers = {
      {"library (zlib 6)", true, {}},
      {"level fast", false, imgbatch::png::PngCompressionOf(PngLevel::kFast)},
      {"level default", false, imgbatch::png::PngCompressionOf(PngLevel::kDefault)},
      {"level small", false, imgbatch::png::PngCompressionOf(PngLevel::kSmall)},
  };
  if (all) {
    constexpr PngFilterChoice kSymbols = PngFilterChoice::kFewestSymbols;
    const std::vector<std::pair<std::string, PngCompression>> tried = {
        {"isal 1", {PngDeflater::kIsal, 1, 0, 0}},
        {"isal 2", {PngDeflater::kIsal, 2, 0, 0}},
        {"isal 3", {PngDeflater::kIsal, 3, 0, 0}},
        {"libdeflate 1", {PngDeflater::kLibdeflate, 1, 0, 0}},
        {"libdeflate 2", {PngDeflater::kLibdeflate, 2, 0, 0}},
        {"libdeflate 3", {PngDeflater::kLibdeflate, 3, 0, 0}},
        {"libdeflate 4", {PngDeflater::kLibdeflate, 4, 0, 0}},
        {"libdeflate 5", {PngDeflater::kLibdeflate, 5, 0, 0}},
        {"libdeflate 6", {PngDeflater::kLibdeflate, 6, 0, 0}},
        {"libdeflate 7", {PngDeflater::kLibdeflate, 7, 0, 0}},
        {"libdeflate 9", {PngDeflater::kLibdeflate, 9, 0, 0}},
        {"isal 1, libdeflate 6 below 30 %", {PngDeflater::kIsal, 1, 0.30, 6}},
        {"isal 1, libdeflate 4 below 30 %", {PngDeflater::kIsal, 1, 0.30, 4}},
        {"isal 1; sample below 60 %: libdeflate 4", {PngDeflater::kIsal, 1, 0, 0, 0.60, 4}},
        {"isal 1; sample below 60 %: libdeflate 5", {PngDeflater::kIsal, 1, 0, 0, 0.60, 5}},
        {"isal 1; sample below 60 %: libdeflate 6, below 30 %: 5",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 6, 0.30, 5}},
        {"isal 1; sample below 60 %: libdeflate 6", {PngDeflater::kIsal, 1, 0, 0, 0.60, 6}},
        {"isal 1; sample below 10 %: libdeflate 4", {PngDeflater::kIsal, 1, 0, 0, 0.10, 4}},
        {"libdeflate 0 (filters, stored)", {PngDeflater::kLibdeflate, 0, 0, 0}},
        {"libdeflate 0 (filters, stored); fewest symbols",
         {PngDeflater::kLibdeflate, 0, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"isal 1; fewest symbols", {PngDeflater::kIsal, 1, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"libdeflate 2; fewest symbols", {PngDeflater::kLibdeflate, 2, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"libdeflate 3; fewest symbols", {PngDeflater::kLibdeflate, 3, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"libdeflate 4; fewest symbols", {PngDeflater::kLibdeflate, 4, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"libdeflate 5; fewest symbols", {PngDeflater::kLibdeflate, 5, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"libdeflate 6; fewest symbols", {PngDeflater::kLibdeflate, 6, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"isal 1; sample below 60 %: libdeflate 2, below 50 %: zlib 4, below 30 %: libdeflate 4; "
         "fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 2, 0.30, 4, kSymbols, PngDeflater::kLibdeflate, 0.50,
          4}},
        {"isal 1; sample below 60 %: zlib 4, below 30 %: libdeflate 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 4, 0.30, 4, kSymbols, PngDeflater::kZlib}},
        {"isal 1; sample below 60 %: zlib 4, below 30 %: libdeflate 4",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 4, 0.30, 4, PngFilterChoice::kSmallestSum,
          PngDeflater::kZlib}},
        {"zlib runs", {PngDeflater::kZlibRuns, 1, 0, 0}},
        {"zlib runs; fewest symbols", {PngDeflater::kZlibRuns, 1, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"zlib literals", {PngDeflater::kZlibLiterals, 1, 0, 0}},
        {"zlib literals; fewest symbols",
         {PngDeflater::kZlibLiterals, 1, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"isal 1; sample below 60 %: zlib runs, below 30 %: libdeflate 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 1, 0.30, 4, kSymbols, PngDeflater::kZlibRuns}},
        {"isal 1; sample below 60 %: zlib runs, below 30 %: libdeflate 4",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 1, 0.30, 4, PngFilterChoice::kSmallestSum,
          PngDeflater::kZlibRuns}},
        {"isal 1; sample below 60 %: zlib literals, below 30 %: libdeflate 4",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 1, 0.30, 4, PngFilterChoice::kSmallestSum,
          PngDeflater::kZlibLiterals}},
        {"isal 1; sample below 60 %: zlib runs, below 30 %: libdeflate 4 or zlib literals; "
         "fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 1, 0.30, 4, kSymbols, PngDeflater::kZlibRuns, 0, 4,
          1.0}},
        {"isal 1; sample below 60 %: zlib runs, below 30 %: libdeflate 2 or zlib literals; "
         "fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 1, 0.30, 2, kSymbols, PngDeflater::kZlibRuns, 0, 4,
          1.0}},
        {"isal 1; sample below 60 %: zlib literals, below 30 %: libdeflate 4 or zlib literals; "
         "fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 1, 0.30, 4, kSymbols, PngDeflater::kZlibLiterals, 0, 4,
          1.0}},
        {"zlib 4 filtered; fewest symbols", {PngDeflater::kZlib, 4, 0, 0, 0, 0, 0, 0, kSymbols}},
        {"zlib 2 filtered", {PngDeflater::kZlib, 2, 0, 0}},
        {"zlib 3 filtered", {PngDeflater::kZlib, 3, 0, 0}},
        {"zlib 4 filtered", {PngDeflater::kZlib, 4, 0, 0}},
        {"zlib 5 filtered", {PngDeflater::kZlib, 5, 0, 0}},
        {"zlib 6 filtered", {PngDeflater::kZlib, 6, 0, 0}},
        {"isal 1; sample below 60 %: libdeflate 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 4, 0, 0, kSymbols}},
        {"isal 1; sample below 60 %: libdeflate 3, below 30 %: 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 3, 0.30, 4, kSymbols}},
        {"isal 1; sample below 60 %: libdeflate 2, below 30 %: 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 2, 0.30, 4, kSymbols}},
        {"isal 1; sample below 60 %: libdeflate 5, below 30 %: 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 5, 0.30, 4, kSymbols}},
        {"isal 1; sample below 60 %: libdeflate 6, below 30 %: 4; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 6, 0.30, 4, kSymbols}},
        {"isal 1; sample below 60 %: libdeflate 4, below 5 %: 2; fewest symbols",
         {PngDeflater::kIsal, 1, 0, 0, 0.60, 4, 0.05, 2, kSymbols}},
    };
    for (const auto& [name, compression] : tried) writers.push_back({name, false, compression});
  }
  return writers;
}

std::vector<Picture> LoadCorpus(const std::filesystem::path& folder) {
  std::vector<Picture> pictures;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::string extension = path.extension().string();
    const FREE_IMAGE_FORMAT format = extension == ".png"   ? FIF_PNG
                                     : extension == ".jpg" ? FIF_JPEG
                                                           : FIF_UNKNOWN;
    const std::string stem = path.stem().string();
    const auto dash = stem.find('-');
    if (format == FIF_UNKNOWN || dash == std::string::npos) continue;
    FIBITMAP* loaded = FreeImage_Load(format, path.c_str(), 0);
    if (loaded == nullptr) {
      std::fprintf(stderr, "png_bench: cannot load %s\n", path.c_str());
      std::exit(1);
    }
    imgbatch::Bitmap bitmap = imgbatch::ConvertTo32Bits(loaded);
    FreeImage_Unload(loaded);
    pictures.push_back({stem, stem.substr(0, dash), std::move(bitmap)});
  }
  return pictures;
}

imgbatch::ConstPixelView ViewOf(FIBITMAP* bitmap) {
  const auto* top = reinterpret_cast<const imgbatch::Pixel*>(imgbatch::TopDownRow(bitmap, 0));
  const auto step = static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap) / sizeof(RGBQUAD));
  return imgbatch::ConstPixelView(top, imgbatch::Width(bitmap), imgbatch::Height(bitmap), -step);
}

// Seconds and bytes of one encode.
std::pair<double, std::size_t> Encode(const Writer& writer, FIBITMAP* bitmap,
                                      imgbatch::png::PngEncoder& encoder) {
  const auto start = Clock::now();
  std::size_t bytes = 0;
  if (writer.library) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(FIF_PNG, bitmap, memory, 0);
    bytes = static_cast<std::size_t>(FreeImage_TellMemory(memory));
    FreeImage_CloseMemory(memory);
  } else {
    bytes = encoder.Encode(ViewOf(bitmap), {}, writer.compression).size();
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), bytes};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  int rounds = 5;
  bool all = false;
  std::string only;
  bool perPicture = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--all") {
      all = true;
    } else if (argument == "--pictures") {
      perPicture = true;
    } else if (argument == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (folder.empty() && argument.rfind("--", 0) != 0) {
      folder = argument;
    } else {
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::fprintf(
        stderr, "usage: png_bench CORPUS_FOLDER [--rounds N] [--all] [--only TEXT] [--pictures]\n");
    return 2;
  }
  const std::vector<Picture> pictures = LoadCorpus(folder);
  if (pictures.empty()) {
    std::fprintf(stderr, "png_bench: no CLASS-N.png or .jpg pictures in %s\n", folder.c_str());
    return 1;
  }
  std::vector<Writer> writers = Writers(all || !only.empty());
  if (!only.empty()) {
    std::erase_if(writers, [&](const Writer& writer) {
      return !writer.library && writer.name.find(only) == std::string::npos;
    });
  }

  // seconds[writer][picture] over the rounds; bytes[writer][picture]
  std::vector<std::vector<std::vector<double>>> seconds(
      writers.size(), std::vector<std::vector<double>>(pictures.size()));
  std::vector<std::vector<std::size_t>> bytes(writers.size(),
                                              std::vector<std::size_t>(pictures.size()));
  imgbatch::png::PngEncoder encoder;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "png_bench: round %d of %d\n", round + 1, rounds);
    for (std::size_t p = 0; p < pictures.size(); ++p) {
      for (std::size_t w = 0; w < writers.size(); ++w) {
        const auto [time, size] = Encode(writers[w], pictures[p].bitmap.get(), encoder);
        seconds[w][p].push_back(time);
        bytes[w][p] = size;
      }
    }
  }

  // Sums per class (and "all"), in the corpus's order of classes.
  std::vector<std::string> groups;
  for (const Picture& picture : pictures) {
    if (std::find(groups.begin(), groups.end(), picture.group) == groups.end()) {
      groups.push_back(picture.group);
    }
  }
  groups.push_back("all");
  struct Sum {
    double seconds = 0;
    double bytes = 0;
    int pictures = 0;
  };
  std::vector<std::map<std::string, Sum>> sums(writers.size());
  for (std::size_t w = 0; w < writers.size(); ++w) {
    for (std::size_t p = 0; p < pictures.size(); ++p) {
      for (const std::string& group : {pictures[p].group, std::string("all")}) {
        Sum& sum = sums[w][group];
        sum.seconds += Median(seconds[w][p]);
        sum.bytes += static_cast<double>(bytes[w][p]);
        ++sum.pictures;
      }
    }
  }

  std::printf(
      "%zu pictures of %d x %d, %d rounds, medians; ms a picture, x speed and x size "
      "against the library\n\n",
      pictures.size(), imgbatch::Width(pictures[0].bitmap.get()),
      imgbatch::Height(pictures[0].bitmap.get()), rounds);
  std::printf("| writer |");
  for (const std::string& group : groups) std::printf(" %s |", group.c_str());
  std::printf("\n|---|");
  for (std::size_t g = 0; g < groups.size(); ++g) std::printf("---:|");
  std::printf("\n");
  for (std::size_t w = 0; w < writers.size(); ++w) {
    std::printf("| %s |", writers[w].name.c_str());
    for (const std::string& group : groups) {
      const Sum& sum = sums[w][group];
      const Sum& library = sums[0][group];
      const double ms = 1000 * sum.seconds / sum.pictures;
      if (w == 0) {
        std::printf(" %.1f ms, %.0f KB |", ms, sum.bytes / sum.pictures / 1000);
      } else {
        std::printf(" %.1f ms, %.2f x, %.3f x size |", ms, library.seconds / sum.seconds,
                    sum.bytes / library.bytes);
      }
    }
    std::printf("\n");
  }
  if (perPicture) {
    std::printf("\n| picture | library |");
    for (std::size_t w = 1; w < writers.size(); ++w) std::printf(" %s |", writers[w].name.c_str());
    std::printf("\n|---|");
    for (std::size_t w = 0; w < writers.size(); ++w) std::printf("---:|");
    std::printf("\n");
    for (std::size_t p = 0; p < pictures.size(); ++p) {
      const double libraryMs = 1000 * Median(seconds[0][p]);
      std::printf("| %s | %.1f ms, %zu B |", pictures[p].name.c_str(), libraryMs, bytes[0][p]);
      for (std::size_t w = 1; w < writers.size(); ++w) {
        std::printf(" %.2f x, %.3f x size |", libraryMs / (1000 * Median(seconds[w][p])),
                    static_cast<double>(bytes[w][p]) / static_cast<double>(bytes[0][p]));
      }
      std::printf("\n");
    }
  }
  return 0;
}
