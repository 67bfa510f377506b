// Preparing and running one job.
#include "driver/job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bitmap/bitmap.h"
#include "bytes/file_bytes.h"
#include "codecs/b15/b15.h"
#include "codecs/tgf/tgf.h"
#include "driver/transparency.h"
#include "errors/runtime_error.h"
#include "platform/atomic_file.h"
#include "platform/file_search.h"

namespace imgbatch {

namespace {

std::vector<JobMessage>* g_librarySink = nullptr;

void DLL_CALLCONV OnLibraryMessage(FREE_IMAGE_FORMAT /*format*/, const char* message) {
  if (g_librarySink && message) g_librarySink->push_back({Severity::kDetail, message});
}

// Collects the library's messages for the duration of one job.
class LibraryMessageScope {
 public:
  explicit LibraryMessageScope(std::vector<JobMessage>* sink) { CollectLibraryMessages(sink); }
  ~LibraryMessageScope() { CollectLibraryMessages(nullptr); }
  LibraryMessageScope(const LibraryMessageScope&) = delete;
  LibraryMessageScope& operator=(const LibraryMessageScope&) = delete;
};

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

// The last thing the library said, as ": reason", or nothing.
std::string LibraryReason(const std::vector<JobMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->severity == Severity::kDetail && !it->text.empty()) return ": " + it->text;
  }
  return {};
}

Bitmap Decode(const Job& job) {
  switch (job.inputCode) {
    case FormatCode::kB15:
      return b15::LoadB15(job.fields.inputFileName);
    case FormatCode::kTgf:
      return tgf::LoadTGF(job.fields.inputFileName);
    default:
      return LoadBitmap32(job.inputCode, job.fields.inputFileName);
  }
}

// Removes the temporary output unless the job got as far as a complete file.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const std::string& path) : path_(path) {}
  ~TemporaryOutput() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Saves through the library into the job's temporary file. Empty text on success, else why not.
std::string SaveWithLibrary(const Job& job, FIBITMAP* bitmap, std::vector<JobMessage>& library) {
  const int fd = ::open(job.temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(": ") + std::strerror(errno);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return std::string(": ") + std::strerror(err);
  }
  errno = 0;
  const bool saved = SaveBitmapToFile(job.outputCode, bitmap, file);
  const bool writeFailed = std::ferror(file) != 0;
  const int writeErrno = errno;
  const bool closeFailed = std::fclose(file) != 0;
  const int closeErrno = errno;
  if (writeFailed) return std::string(": ") + std::strerror(writeErrno ? writeErrno : EIO);
  if (closeFailed) return std::string(": ") + std::strerror(closeErrno);
  if (!saved) {
    const std::string reason = LibraryReason(library);
    return reason.empty() ? ": the image library refused it" : reason;
  }
  return {};
}

void Note(JobResult& result, Severity severity, std::string text) {
  result.messages.push_back({severity, std::move(text)});
}

JobResult CheckWithoutDecoding(const Job& job);

}  // namespace

void CollectLibraryMessages(std::vector<JobMessage>* sink) {
  g_librarySink = sink;
}

void InstallLibraryMessageHandler() {
  FreeImage_SetOutputMessage(OnLibraryMessage);
}

Job PrepareJob(std::string_view line, std::int64_t lineNumber) {
  Job job;
  job.line = lineNumber;
  job.fields = SplitJobLine(line);
  job.transparency = ParseTransparencyValue(job.fields.transparent);
  job.inputCode = GetFormatCode(job.fields.inputFileNameFormat);
  job.outputCode = GetFormatCode(job.fields.outputFileNameFormat);
  for (const std::string* name :
       {&job.fields.inputFileNameFormat, &job.fields.outputFileNameFormat}) {
    if (!IsKnownFormatName(*name)) {
      job.notes.push_back(
          {Severity::kWarning, "warning: format name '" + *name + "' is not known; taken as BMP"});
    }
  }
  job.temporaryPath = platform::TemporaryPathBeside(job.fields.outputFileName);
  return job;
}

JobResult ExecuteJob(const Job& job, bool dryRun) {
  JobResult result;
  result.messages = job.notes;
  const std::string& input = job.fields.inputFileName;
  const std::string& output = job.fields.outputFileName;
  if (!platform::FileExists(input)) {
    result.outcome = Outcome::kSkipped;
    Note(result, Severity::kWarning, "skipped: input " + Quoted(input) + " not found");
    return result;
  }
  if (dryRun) {
    JobResult checked = CheckWithoutDecoding(job);
    result.outcome = checked.outcome;
    result.messages.insert(result.messages.end(), checked.messages.begin(), checked.messages.end());
    return result;
  }

  std::vector<JobMessage> library;
  LibraryMessageScope scope(&library);
  auto flushLibrary = [&] {
    result.messages.insert(result.messages.end(), library.begin(), library.end());
  };

  Bitmap bitmap = Decode(job);
  if (!HasPixels(bitmap.get())) {
    // The library only says it could not open the file; the system says why.
    std::string reason = LibraryReason(library);
    if (::access(input.c_str(), R_OK) != 0) reason = std::string(": ") + std::strerror(errno);
    result.outcome = Outcome::kNoPicture;
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " did not decode as " +
             std::string(FormatName(job.inputCode)) + reason);
    return result;
  }
  const std::int32_t t = job.transparency;
  if (t > kLargestTransparencyValue) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "Transparent value " + std::to_string(t) + " is above 255");
  }
  const bool ownCodec = IsOwnCodec(job.outputCode);
  if (t >= 0 && !ownCodec) FillAlpha(bitmap.get(), static_cast<std::uint8_t>(t));
  if (job.outputCode == FormatCode::kUnknown) {
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError,
         "not written: " + Quoted(output) + ": the format UNKNOWN has no writer");
    return result;
  }

  if (ownCodec) {
    const ByteBuffer bytes =
        job.outputCode == FormatCode::kB15
            ? b15::EncodeB15(bitmap.get())
            : tgf::EncodeTGF(bitmap.get(), t < 0 ? tgf::kLevelFromAlpha : t / 8);
    platform::WriteNewFile(job.temporaryPath, bytes.bytes(), output);
  } else {
    TemporaryOutput temporary(job.temporaryPath);
    const std::string failure = SaveWithLibrary(job, bitmap.get(), library);
    if (!failure.empty()) {
      result.outcome = Outcome::kNotWritten;
      flushLibrary();
      Note(result, Severity::kError,
           "not written: " + Quoted(output) + " as " + std::string(FormatName(job.outputCode)) +
               failure);
      return result;
    }
    temporary.Keep();
  }
  flushLibrary();
  result.outcome = Outcome::kWritten;
  return result;
}

namespace {

JobResult CheckWithoutDecoding(const Job& job) {
  JobResult result;
  result.outcome = Outcome::kChecked;
  const std::string& input = job.fields.inputFileName;
  const std::string& output = job.fields.outputFileName;
  const std::string inName(FormatName(job.inputCode));
  bool decodes = true;
  if (job.inputCode == FormatCode::kB15 || job.inputCode == FormatCode::kTgf) {
    // Our own formats carry no signature; their header and length are checked by the readers.
    const ByteBuffer bytes = ReadFileBytes(input);
    decodes = job.inputCode == FormatCode::kB15 ? b15::CheckB15(bytes) : tgf::CheckTGF(bytes);
  } else if (job.inputCode == FormatCode::kUnknown) {
    decodes = false;
  } else {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(job.inputCode);
    if (FreeImage_FIFSupportsNoPixels(format)) {
      Bitmap header(FreeImage_Load(format, input.c_str(), FIF_LOAD_NOPIXELS));
      decodes = HasPixels(header.get());
    } else {
      decodes = FreeImage_GetFileType(input.c_str(), 0) == format;
    }
  }
  if (!decodes) {
    result.outcome = Outcome::kNoPicture;
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " will not decode as " + inName);
    return result;
  }
  if (job.transparency > kLargestTransparencyValue) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "Transparent value " + std::to_string(job.transparency) + " is above 255");
  }
  if (job.outputCode == FormatCode::kUnknown) {
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError,
         "not written: " + Quoted(output) + ": the format UNKNOWN has no writer");
    return result;
  }
  const std::string folder = platform::FolderOf(output);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    if (IsOwnCodec(job.outputCode)) throw platform::FileWriteError(err, output);
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError,
         "not written: " + Quoted(output) + ": folder '" + folder + "': " + std::strerror(err));
  }
  return result;
}

}  // namespace

}  // namespace imgbatch
