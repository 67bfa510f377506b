// Preparing and running one job.
#include "driver/job.h"

#include <cstring>
#include <optional>

#include "bitmap/bitmap.h"
#include "bytes/file_bytes.h"
#include "codecs/b15/b15.h"
#include "codecs/ico/ico_writer.h"
#include "codecs/png/png_writer.h"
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

Picture Decode(const Job& job) {
  Picture picture;
  switch (job.inputCode) {
    case FormatCode::kB15:
      picture.bitmap = b15::LoadB15(job.fields.inputFileName);
      return picture;
    case FormatCode::kTgf:
      picture.bitmap = tgf::LoadTGF(job.fields.inputFileName);
      return picture;
    default:
      return LoadPicture(job.inputCode, job.fields.inputFileName);
  }
}

// One PNG encoder per worker: it keeps its buffers from one job to the next.
png::PngEncoder& WorkerPngEncoder() {
  thread_local png::PngEncoder encoder;
  return encoder;
}

// The message for an icon of a picture larger than an icon holds.
std::string IcoTooLarge(const Job& job, std::int32_t width, std::int32_t height) {
  return std::string(ico::kTooLargeReason) + "; " + Quoted(job.fields.outputFileName) +
         " would be " + std::to_string(width) + " x " + std::to_string(height);
}

// The bytes of a PNG or ICO output, or the message why it is not written.
struct OwnWriterOutput {
  std::vector<std::uint8_t> bytes;
  std::string refusal;
};

OwnWriterOutput EncodeWithOwnWriter(const Job& job, const Picture& picture,
                                    const EncoderSettings& settings) {
  const ConstPixelView view = ViewOf(picture.bitmap.get());
  OwnWriterOutput output;
  if (job.outputCode == FormatCode::kPng) {
    output.bytes =
        WorkerPngEncoder().Encode(view, PngMetadataFor(picture, settings.strip), settings.pngLevel);
    return output;
  }
  ico::EncodedIco icon = ico::EncodeIco(view, [&](ConstPixelView entry) {
    return WorkerPngEncoder().Encode(entry, png::PngMetadata{}, settings.pngLevel);
  });
  if (icon.bytes.empty()) {
    output.refusal =
        icon.reason == ico::kTooLargeReason
            ? IcoTooLarge(job, view.width(), view.height())
            : "not written: " + Quoted(job.fields.outputFileName) + " as ICO: " + icon.reason;
  }
  output.bytes = std::move(icon.bytes);
  return output;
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

// What WriteOutput found against the output: the reason after "not written: 'OUT' as FORMAT"
// (": ..."), or a whole message of its own.
struct WriteFailure {
  std::string reason;
  std::string message;
};

// Writes the picture into the job's temporary file, which stays for the commit. Why it could not
// be written, or nothing; a run-time error for the own codecs.
std::optional<WriteFailure> WriteOutput(const Job& job, Picture& picture, const OutputAlpha& alpha,
                                        const LibraryMessageScope& library,
                                        const EncoderSettings& settings) {
  FIBITMAP* bitmap = picture.bitmap.get();
  const std::string& target = job.fields.outputFileName;
  // PNG and ICO are encoded here, and written through the same stream as the library's formats.
  std::optional<OwnWriterOutput> encoded;
  if (job.outputCode == FormatCode::kPng || job.outputCode == FormatCode::kIco) {
    encoded = EncodeWithOwnWriter(job, picture, settings);
    if (encoded->bytes.empty()) return WriteFailure{{}, encoded->refusal};
  }
  if (IsOwnCodec(job.outputCode)) {
    const ConstPixelView view = ViewOf(bitmap);
    platform::TemporaryFile output = platform::TemporaryFile::Create(job.temporaryPath, target);
    if (job.outputCode == FormatCode::kB15) {
      b15::SaveB15(view, output);
    } else {
      tgf::SaveTGF(view, alpha.tgfLevel, output);
    }
    output.Keep();
    return std::nullopt;
  }
  int err = 0;
  std::optional<platform::TemporaryFile> created =
      platform::TemporaryFile::TryCreate(job.temporaryPath, target, err);
  if (!created) return WriteFailure{Reason(err), {}};
  platform::TemporaryFile& output = *created;
  std::FILE* stream = output.Stream();
  if (stream == nullptr) return WriteFailure{Reason(errno), {}};
  bool saved = false;
  if (encoded) {
    saved = std::fwrite(encoded->bytes.data(), 1, encoded->bytes.size(), stream) ==
            encoded->bytes.size();
  } else {
    PrepareForSave(picture, job.outputCode, settings.strip);
    saved = SavePicture(job.outputCode, picture, stream);
  }
  if (const int closeError = output.Finish(); closeError != 0) {
    return WriteFailure{Reason(closeError), {}};
  }
  if (!saved) {
    const std::string said = library.Last();
    return WriteFailure{said.empty() ? ": the image library refused it" : ": " + said, {}};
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
  Picture picture = Decode(job);
  if (!HasPixels(picture.bitmap.get())) {
    JobResult result = Finished(Outcome::kNoPicture, job.notes);
    const std::string reason =
        picture.failure.empty() ? NoPictureReason(input, library) : ": " + picture.failure;
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " did not decode as " +
             std::string(FormatName(job.inputCode)) + reason);
    return result;
  }
  if (settings.encoder.autoOrient && picture.orientation != 1) {
    picture.bitmap = Oriented(picture.bitmap.get(), picture.orientation);
    picture.orientation = 1;
  }
  // Without metadata nothing says how to turn the picture: it is shown as stored.
  if (settings.encoder.strip) picture.orientation = 1;
  OutputAlpha alpha;
  if (std::optional<JobResult> refused = RefuseOutput(job, alpha)) {
    refused->messages.insert(refused->messages.begin(), job.notes.begin(), job.notes.end());
    return std::move(*refused);
  }
  if (alpha.alphaByte) FillAlpha(picture.bitmap.get(), *alpha.alphaByte);

  const std::optional<WriteFailure> failure =
      WriteOutput(job, picture, alpha, library, settings.encoder);
  JobResult result = Finished(failure ? Outcome::kNotWritten : Outcome::kWritten, job.notes);
  for (const std::string& warning : picture.warnings) {
    Note(result, Severity::kWarning, "warning: " + Quoted(input) + ": " + warning);
  }
  AddLibraryMessages(result, library);
  if (failure) {
    Note(result, Severity::kError,
         !failure->message.empty() ? failure->message
                                   : "not written: " + Quoted(job.fields.outputFileName) + " as " +
                                         std::string(FormatName(job.outputCode)) + failure->reason);
  }
  return result;
}

namespace {

// Whether the input would decode, judged from its header alone, and the sides it gives (0 x 0
// where not known).
bool InputWouldDecode(const Job& job, HeaderSides& sides) {
  const std::string& input = job.fields.inputFileName;
  switch (job.inputCode) {
    case FormatCode::kB15:
      return b15::CheckB15(ReadFileBytes(input));
    case FormatCode::kTgf:
      return tgf::CheckTGF(ReadFileBytes(input));
    default:
      return PictureWouldDecode(job.inputCode, input, sides);
  }
}

JobResult CheckWithoutDecoding(const Job& job) {
  const std::string& input = job.fields.inputFileName;
  const std::string& output = job.fields.outputFileName;
  HeaderSides sides;
  if (!InputWouldDecode(job, sides)) {
    JobResult result = Finished(Outcome::kNoPicture, {});
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " will not decode as " +
             std::string(FormatName(job.inputCode)));
    return result;
  }
  OutputAlpha alpha;
  if (std::optional<JobResult> refused = RefuseOutput(job, alpha)) return std::move(*refused);
  if (job.outputCode == FormatCode::kIco && sides.width > 0 &&
      !ico::FitsIco(sides.width, sides.height)) {
    JobResult result = Finished(Outcome::kNotWritten, {});
    Note(result, Severity::kError, IcoTooLarge(job, sides.width, sides.height));
    return result;
  }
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
