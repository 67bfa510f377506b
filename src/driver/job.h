// One conversion job: a unit that runs by itself.
//
// A job goes through: fields and T (PrepareJob, in the process that reads the list), then the
// input test, decoding and writing to a temporary file beside the output (ExecuteJob, in a worker
// process), then the commit by rename and the report (the batch, in line order). Nothing is
// shared between jobs but the file system, so jobs can run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/format_code.h"
#include "bitmap/save_settings.h"
#include "codecs/png/png_writer.h"
#include "driver/job_line.h"
#include "driver/transparency.h"
#include "errors/runtime_error.h"
#include "platform/input_file.h"
#include "platform/temporary_file.h"

namespace imgbatch {

enum class Severity : std::uint8_t {
  kDetail,   // library chatter and per-job notes: shown with -v only
  kWarning,  // silenced by -q
  kError,    // always shown
};

struct JobMessage {
  Severity severity = Severity::kError;
  std::string text;
};

enum class Outcome : std::uint8_t {
  kWritten,       // the output was written to the temporary path
  kSkipped,       // the input was not found
  kNoPicture,     // the input decoded to no picture
  kNotWritten,    // the writer (the library, or format UNKNOWN) produced no output
  kRuntimeError,  // a run-time error ended the job
  kCrashed,       // the process running the job died
  kChecked,       // a dry run found nothing against the job
};

struct Job {
  std::int64_t line = 0;
  JobFields fields;
  FormatCode inputCode = FormatCode::kBmp;
  FormatCode outputCode = FormatCode::kBmp;
  TransparencyValue transparency;
  std::string temporaryPath;  // the output is written here, and renamed over the target to commit
  std::vector<JobMessage> notes;  // warnings found while preparing (unknown format names)
};

struct JobResult {
  Outcome outcome = Outcome::kWritten;
  std::vector<JobMessage> messages;
  std::optional<RuntimeError> error;  // for kRuntimeError
};

// How the encoders write, the same for every job of a run.
struct EncoderSettings {
  png::PngLevel pngLevel = png::PngLevel::kDefault;
  // The library's JPEG and TIFF writers (--jpeg-quality, --jpeg-subsampling, --jpeg-progressive,
  // --tiff-compression).
  std::int32_t jpegQuality = 0;  // 1 to 100; 0 for the library's 75
  JpegSubsampling jpegSubsampling = JpegSubsampling::kDefault;
  bool jpegProgressive = false;
  TiffCompression tiffCompression = TiffCompression::kDefault;
  // Turn and mirror each picture by its EXIF orientation, and write orientation 1.
  bool autoOrient = false;
  // Write no metadata: no EXIF, no ICC profile, no texts or comments.
  bool strip = false;
};

// What a worker needs besides the job: set once for the run.
struct JobSettings {
  bool dryRun = false;  // check what the header tells, decode and write nothing
  EncoderSettings encoder;
  bool makeFolders = false;  // missing output folders are made before the job runs
  // What all running jobs together may need, in bytes (0: no budget). A job that alone needs
  // more is run-time error 7 before it allocates anything.
  std::uint64_t memoryBudget = 0;
};

// The files of a job, looked up and opened by the process that reads the list: a worker inside
// the sandbox may open nothing and works on these descriptors alone.
struct JobFiles {
  bool inputFound = false;  // the existence test (wildcards allowed) found the input
  int inputError = 0;       // why the input could not be opened for reading (0: `input` is open)
  std::string inputNote;    // what the lookup tells of a missing or unopened input (": ...")
  std::optional<platform::InputFile> input;
  int outputError = 0;  // why the temporary output could not be created (0: `output` is open)
  std::optional<platform::TemporaryFile> output;  // empty; not made for a dry run
  int folderError = 0;        // dry run: why no file can be created in the output's folder
  std::string outputFolder;   // dry run: that folder (at the end of the output's links)
  std::string outputRefusal;  // dry run: why the commit would refuse the output, if it would
};

// Called with the job's estimated peak memory before it decodes; returns when the job may go on.
using MemoryAdmission = std::function<void(std::uint64_t need)>;

// Whether running the job calls the image library: not when it reads BMP, PNG, B15 or TGF and
// writes BMP, PNG, ICO, B15 or TGF, all of which the own codecs read and write.
bool JobNeedsImageLibrary(const Job& job);

// The result of a job that a run-time error ended: the job's own notes, then the error.
JobResult RuntimeErrorResult(const Job& job, const RuntimeError& error);

// Cuts the line and converts its Transparent field: run-time error 13 or 6 for a bad field,
// raised before anything else about the line is looked at.
Job PrepareJob(std::string_view line, std::int64_t lineNumber);

// Runs the job up to its temporary output: input test, decode, alpha pass, write. A run-time
// error comes out as an exception (the temporary file is then removed). With a dry run nothing is
// decoded or written: only what can be known from the input's header is checked.
JobResult ExecuteJob(const Job& job, const JobSettings& settings);

// Looks up and opens the job's files, as ExecuteJob needs them: the input when it is found, and
// (not for a dry run) the temporary output.
JobFiles OpenJobFiles(const Job& job, const JobSettings& settings);

// ExecuteJob on files opened beforehand (by another process, perhaps): nothing is looked up or
// opened by path. `admit` is asked before the decode, once the input's header has told the
// job's need.
JobResult ExecuteJob(const Job& job, const JobSettings& settings, JobFiles& files,
                     const MemoryAdmission& admit);

// Threads this process may share a job's work with (the PNG writer's deflate): `run` calls
// work(piece, thread) for pieces 0 .. pieces - 1 on at most `most` threads (`threads` at most),
// as png::PngHelpers describes.
using PieceWork = std::function<void(std::size_t piece, std::size_t thread)>;
void ShareWorkerThreads(
    std::size_t threads,
    std::function<void(std::size_t pieces, std::size_t most, const PieceWork& work)> run);

}  // namespace imgbatch
