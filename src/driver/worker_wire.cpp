// Encoding and decoding of the worker messages.
#include "driver/worker_wire.h"

#include <cstdint>
#include <stdexcept>

#include "platform/descriptors.h"

namespace imgbatch {

namespace {

class WireWriter {
 public:
  void Number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  void Signed(std::int64_t value) { Number(static_cast<std::uint64_t>(value)); }
  void Text(const std::string& text) {
    Number(text.size());
    bytes_ += text;
  }
  void Raw(const std::string& bytes) { bytes_ += bytes; }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class WireReader {
 public:
  explicit WireReader(const std::string& bytes) : bytes_(bytes) {}
  std::uint64_t Number() {
    if (position_ + 8 > bytes_.size()) throw std::runtime_error("truncated message");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[position_ + i])} << (8 * i);
    }
    position_ += 8;
    return value;
  }
  std::int64_t Signed() { return static_cast<std::int64_t>(Number()); }
  int Errno() { return static_cast<int>(Signed()); }
  // The bytes not read yet.
  std::string Rest() {
    std::string rest = bytes_.substr(position_);
    position_ = bytes_.size();
    return rest;
  }
  std::string Text() {
    const std::uint64_t size = Number();
    if (size > bytes_.size() - position_) throw std::runtime_error("truncated message");
    std::string text = bytes_.substr(position_, static_cast<std::size_t>(size));
    position_ += static_cast<std::size_t>(size);
    return text;
  }

 private:
  const std::string& bytes_;
  std::size_t position_ = 0;
};

void EncodeMessages(WireWriter& out, const std::vector<JobMessage>& messages) {
  out.Number(messages.size());
  for (const auto& message : messages) {
    out.Number(static_cast<std::uint64_t>(message.severity));
    out.Text(message.text);
  }
}

std::vector<JobMessage> DecodeMessages(WireReader& in) {
  std::vector<JobMessage> messages(static_cast<std::size_t>(in.Number()));
  for (auto& message : messages) {
    message.severity = static_cast<Severity>(in.Number());
    message.text = in.Text();
  }
  return messages;
}

// A result carries a run-time error as its number (0: none) and its detail.
void EncodeError(WireWriter& out, const std::optional<RuntimeError>& error) {
  out.Signed(error ? static_cast<std::int64_t>(error->number()) : 0);
  out.Text(error ? error->detail() : std::string());
}

std::optional<RuntimeError> DecodeError(WireReader& in) {
  const std::int64_t number = in.Signed();
  std::string detail = in.Text();
  if (number == 0) return std::nullopt;
  return RuntimeError(static_cast<ErrorNumber>(number), std::move(detail));
}

}  // namespace

std::string EncodeJob(const Job& job) {
  WireWriter out;
  out.Signed(job.line);
  out.Text(job.fields.inputFileName);
  out.Text(job.fields.inputFileNameFormat);
  out.Text(job.fields.outputFileName);
  out.Text(job.fields.outputFileNameFormat);
  out.Text(job.fields.transparent);
  out.Signed(static_cast<std::int64_t>(job.inputCode));
  out.Signed(static_cast<std::int64_t>(job.outputCode));
  out.Signed(job.transparency.value());
  out.Text(job.temporaryPath);
  EncodeMessages(out, job.notes);
  return std::move(out.bytes());
}

Job DecodeJob(const std::string& bytes) {
  WireReader in(bytes);
  Job job;
  job.line = in.Signed();
  job.fields.inputFileName = in.Text();
  job.fields.inputFileNameFormat = in.Text();
  job.fields.outputFileName = in.Text();
  job.fields.outputFileNameFormat = in.Text();
  job.fields.transparent = in.Text();
  job.inputCode = static_cast<FormatCode>(in.Signed());
  job.outputCode = static_cast<FormatCode>(in.Signed());
  job.transparency = TransparencyValue(static_cast<std::int32_t>(in.Signed()));
  job.temporaryPath = in.Text();
  job.notes = DecodeMessages(in);
  return job;
}

std::string EncodeResult(const JobResult& result) {
  WireWriter out;
  out.Number(static_cast<std::uint64_t>(result.outcome));
  EncodeError(out, result.error);
  EncodeMessages(out, result.messages);
  return std::move(out.bytes());
}

JobResult DecodeResult(const std::string& bytes) {
  WireReader in(bytes);
  JobResult result;
  result.outcome = static_cast<Outcome>(in.Number());
  result.error = DecodeError(in);
  result.messages = DecodeMessages(in);
  return result;
}

std::string EncodeRequest(const Job& job, const JobFiles& files, std::uint64_t grant) {
  WireWriter out;
  out.Number(grant);
  out.Number(files.inputFound ? 1 : 0);
  out.Signed(files.inputError);
  out.Text(files.inputNote);
  out.Number(files.input ? 1 : 0);
  out.Signed(files.outputError);
  out.Number(files.output ? 1 : 0);
  out.Signed(files.folderError);
  out.Text(files.outputFolder);
  out.Text(files.outputRefusal);
  out.Raw(EncodeJob(job));
  return std::move(out.bytes());
}

// A request always holds its fields, so the empty message is free for this.
std::string EncodeRelease() {
  return {};
}

bool IsRelease(const std::string& bytes) {
  return bytes.empty();
}

void DecodeRequest(const std::string& bytes, const std::vector<int>& fds, Job& job, JobFiles& files,
                   std::uint64_t& grant) {
  WireReader in(bytes);
  std::size_t next = 0;
  // Each descriptor is owned from here on, whatever comes of the message.
  auto take = [&]() {
    if (next >= fds.size()) throw std::runtime_error("descriptor missing");
    return fds[next++];
  };
  auto closeRest = [&]() {
    for (; next < fds.size(); ++next) {
      int fd = fds[next];
      platform::CloseQuietly(fd);
    }
  };
  try {
    files = JobFiles{};
    grant = in.Number();
    files.inputFound = in.Number() != 0;
    files.inputError = in.Errno();
    files.inputNote = in.Text();
    const bool hasInput = in.Number() != 0;
    files.outputError = in.Errno();
    const bool hasOutput = in.Number() != 0;
    files.folderError = in.Errno();
    files.outputFolder = in.Text();
    files.outputRefusal = in.Text();
    job = DecodeJob(in.Rest());
    if (hasInput)
      files.input = platform::InputFile::FromDescriptor(take(), job.fields.inputFileName);
    if (hasOutput) {
      files.output =
          platform::TemporaryFile::Opened(job.temporaryPath, job.fields.outputFileName, take());
    }
  } catch (...) {
    closeRest();
    throw;
  }
  closeRest();
}

std::string EncodeNeed(std::uint64_t need) {
  WireWriter out;
  out.Number(static_cast<std::uint64_t>(ReplyKind::kNeed));
  out.Number(need);
  return std::move(out.bytes());
}

std::string EncodeResultReply(const JobResult& result) {
  WireWriter out;
  out.Number(static_cast<std::uint64_t>(ReplyKind::kResult));
  out.Raw(EncodeResult(result));
  return std::move(out.bytes());
}

WorkerReply DecodeReply(const std::string& bytes) {
  WireReader in(bytes);
  WorkerReply reply;
  const std::uint64_t kind = in.Number();
  if (kind == static_cast<std::uint64_t>(ReplyKind::kNeed)) {
    reply.kind = ReplyKind::kNeed;
    reply.need = in.Number();
  } else if (kind == static_cast<std::uint64_t>(ReplyKind::kResult)) {
    reply.kind = ReplyKind::kResult;
    reply.result = DecodeResult(in.Rest());
  } else {
    throw std::runtime_error("unknown reply");
  }
  return reply;
}

}  // namespace imgbatch
