// Preparing and running one job.
#include "driver/job.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "bitmap/bitmap.h"
#include "bytes/file_bytes.h"
#include "capi/own_format_check.h"
#include "codecs/b15/b15.h"
#include "codecs/own_format.h"
#include "codecs/tgf/tgf.h"
#include "driver/memory_budget.h"
#include "platform/file_access.h"
#include "platform/file_search.h"
#include "platform/lookup.h"
#include "platform/paths.h"
#include "platform/temporary_file.h"

namespace imgbatch {

namespace {

std::string Quoted(const std::string& path) {
  return "'" + path + "'";
}

std::string Reason(int err) {
  return std::string(": ") + std::strerror(err);
}

JobResult Finished(Outcome outcome, std::vector<JobMessage> messages) {
  JobResult result;
  result.outcome = outcome;
  result.messages = std::move(messages);
  return result;
}

void Note(JobResult& result, Severity severity, std::string text) {
  result.messages.push_back({severity, std::move(text)});
}

void AddLibraryMessages(JobResult& result, const LibraryMessageScope& library) {
  for (const std::string& text : library.texts()) Note(result, Severity::kDetail, text);
}

// The input's bytes for the own codecs, through the open file.
ByteBuffer InputBytes(const Job& job, JobFiles& files) {
  return ReadFileBytes(job.fields.inputFileName, files.inputError,
                       files.input ? &*files.input : nullptr);
}

// The input's stream for the library; null when the input could not be opened.
std::FILE* InputStream(JobFiles& files) {
  return files.input ? files.input->Stream() : nullptr;
}

Bitmap Decode(const Job& job, JobFiles& files) {
  switch (job.inputCode) {
    case FormatCode::kB15:
      return b15::LoadB15(InputBytes(job, files));
    case FormatCode::kTgf:
      return tgf::LoadTGF(InputBytes(job, files));
    default:
      return LoadBitmap32(job.inputCode, InputStream(files));
  }
}

// The size of the input file behind the stream.
std::uint64_t FileBytes(std::FILE* stream) {
  std::uint64_t bytes = 0;
  if (std::fseek(stream, 0, SEEK_END) == 0) {
    const long end = std::ftell(stream);
    bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  }
  std::rewind(stream);
  return bytes;
}

// The sides in an own format's header, when they are sound and the file is long enough for
// them: B15 holds a word a pixel, TGF at least one 2-byte run for every 255 pixels of a row
// (both readers see one 0 past the end). Else the decode refuses the file before it allocates,
// and says what is wrong with it.
std::optional<PictureHeader> OwnHeader(FormatCode code, std::FILE* stream,
                                       std::uint64_t fileBytes) {
  std::uint8_t bytes[4];
  if (std::fread(bytes, 1, sizeof bytes, stream) != sizeof bytes) return std::nullopt;
  std::rewind(stream);
  PictureHeader header;
  header.width = own_format::LoadLittle16(bytes + own_format::kWidthOffset);
  header.height = own_format::LoadLittle16(bytes + own_format::kHeightOffset);
  if (header.width > own_format::kLargestSide || header.height > own_format::kLargestSide) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint64_t>(header.width);
  const auto height = static_cast<std::uint64_t>(header.height);
  const std::uint64_t shortest =
      code == FormatCode::kB15 ? 8 + 2 * width * height : 4 + 2 * height * ((width + 254) / 255);
  if (fileBytes + 1 < shortest) return std::nullopt;
  return header;
}

// The job's estimated peak from its input's header, before anything of the picture's size is
// allocated; 0 when the header tells nothing. Run-time error 7 when the job alone needs more
// than the budget.
std::uint64_t MemoryNeed(const Job& job, const JobSettings& settings, JobFiles& files) {
  std::FILE* stream = InputStream(files);
  if (stream == nullptr) return 0;
  const std::uint64_t fileBytes = FileBytes(stream);
  const std::optional<PictureHeader> header = IsOwnCodec(job.inputCode)
                                                  ? OwnHeader(job.inputCode, stream, fileBytes)
                                                  : ReadLibraryHeader(job.inputCode, stream);
  if (!header) return 0;
  const std::uint64_t need = JobPeakBytes(job.inputCode, job.outputCode, *header, fileBytes);
  if (settings.memoryBudget != 0 && need > settings.memoryBudget) {
    throw OverBudgetError(job.fields.inputFileName, *header, need, settings.memoryBudget);
  }
  return need;
}

// What T does to this job's output, and whether the output has a writer at all: the checks a
// job passes once its input has decoded (or, in a dry run, would decode). Nothing when the job
// may go on to write; a result that ends it otherwise. Run-time error 6 for a T above 255.
std::optional<JobResult> RefuseOutput(const Job& job, OutputAlpha& alpha) {
  alpha = AlphaForOutput(job.transparency, job.outputCode);
  if (job.outputCode != FormatCode::kUnknown) return std::nullopt;
  JobResult result = Finished(Outcome::kNotWritten, {});
  Note(result, Severity::kError,
       "not written: " + Quoted(job.fields.outputFileName) + ": the format UNKNOWN has no writer");
  return result;
}

// Writes the picture into the job's temporary file, which stays for the commit. The reason it
// could not be written (": ..."), or nothing; a run-time error for the own codecs.
std::optional<std::string> WriteOutput(const Job& job, JobFiles& files, FIBITMAP* bitmap,
                                       const OutputAlpha& alpha, const EncoderSettings& encoder,
                                       const LibraryMessageScope& library) {
  const std::string& target = job.fields.outputFileName;
  const int createError = files.outputError != 0 ? files.outputError : files.output ? 0 : EBADF;
  if (IsOwnCodec(job.outputCode)) {
    const ConstPixelView picture = ViewOf(bitmap);
    if (createError != 0) throw platform::FileWriteError(createError, target);
    platform::TemporaryFile output = std::move(*files.output);
    if (job.outputCode == FormatCode::kB15) {
      b15::SaveB15(picture, output);
    } else {
      tgf::SaveTGF(picture, alpha.tgfLevel, output);
    }
    output.Keep();
    return std::nullopt;
  }
  if (createError != 0) return Reason(createError);
  platform::TemporaryFile output = std::move(*files.output);
  std::FILE* stream = output.Stream();
  if (stream == nullptr) return Reason(errno);
  const LibrarySaveSettings librarySettings{encoder.jpegQuality, encoder.jpegSubsampling,
                                            encoder.jpegProgressive, encoder.tiffCompression};
  const bool saved =
      SaveBitmap(job.outputCode, bitmap, stream, LibrarySaveFlags(job.outputCode, librarySettings));
  if (const int closeError = output.Finish(); closeError != 0) return Reason(closeError);
  if (!saved) {
    const std::string said = library.Last();
    return said.empty() ? ": the image library refused it" : ": " + said;
  }
  output.Keep();
  return std::nullopt;
}

// The reason a library input gave no picture: the system's, when the file cannot be read at
// all, else the last thing the library said.
std::string NoPictureReason(const JobFiles& files, const LibraryMessageScope& library) {
  if (!files.inputNote.empty()) return files.inputNote;
  if (files.inputError != 0) return Reason(files.inputError);
  const std::string said = library.Last();
  return said.empty() ? std::string() : ": " + said;
}

JobResult CheckWithoutDecoding(const Job& job, const JobSettings& settings, JobFiles& files);

}  // namespace

JobResult RuntimeErrorResult(const Job& job, const RuntimeError& error) {
  JobResult result = Finished(Outcome::kRuntimeError, job.notes);
  result.error = error;
  return result;
}

Job PrepareJob(std::string_view line, std::int64_t lineNumber) {
  Job job;
  job.line = lineNumber;
  job.fields = SplitJobLine(line);
  try {
    job.transparency = ParseTransparencyValue(job.fields.transparent);
  } catch (const RuntimeError& error) {
    // A line that is not five fields says so rather than "'' is not a number".
    const std::string problem = LineShapeProblem(line, lineNumber);
    if (error.number() != ErrorNumber::kTypeMismatch || problem.empty()) throw;
    throw RuntimeError(ErrorNumber::kTypeMismatch, problem);
  }
  job.inputCode = GetFormatCode(job.fields.inputFileNameFormat);
  job.outputCode = GetFormatCode(job.fields.outputFileNameFormat);
  for (const std::string& finding : FormatNameFindings(job.fields)) {
    job.notes.push_back({Severity::kWarning, "warning: " + finding});
  }
  job.temporaryPath = platform::TemporaryFile::NameBeside(job.fields.outputFileName);
  return job;
}

JobResult ExecuteJob(const Job& job, const JobSettings& settings) {
  JobFiles files = OpenJobFiles(job, settings);
  return ExecuteJob(job, settings, files, [](std::uint64_t) {});
}

JobFiles OpenJobFiles(const Job& job, const JobSettings& settings) {
  JobFiles files;
  const std::string& input = job.fields.inputFileName;
  files.inputFound = platform::FileExists(input);
  if (!files.inputFound) {
    files.inputNote = platform::NotFoundExplanation(input);
    return files;
  }
  files.input = platform::InputFile::Open(input, files.inputError);
  // The search takes a wildcard; the library opens the name as it is written.
  if (platform::HasWildcard(input) && files.inputError == ENOENT) {
    files.inputNote =
        platform::WildcardMatches(input, 2) > 1
            ? ": " + Quoted(input) + " names several files; the library reads one"
            : ": " + Quoted(input) + " is a pattern; the library reads a file by its name";
  }
  if (settings.dryRun) {
    files.folderError = platform::CreateAccessError(platform::FolderOf(job.fields.outputFileName));
  } else {
    files.output = platform::TemporaryFile::TryCreate(job.temporaryPath, job.fields.outputFileName,
                                                      files.outputError);
  }
  return files;
}

JobResult ExecuteJob(const Job& job, const JobSettings& settings, JobFiles& files,
                     const MemoryAdmission& admit) {
  const std::string& input = job.fields.inputFileName;
  if (!files.inputFound) {
    JobResult result = Finished(Outcome::kSkipped, job.notes);
    Note(result, Severity::kWarning,
         "skipped: input " + Quoted(input) + " not found" + files.inputNote);
    return result;
  }
  if (settings.dryRun) {
    MemoryNeed(job, settings, files);
    JobResult checked = CheckWithoutDecoding(job, settings, files);
    checked.messages.insert(checked.messages.begin(), job.notes.begin(), job.notes.end());
    return checked;
  }

  LibraryMessageScope library;
  if (const std::uint64_t need = MemoryNeed(job, settings, files); need != 0) admit(need);
  const Bitmap bitmap = Decode(job, files);
  if (!HasPixels(bitmap.get())) {
    for (const std::string& said : library.texts()) {
      if (SaysOutOfMemory(said))
        throw RuntimeError(ErrorNumber::kOutOfMemory, Quoted(input) + ": " + said);
    }
    JobResult result = Finished(Outcome::kNoPicture, job.notes);
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " did not decode as " +
             std::string(FormatName(job.inputCode)) + NoPictureReason(files, library));
    return result;
  }
  OutputAlpha alpha;
  if (std::optional<JobResult> refused = RefuseOutput(job, alpha)) {
    refused->messages.insert(refused->messages.begin(), job.notes.begin(), job.notes.end());
    return std::move(*refused);
  }
  if (alpha.alphaByte) FillAlpha(bitmap.get(), *alpha.alphaByte);

  const std::optional<std::string> failure =
      WriteOutput(job, files, bitmap.get(), alpha, settings.encoder, library);
  JobResult result = Finished(failure ? Outcome::kNotWritten : Outcome::kWritten, job.notes);
  AddLibraryMessages(result, library);
  if (failure) {
    if (SaysOutOfMemory(*failure)) {
      throw RuntimeError(ErrorNumber::kOutOfMemory, Quoted(job.fields.outputFileName) + *failure);
    }
    Note(result, Severity::kError,
         "not written: " + Quoted(job.fields.outputFileName) + " as " +
             std::string(FormatName(job.outputCode)) + *failure);
  }
  return result;
}

namespace {

// Whether the input would decode, judged from its header alone.
bool InputWouldDecode(const Job& job, JobFiles& files) {
  switch (job.inputCode) {
    case FormatCode::kB15:
      return capi::B15HoldsPicture(InputBytes(job, files).bytes());
    case FormatCode::kTgf:
      return capi::TgfHoldsPicture(InputBytes(job, files).bytes());
    default:
      return LibraryWouldDecode(job.inputCode, InputStream(files));
  }
}

JobResult CheckWithoutDecoding(const Job& job, const JobSettings& settings, JobFiles& files) {
  const std::string& input = job.fields.inputFileName;
  const std::string& output = job.fields.outputFileName;
  if (!InputWouldDecode(job, files)) {
    JobResult result = Finished(Outcome::kNoPicture, {});
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " will not decode as " +
             std::string(FormatName(job.inputCode)));
    return result;
  }
  OutputAlpha alpha;
  if (std::optional<JobResult> refused = RefuseOutput(job, alpha)) return std::move(*refused);
  JobResult result = Finished(Outcome::kChecked, {});
  const std::string folder = platform::FolderOf(output);
  const int err = files.folderError;
  // With --make-folders a missing folder is made when the job runs.
  if (err != 0 && !(settings.makeFolders && err == ENOENT)) {
    if (IsOwnCodec(job.outputCode)) throw platform::FileWriteError(err, output);
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError,
         "not written: " + Quoted(output) + ": folder '" + folder + "'" + Reason(err));
  }
  return result;
}

}  // namespace

}  // namespace imgbatch
