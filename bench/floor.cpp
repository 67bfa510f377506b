// The floor: what converting a picture costs with FreeImage alone, and nothing else.
//
// Build and run (from the repository):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON && cmake --build build-bench --target floor
//   build-bench/bench/floor jobs.lst                  (a list file of imgbatch's job lines)
//   build-bench/bench/floor in.png PNG out.bmp BMP    (or groups of four on the command line)
//
// Each job is FreeImage_Load with the named format, FreeImage_ConvertTo32Bits, FreeImage_Save:
// no worker process, no temporary file, no checks. imgbatch does all of that and more, so its
// time for a library format over this program's is its overhead. The fifth field of a job line
// (the transparency value) is ignored. JPEG is saved from 24 bits, as imgbatch saves it. GIF
// needs a palette picture, which imgbatch makes with the colour quantiser and this program does
// not, and B15 and TGF are not library formats: those are refused.
#include <FreeImage.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace {

struct Conversion {
  std::string input, inputFormat, output, outputFormat;
};

FREE_IMAGE_FORMAT FormatNamed(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (name == "BMP") return FIF_BMP;
  if (name == "ICO") return FIF_ICO;
  if (name == "JPEG" || name == "JPG") return FIF_JPEG;
  if (name == "PNG") return FIF_PNG;
  if (name == "TIFF") return FIF_TIFF;
  if (name == "GIF") return FIF_GIF;
  return FIF_UNKNOWN;
}

// Fields 1 to 4 of a job line (the fifth and any later ones are ignored).
bool ParseJobLine(const std::string& line, Conversion& job) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (fields.size() < 4) return false;
  job = {fields[0], fields[1], fields[2], fields[3]};
  return true;
}

// The job lines of a list file. Lines end at CR LF or a lone CR as in imgbatch; a lone LF ends
// one too here (imgbatch keeps it in the line), and blank lines are passed over.
std::vector<Conversion> ReadList(std::istream& list) {
  std::vector<Conversion> jobs;
  std::string line;
  Conversion job;
  auto finish = [&] {
    if (!line.empty() && ParseJobLine(line, job)) jobs.push_back(job);
    line.clear();
  };
  for (char c; list.get(c);) {
    if (c == '\r' || c == '\n') {
      finish();
    } else {
      line += c;
    }
  }
  finish();
  return jobs;
}

bool Convert(const Conversion& job) {
  const FREE_IMAGE_FORMAT in = FormatNamed(job.inputFormat);
  const FREE_IMAGE_FORMAT out = FormatNamed(job.outputFormat);
  if (in == FIF_UNKNOWN || out == FIF_UNKNOWN) return false;
  FIBITMAP* loaded = FreeImage_Load(in, job.input.c_str(), 0);
  FIBITMAP* bitmap = FreeImage_ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  FIBITMAP* toSave = bitmap;
  if (out == FIF_JPEG) toSave = FreeImage_ConvertTo24Bits(bitmap);
  const bool saved = toSave && FreeImage_Save(out, toSave, job.output.c_str(), 0);
  if (toSave != bitmap) FreeImage_Unload(toSave);
  FreeImage_Unload(bitmap);
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Conversion> jobs;
  if (argc == 2) {
    std::ifstream list(argv[1], std::ios::binary);
    if (!list) {
      std::fprintf(stderr, "floor: cannot open %s\n", argv[1]);
      return 2;
    }
    jobs = ReadList(list);
  } else if (argc > 1 && (argc - 1) % 4 == 0) {
    for (int i = 1; i + 3 < argc; i += 4)
      jobs.push_back({argv[i], argv[i + 1], argv[i + 2], argv[i + 3]});
  } else {
    std::fprintf(stderr, "usage: floor LIST | floor IN IN_FORMAT OUT OUT_FORMAT...\n");
    return 2;
  }
  int failed = 0;
  for (const Conversion& job : jobs) {
    if (!Convert(job)) {
      std::fprintf(stderr, "floor: %s -> %s failed\n", job.input.c_str(), job.output.c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
