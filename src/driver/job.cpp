// Preparing and running one job.
#include "driver/job.h"

#include <cstring>
#include <optional>

#include "bitmap/bitmap.h"
#include "bytes/file_bytes.h"
#include "codecs/b15/b15.h"
#include "codecs/tgf/tgf.h"
#include "platform/file_access.h"
#include "platform/file_search.h"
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
std::optional<std::string> WriteOutput(const Job& job, FIBITMAP* bitmap, const OutputAlpha& alpha,
                                       const LibraryMessageScope& library) {
  const std::string& target = job.fields.outputFileName;
  if (IsOwnCodec(job.outputCode)) {
    const ByteBuffer bytes =
        job.outputCode == FormatCode::kB15
            ? b15::EncodeB15(bitmap)
            : tgf::EncodeTGF(bitmap, alpha.tgfLevel ? *alpha.tgfLevel : tgf::kLevelFromAlpha);
    platform::TemporaryFile output = platform::TemporaryFile::Create(job.temporaryPath, target);
    output.Write(bytes.bytes());
    output.Keep();
    return std::nullopt;
  }
  int err = 0;
  std::optional<platform::TemporaryFile> created =
      platform::TemporaryFile::TryCreate(job.temporaryPath, target, err);
  if (!created) return Reason(err);
  platform::TemporaryFile& output = *created;
  std::FILE* stream = output.Stream();
  if (stream == nullptr) return Reason(errno);
  const bool saved = SaveBitmap(job.outputCode, bitmap, stream, 0);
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
std::string NoPictureReason(const std::string& input, const LibraryMessageScope& library) {
  if (const int err = platform::ReadAccessError(input); err != 0) return Reason(err);
  const std::string said = library.Last();
  return said.empty() ? std::string() : ": " + said;
}

JobResult CheckWithoutDecoding(const Job& job);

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
  job.temporaryPath = platform::TemporaryFile::NameBeside(job.fields.outputFileName);
  return job;
}

JobResult ExecuteJob(const Job& job, const JobSettings& settings) {
  const std::string& input = job.fields.inputFileName;
  if (!platform::FileExists(input)) {
    JobResult result = Finished(Outcome::kSkipped, job.notes);
    Note(result, Severity::kWarning, "skipped: input " + Quoted(input) + " not found");
    return result;
  }
  if (settings.dryRun) {
    JobResult checked = CheckWithoutDecoding(job);
    checked.messages.insert(checked.messages.begin(), job.notes.begin(), job.notes.end());
    return checked;
  }

  LibraryMessageScope library;
  const Bitmap bitmap = Decode(job);
  if (!HasPixels(bitmap.get())) {
    JobResult result = Finished(Outcome::kNoPicture, job.notes);
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " did not decode as " +
             std::string(FormatName(job.inputCode)) + NoPictureReason(input, library));
    return result;
  }
  OutputAlpha alpha;
  if (std::optional<JobResult> refused = RefuseOutput(job, alpha)) {
    refused->messages.insert(refused->messages.begin(), job.notes.begin(), job.notes.end());
    return std::move(*refused);
  }
  if (alpha.alphaByte) FillAlpha(bitmap.get(), *alpha.alphaByte);

  const std::optional<std::string> failure = WriteOutput(job, bitmap.get(), alpha, library);
  JobResult result = Finished(failure ? Outcome::kNotWritten : Outcome::kWritten, job.notes);
  AddLibraryMessages(result, library);
  if (failure) {
    Note(result, Severity::kError,
         "not written: " + Quoted(job.fields.outputFileName) + " as " +
             std::string(FormatName(job.outputCode)) + *failure);
  }
  return result;
}

namespace {

// Whether the input would decode, judged from its header alone.
bool InputWouldDecode(const Job& job) {
  const std::string& input = job.fields.inputFileName;
  switch (job.inputCode) {
    case FormatCode::kB15:
      return b15::CheckB15(ReadFileBytes(input));
    case FormatCode::kTgf:
      return tgf::CheckTGF(ReadFileBytes(input));
    default:
      return LibraryWouldDecode(job.inputCode, input);
  }
}

JobResult CheckWithoutDecoding(const Job& job) {
  const std::string& input = job.fields.inputFileName;
  const std::string& output = job.fields.outputFileName;
  if (!InputWouldDecode(job)) {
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
  if (const int err = platform::CreateAccessError(folder); err != 0) {
    if (IsOwnCodec(job.outputCode)) throw platform::FileWriteError(err, output);
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError,
         "not written: " + Quoted(output) + ": folder '" + folder + "'" + Reason(err));
  }
  return result;
}

}  // namespace

}  // namespace imgbatch
