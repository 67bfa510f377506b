// Does FreeImage give the same results on several threads at once as on one, for pictures that
// carry metadata (EXIF with GPS and a thumbnail, IPTC, XMP, ICC profiles, text chunks)?
//
// imgbatch never asks this of the library: every job runs in a worker process of its own, one
// job at a time. This program is the evidence for that choice and the check to repeat when the
// library changes.
//
// Build and run (from the repository; bench/metadata_corpus.sh makes suitable files):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target
//   library_threads build-bench/bench/library_threads [-t THREADS] [-r ROUNDS] FILE... valgrind
//   --tool=helgrind build-bench/bench/library_threads -t 4 -r 1 FILE...
//
// For every file, one job is what an imgbatch worker does with it: FreeImage_Load, read every
// metadata tag of every model, FreeImage_ConvertTo32Bits (which copies the metadata), save to
// a file as BMP, PNG, TIFF, JPEG (from 24 bits), GIF (from the colour quantiser) and ICO, and
// load each of those again with its metadata. Everything the job sees (sizes, the bytes of every
// tag, the bytes of every saved file) goes into a 64-bit digest. The digests of one thread are
// the reference; then THREADS threads run the jobs ROUNDS times each, every thread in its own
// order, and every digest that differs from the reference is reported. Exit status 0 when all
// agree, 1 when any differs, 2 for a usage error.
#include <FreeImage.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// FNV-1a over everything a job sees.
class Digest {
 public:
  void Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value_ = (value_ ^ bytes[i]) * 0x100000001b3ULL;
    }
  }
  void Add(std::uint64_t number) { Add(&number, sizeof number); }
  void Add(std::string_view text) {
    Add(text.size());
    Add(text.data(), text.size());
  }
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

struct BitmapDeleter {
  void operator()(FIBITMAP* dib) const { FreeImage_Unload(dib); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

std::string ScratchFile(const std::string& folder, unsigned thread) {
  return folder + "/thread-" + std::to_string(thread);
}

constexpr FREE_IMAGE_MDMODEL kModels[] = {
    FIMD_COMMENTS,       FIMD_EXIF_MAIN,    FIMD_EXIF_EXIF, FIMD_EXIF_GPS,
    FIMD_EXIF_MAKERNOTE, FIMD_EXIF_INTEROP, FIMD_IPTC,      FIMD_XMP,
    FIMD_GEOTIFF,        FIMD_ANIMATION,    FIMD_CUSTOM,    FIMD_EXIF_RAW};

// Every tag of every model: key, id, type, count and value bytes. (FreeImage_TagToString is
// left out on purpose: it returns a static buffer, which no threaded caller can use.)
void AddMetadata(Digest& digest, FIBITMAP* dib) {
  for (FREE_IMAGE_MDMODEL model : kModels) {
    digest.Add(static_cast<std::uint64_t>(model));
    digest.Add(static_cast<std::uint64_t>(FreeImage_GetMetadataCount(model, dib)));
    FITAG* tag = nullptr;
    FIMETADATA* search = FreeImage_FindFirstMetadata(model, dib, &tag);
    if (search == nullptr) continue;
    do {
      const char* key = FreeImage_GetTagKey(tag);
      digest.Add(std::string_view(key != nullptr ? key : ""));
      digest.Add(FreeImage_GetTagID(tag));
      digest.Add(static_cast<std::uint64_t>(FreeImage_GetTagType(tag)));
      digest.Add(FreeImage_GetTagCount(tag));
      const void* value = FreeImage_GetTagValue(tag);
      if (value != nullptr) digest.Add(value, FreeImage_GetTagLength(tag));
    } while (FreeImage_FindNextMetadata(search, &tag));
    FreeImage_FindCloseMetadata(search);
  }
  FIBITMAP* thumbnail = FreeImage_GetThumbnail(dib);
  digest.Add(thumbnail != nullptr ? FreeImage_GetWidth(thumbnail) : 0);
}

void AddPicture(Digest& digest, FIBITMAP* dib) {
  digest.Add(FreeImage_GetWidth(dib));
  digest.Add(FreeImage_GetHeight(dib));
  digest.Add(FreeImage_GetBPP(dib));
  const unsigned rowBytes = FreeImage_GetLine(dib);
  for (unsigned y = 0; y < FreeImage_GetHeight(dib); ++y) {
    digest.Add(FreeImage_GetScanLine(dib, static_cast<int>(y)), rowBytes);
  }
  AddMetadata(digest, dib);
}

// The digests of one job, stage by stage, so that a difference names the stage it starts in.
struct Stage {
  std::string name;
  std::uint64_t digest;
};
using Stages = std::vector<Stage>;

class Job {
 public:
  // `scratch`: the file this job saves to, one for each thread.
  explicit Job(std::string scratch) : scratch_(std::move(scratch)) {}

  Stages Run(const std::string& path) {
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    Bitmap original(FreeImage_Load(format, path.c_str(), 0));
    Add("load", [&](Digest& digest) {
      digest.Add(static_cast<std::uint64_t>(format));
      digest.Add(static_cast<std::uint64_t>(original != nullptr));
      if (original) AddPicture(digest, original.get());
    });
    if (!original) return std::move(stages_);
    Bitmap full(FreeImage_ConvertTo32Bits(original.get()));
    Add("32-bit copy", [&](Digest& digest) {
      digest.Add(static_cast<std::uint64_t>(full != nullptr));
      if (full) AddPicture(digest, full.get());
    });
    if (!full) return std::move(stages_);
    Save("BMP", FIF_BMP, full.get());
    Save("PNG", FIF_PNG, full.get());
    Save("TIFF", FIF_TIFF, full.get());
    Bitmap colour(FreeImage_ConvertTo24Bits(full.get()));
    if (colour) {
      Save("JPEG", FIF_JPEG, colour.get());
      Bitmap palette(FreeImage_ColorQuantizeEx(colour.get(), FIQ_WUQUANT, 255, 0, nullptr));
      if (palette) Save("GIF", FIF_GIF, palette.get());
    }
    if (FreeImage_GetWidth(full.get()) <= 256 && FreeImage_GetHeight(full.get()) <= 256) {
      Save("ICO", FIF_ICO, full.get());
    }
    return std::move(stages_);
  }

 private:
  template <typename Work>
  void Add(std::string name, Work&& work) {
    Digest digest;
    work(digest);
    stages_.push_back({std::move(name), digest.Value()});
  }

  // Two stages: the bytes of the saved file, and what loading it again gives. Files rather than
  // memory streams, as imgbatch saves: the library's memory stream leaves the gaps a writer seeks
  // over (libtiff's pad byte before a directory) as whatever the heap held, where a file reads 0.
  void Save(const std::string& name, FREE_IMAGE_FORMAT format, FIBITMAP* dib) {
    const bool saved = FreeImage_Save(format, dib, scratch_.c_str(), 0) != 0;
    Add(name + " saved", [&](Digest& digest) {
      digest.Add(static_cast<std::uint64_t>(saved));
      if (!saved) return;
      std::ifstream file(scratch_, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(file), {}};
      digest.Add(std::string_view(bytes));
    });
    if (!saved) return;
    Bitmap again(FreeImage_Load(format, scratch_.c_str(), 0));
    Add(name + " loaded again", [&](Digest& digest) {
      digest.Add(static_cast<std::uint64_t>(again != nullptr));
      if (again) AddPicture(digest, again.get());
    });
  }

  std::string scratch_;
  Stages stages_;
};

// The first stage whose digest differs, or nullptr when all agree.
const std::string* FirstDifference(const Stages& got, const Stages& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i >= got.size() || got[i].digest != expected[i].digest) return &expected[i].name;
  }
  return got.size() > expected.size() ? &got[expected.size()].name : nullptr;
}

// Messages of the library, counted rather than printed (the callback is process-wide).
std::atomic<unsigned> libraryMessages{0};
void CountMessage(FREE_IMAGE_FORMAT, const char*) {
  ++libraryMessages;
}

int Usage() {
  std::fputs("usage: library_threads [-t THREADS] [-r ROUNDS] FILE...\n", stderr);
  return 2;
}

bool ParseCount(const char* text, unsigned& count) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > 1024) return false;
  count = static_cast<unsigned>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  unsigned rounds = 20;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if ((argument == "-t" || argument == "-r") && i + 1 < argc) {
      if (!ParseCount(argv[++i], argument == "-t" ? threads : rounds)) return Usage();
    } else if (!argument.empty() && argument[0] == '-') {
      return Usage();
    } else {
      files.emplace_back(argument);
    }
  }
  if (files.empty()) return Usage();
  FreeImage_SetOutputMessage(CountMessage);
  const char* temporary = std::getenv("TMPDIR");
  std::string folder =
      std::string(temporary != nullptr ? temporary : "/tmp") + "/library_threads.XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("library_threads: mkdtemp");
    return 2;
  }

  std::vector<Stages> reference;
  for (const std::string& file : files) reference.push_back(Job(ScratchFile(folder, 0)).Run(file));

  std::atomic<unsigned> differences{0};
  std::atomic<unsigned> jobs{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::size_t> order(files.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::mt19937 random(t + 1);
      for (unsigned round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t index : order) {
          Job job(ScratchFile(folder, t + 1));
          if (const std::string* stage = FirstDifference(job.Run(files[index]), reference[index])) {
            ++differences;
            std::fprintf(stderr,
                         "library_threads: thread %u round %u: %s: first difference in stage %s\n",
                         t, round, files[index].c_str(), stage->c_str());
          }
          ++jobs;
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();

  std::filesystem::remove_all(folder);
  std::printf("%zu files, %u threads x %u rounds: %u jobs, %u differ from one thread's results",
              files.size(), threads, rounds, jobs.load(), differences.load());
  std::printf(" (library messages: %u)\n", libraryMessages.load());
  return differences.load() == 0 ? 0 : 1;
}
