// Preparing and running one job.
#include "driver/job.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "bitmap/bitmap.h"
#include "bytes/file_bytes.h"
#include "capi/own_format_check.h"
#include "codecs/b15/b15.h"
#include "codecs/bmp/bmp_writer.h"
#include "codecs/gif/gif_extent.h"
#include "codecs/ico/ico_writer.h"
#include "codecs/own_format.h"
#include "codecs/png/png_writer.h"
#include "codecs/tgf/tgf.h"
#include "driver/memory_budget.h"
#include "driver/message_text.h"
#include "platform/file_access.h"
#include "platform/file_search.h"
#include "platform/lookup.h"
#include "platform/mapped_file.h"
#include "platform/paths.h"
#include "platform/temporary_file.h"

namespace imgbatch {

namespace {

std::string Quoted(const std::string& path) {
  return QuotedPath(path);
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

// The alpha that the job will write into every pixel, if it will; nothing for a value above
// the alpha byte, which the job refuses after the decode.
std::optional<std::uint8_t> AlphaToWrite(const Job& job) {
  if (job.transparency.value() > kLargestTransparencyValue) return std::nullopt;
  return AlphaForOutput(job.transparency, job.outputCode).alphaByte;
}

Picture Decode(const Job& job, JobFiles& files) {
  Picture picture;
  switch (job.inputCode) {
    case FormatCode::kB15:
      picture.bitmap = b15::LoadB15(InputBytes(job, files));
      return picture;
    case FormatCode::kTgf:
      picture.bitmap = tgf::LoadTGF(InputBytes(job, files));
      return picture;
    default:
      if (!files.input) return picture;
      return LoadPicture(job.inputCode, *files.input, AlphaToWrite(job));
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

// A PNG output in the encoder's pieces, an ICO output's bytes, or the message why the output is
// not written.
struct OwnWriterOutput {
  png::PngFile png;
  std::vector<std::uint8_t> icon;
  std::string refusal;

  bool Empty() const { return png.pieces.empty() && icon.empty(); }
  std::vector<std::span<const std::uint8_t>> Pieces() const {
    if (!png.pieces.empty()) return png.pieces;
    return {std::span<const std::uint8_t>(icon)};
  }
};

OwnWriterOutput EncodeWithOwnWriter(const Job& job, const Picture& picture,
                                    const EncoderSettings& settings) {
  const ConstPixelView view = ViewOf(picture.bitmap.get());
  OwnWriterOutput output;
  if (job.outputCode == FormatCode::kPng) {
    output.png = WorkerPngEncoder().EncodeInPieces(view, PngMetadataFor(picture, settings.strip),
                                                   settings.pngLevel);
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
  output.icon = std::move(icon.bytes);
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
std::optional<WriteFailure> WriteOutput(const Job& job, JobFiles& files, Picture& picture,
                                        const OutputAlpha& alpha,
                                        const LibraryMessageScope& library,
                                        const EncoderSettings& settings) {
  FIBITMAP* bitmap = picture.bitmap.get();
  const std::string& target = job.fields.outputFileName;
  const int createError = files.outputError != 0 ? files.outputError : files.output ? 0 : EBADF;
  if (platform::HoldsNul(target)) {
    // The system would see the path cut at the NUL and write another file.
    if (IsOwnCodec(job.outputCode)) throw platform::FileWriteError(platform::kNulReason, target);
    return WriteFailure{std::string(": ") + platform::kNulReason, {}};
  }
  // PNG and ICO are encoded here, and written through the same stream as the library's formats.
  std::optional<OwnWriterOutput> encoded;
  if (job.outputCode == FormatCode::kPng || job.outputCode == FormatCode::kIco) {
    encoded = EncodeWithOwnWriter(job, picture, settings);
    if (encoded->Empty()) return WriteFailure{{}, encoded->refusal};
  }
  if (IsOwnCodec(job.outputCode)) {
    const ConstPixelView view = ViewOf(bitmap);
    if (createError != 0) throw platform::FileWriteError(createError, target);
    platform::TemporaryFile output = std::move(*files.output);
    if (job.outputCode == FormatCode::kB15) {
      b15::SaveB15(view, output);
    } else {
      tgf::SaveTGF(view, alpha.tgfLevel, output);
    }
    output.Keep();
    return std::nullopt;
  }
  if (job.outputCode == FormatCode::kBmp && !bmp::WrittenBmpBytes(Width(bitmap), Height(bitmap))) {
    return WriteFailure{": a BMP file holds at most 4 GiB", {}};
  }
  if (createError != 0) return WriteFailure{Reason(createError), {}};
  platform::TemporaryFile output = std::move(*files.output);
  std::FILE* stream = output.Stream();
  if (stream == nullptr) return WriteFailure{Reason(errno), {}};
  bool saved = false;
  if (encoded) {
    saved = true;
    for (const std::span<const std::uint8_t> piece : encoded->Pieces()) {
      saved = saved && std::fwrite(piece.data(), 1, piece.size(), stream) == piece.size();
    }
  } else if (job.outputCode == FormatCode::kBmp) {
    const PixelsPerMetre resolution = ResolutionToWrite(picture);
    saved = bmp::WriteBmp(ViewOf(bitmap), {resolution.x, resolution.y}, stream);
  } else {
    PrepareForSave(picture, job.outputCode, settings.strip);
    const LibrarySaveSettings librarySettings{settings.jpegQuality, settings.jpegSubsampling,
                                              settings.jpegProgressive, settings.tiffCompression};
    saved = SavePicture(job.outputCode, picture, stream,
                        LibrarySaveFlags(job.outputCode, librarySettings));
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
std::string NoPictureReason(const JobFiles& files, const LibraryMessageScope& library) {
  if (!files.inputNote.empty()) return files.inputNote;
  if (files.inputError != 0) return Reason(files.inputError);
  const std::string said = library.Last();
  return said.empty() ? std::string() : ": " + said;
}

JobResult CheckWithoutDecoding(const Job& job, const JobSettings& settings, JobFiles& files);

// Whether a text the library gave while decoding is about the picture. Sound files come with notes
// too: libtiff's on tags and fields it does not know, libpng's on ancillary chunks ("iCCP: known
// incorrect sRGB profile": a chunk name that begins with a lower-case letter, then a colon).
bool IsAboutThePicture(const std::string& text) {
  if (text.empty()) return false;
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("unknown tag") != std::string::npos ||
      lower.find("unknown field") != std::string::npos) {
    return false;
  }
  const bool ancillaryChunk =
      text.size() > 4 && text[4] == ':' && std::islower(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + 4,
                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  return !ancillaryChunk;
}

// What says that the picture of a library input is only a part of it: what the library said while
// it decoded (the first `said` texts), and for a GIF its first frame's data against its size.
std::vector<std::string> PartialDecodeNotes(const Job& job, JobFiles& files,
                                            const LibraryMessageScope& library, std::size_t said) {
  std::vector<std::string> notes;
  if (IsOwnCodec(job.inputCode)) return notes;
  for (std::size_t i = 0; i < said && i < library.texts().size(); ++i) {
    const std::string& text = library.texts()[i];
    if (IsAboutThePicture(text) && (notes.empty() || notes.back() != text)) notes.push_back(text);
  }
  if (job.inputCode == FormatCode::kGif) {
    if (std::optional<std::string> shortfall =
            gif::FirstFrameShortfall(InputBytes(job, files).bytes())) {
      notes.push_back(std::move(*shortfall));
    }
  }
  return notes;
}

}  // namespace

bool JobNeedsImageLibrary(const Job& job) {
  switch (job.inputCode) {
    case FormatCode::kBmp:
    case FormatCode::kPng:
    case FormatCode::kB15:
    case FormatCode::kTgf:
      break;
    default:
      return true;
  }
  switch (job.outputCode) {
    case FormatCode::kBmp:
    case FormatCode::kPng:
    case FormatCode::kIco:
    case FormatCode::kB15:
    case FormatCode::kTgf:
      return false;
    default:
      return true;
  }
}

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
  job.temporaryPath = platform::TemporaryFile::NameFor(job.fields.outputFileName);
  return job;
}

void ShareWorkerThreads(
    std::size_t threads,
    std::function<void(std::size_t pieces, std::size_t most, const PieceWork& work)> run) {
  WorkerPngEncoder().SetHelpers(png::PngHelpers{threads, std::move(run)});
}

JobResult ExecuteJob(const Job& job, const JobSettings& settings) {
  JobFiles files = OpenJobFiles(job, settings);
  return ExecuteJob(job, settings, files, [](std::uint64_t) {});
}

JobFiles OpenJobFiles(const Job& job, const JobSettings& settings) {
  JobFiles files;
  const std::string& input = job.fields.inputFileName;
  const bool holdsNul = platform::HoldsNul(input);
  files.inputFound = !holdsNul && platform::FileExists(input);
  if (!files.inputFound) {
    files.inputNote = holdsNul ? std::string(" (") + platform::kNulReason + ")"
                               : platform::NotFoundExplanation(input);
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
  const std::string& output = job.fields.outputFileName;
  if (settings.dryRun) {
    // The folder that gets the temporary file: that of the file at the end of the output's
    // links; a device or a FIFO is written into, wherever it is.
    const platform::OutputTarget target = platform::ResolveOutput(output);
    files.outputFolder = platform::FolderOf(target.path);
    files.folderError = target.kind == platform::OutputTarget::Kind::kStream
                            ? 0
                            : platform::CreateAccessError(files.outputFolder);
    files.outputRefusal = platform::OutputRefusal(output).value_or(std::string());
  } else {
    files.output = platform::TemporaryFile::TryCreate(job.temporaryPath, output, files.outputError);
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

  if (const std::uint64_t need = MemoryNeed(job, settings, files); need != 0) admit(need);
  LibraryMessageScope library;
  static_cast<void>(platform::TakeMappedReadCut());  // a mark a read after the last decode left
  // The pages of a mapped input past a cut read as zeros: the picture is not the file's. A
  // bitmap over the mapped rows reads them until the output is written.
  const auto failIfCut = [&] {
    if (platform::TakeMappedReadCut()) {
      throw RuntimeError(ErrorNumber::kPathFileAccess,
                         Quoted(input) + ": the file was cut shorter while it was read");
    }
  };
  Picture picture = Decode(job, files);
  failIfCut();
  const std::size_t saidWhileDecoding = library.texts().size();
  if (!HasPixels(picture.bitmap.get())) {
    for (const std::string& said : library.texts()) {
      if (SaysOutOfMemory(said)) {
        throw RuntimeError(ErrorNumber::kOutOfMemory, Quoted(input) + ": " + said);
      }
    }
    JobResult result = Finished(Outcome::kNoPicture, job.notes);
    const std::string reason =
        picture.failure.empty() ? NoPictureReason(files, library) : ": " + picture.failure;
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
  if (alpha.alphaByte) {
    // A decoder may have given every pixel the alpha as it decoded them.
    if (picture.alphaGiven == alpha.alphaByte) {
      MarkTransparent(picture.bitmap.get());
    } else {
      FillAlpha(picture.bitmap, *alpha.alphaByte);
    }
  }

  const std::optional<WriteFailure> failure =
      WriteOutput(job, files, picture, alpha, library, settings.encoder);
  failIfCut();
  JobResult result = Finished(failure ? Outcome::kNotWritten : Outcome::kWritten, job.notes);
  std::vector<std::string> partial = std::move(picture.warnings);
  for (std::string& note : PartialDecodeNotes(job, files, library, saidWhileDecoding)) {
    partial.push_back(std::move(note));
  }
  for (const std::string& note : partial) {
    Note(result, Severity::kWarning, "warning: " + Quoted(input) + " decoded in part: " + note);
  }
  AddLibraryMessages(result, library);
  if (failure) {
    if (SaysOutOfMemory(failure->reason)) {
      throw RuntimeError(ErrorNumber::kOutOfMemory,
                         Quoted(job.fields.outputFileName) + failure->reason);
    }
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
bool InputWouldDecode(const Job& job, JobFiles& files, HeaderSides& sides) {
  switch (job.inputCode) {
    case FormatCode::kB15:
      return capi::B15HoldsPicture(InputBytes(job, files).bytes());
    case FormatCode::kTgf:
      return capi::TgfHoldsPicture(InputBytes(job, files).bytes());
    default:
      return files.input && PictureWouldDecode(job.inputCode, *files.input, sides);
  }
}

JobResult CheckWithoutDecoding(const Job& job, const JobSettings& settings, JobFiles& files) {
  const std::string& input = job.fields.inputFileName;
  const std::string& output = job.fields.outputFileName;
  HeaderSides sides;
  if (!InputWouldDecode(job, files, sides)) {
    // The reason the real run would give when the file cannot be read at all.
    const int err = files.inputError;
    JobResult result = Finished(Outcome::kNoPicture, {});
    Note(result, Severity::kError,
         "no picture: " + Quoted(input) + " will not decode as " +
             std::string(FormatName(job.inputCode)) + (err != 0 ? Reason(err) : std::string()));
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
  // The folder that gets the temporary file: that of the file at the end of the output's links;
  // a device or a FIFO is written into, wherever it is.
  const std::string& folder = files.outputFolder;
  const int err = files.folderError;
  // With --make-folders a missing folder is made when the job runs.
  if (err != 0 && !(settings.makeFolders && err == ENOENT)) {
    if (IsOwnCodec(job.outputCode)) throw platform::FileWriteError(err, output);
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError,
         "not written: " + Quoted(output) + ": folder '" + folder + "'" + Reason(err));
  } else if (const std::string& refusal = files.outputRefusal; !refusal.empty()) {
    // What the commit would refuse: a read-only file, a socket, a NUL byte.
    if (IsOwnCodec(job.outputCode)) throw platform::FileWriteError(refusal, output);
    result.outcome = Outcome::kNotWritten;
    Note(result, Severity::kError, "not written: " + Quoted(output) + ": " + refusal);
  }
  return result;
}

}  // namespace

}  // namespace imgbatch
