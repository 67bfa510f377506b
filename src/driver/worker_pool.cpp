// Worker processes: fork, the job loop in the worker, and the parent's side of the pipes.
#include "driver/worker_pool.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "errors/runtime_error.h"

namespace imgbatch {

namespace {

class WireWriter {
 public:
  void Number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  void Text(const std::string& text) {
    Number(text.size());
    bytes_ += text;
  }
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
    for (int i = 0; i < 8; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[position_ + i]))
               << (8 * i);
    }
    position_ += 8;
    return value;
  }
  std::string Text() {
    const std::uint64_t size = Number();
    if (size > bytes_.size() - position_) throw std::runtime_error("truncated message");
    std::string text = bytes_.substr(position_, size);
    position_ += size;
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
  std::vector<JobMessage> messages(in.Number());
  for (auto& message : messages) {
    message.severity = static_cast<Severity>(in.Number());
    message.text = in.Text();
  }
  return messages;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool ReadAll(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, into + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool SendFrame(int fd, const std::string& payload) {
  WireWriter frame;
  frame.Number(payload.size());
  frame.bytes() += payload;
  return WriteAll(fd, frame.bytes());
}

bool ReceiveFrame(int fd, std::string& payload) {
  char header[8];
  if (!ReadAll(fd, header, sizeof header)) return false;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i)
    size |= static_cast<std::uint64_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  if (size > (1u << 30)) return false;
  payload.resize(size);
  return ReadAll(fd, payload.data(), size);
}

// Takes what the worker's libraries printed since the last job, as detail messages.
void DrainCapturedOutput(int captureFd, std::vector<JobMessage>& messages) {
  std::fflush(stdout);
  std::fflush(stderr);
  const off_t size = ::lseek(captureFd, 0, SEEK_END);
  if (size <= 0) return;
  std::string text(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::pread(captureFd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (::ftruncate(captureFd, 0) != 0) return;
  ::lseek(captureFd, 0, SEEK_SET);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) messages.push_back({Severity::kDetail, text.substr(start, end - start)});
    start = end + 1;
  }
}

constexpr int kWorkerMmapThreshold = 32 << 20;   // the largest value glibc accepts
constexpr int kWorkerTrimThreshold = 128 << 20;  // free memory a worker keeps between jobs
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Heap backed by huge pages: below the mmap threshold, so that it comes from the heap, and
// enough for the blocks of a 1920 x 1080 job (bitmaps, file bytes, encoder buffers).
constexpr std::size_t kWorkerHugeHeap = std::size_t{30} << 20;

// A worker's first job faults its heap in, 4 KiB a fault, and all workers warm up at once,
// contending in the kernel for the pages: a short job (B15 to BMP) then costs twice its time.
// Grow the heap now and mark it for transparent huge pages (2 MiB a fault) where the system
// offers them on request; freed again, the block stays in the heap (the trim threshold is far
// above it) and the jobs' blocks are carved from it. Where huge pages are off, nothing changes.
void PrepareHugePageHeap() {
  void* block = std::malloc(kWorkerHugeHeap);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (start + kWorkerHugeHeap) & ~(kHugePageBytes - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  std::free(block);
}

JobResult RunOneJob(const Job& job, bool dryRun) {
  try {
    return ExecuteJob(job, dryRun);
  } catch (const RuntimeError& error) {
    ::unlink(job.temporaryPath.c_str());
    JobResult result;
    result.outcome = Outcome::kRuntimeError;
    result.messages = job.notes;
    result.errorNumber = error.code();
    result.errorDetail = error.detail();
    return result;
  } catch (const std::bad_alloc&) {
    ::unlink(job.temporaryPath.c_str());
    JobResult result;
    result.outcome = Outcome::kRuntimeError;
    result.messages = job.notes;
    result.errorNumber = static_cast<int>(ErrorNumber::kOutOfMemory);
    return result;
  }
}

// The worker's life: one job after another until the parent closes the request pipe.
[[noreturn]] void WorkerMain(int requestFd, int resultFd, bool dryRun) {
  // A worker holds one picture at a time, and the next job needs the same blocks again: keep
  // freed memory in the heap instead of handing it back to the kernel after every job and
  // faulting it in anew (a 1920 x 1080 TGF job took 5000 page faults for it). Pictures above
  // the mmap threshold still get their own mapping each time.
  ::mallopt(M_MMAP_THRESHOLD, kWorkerMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kWorkerTrimThreshold);
  PrepareHugePageHeap();
  const int captureFd = ::memfd_create("imgbatch-messages", MFD_CLOEXEC);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
  if (captureFd >= 0) {
    ::dup2(captureFd, STDOUT_FILENO);
    ::dup2(captureFd, STDERR_FILENO);
  }
  InstallLibraryMessageHandler();
  std::string request;
  while (ReceiveFrame(requestFd, request)) {
    const Job job = DecodeJob(request);
    JobResult result = RunOneJob(job, dryRun);
    if (captureFd >= 0) DrainCapturedOutput(captureFd, result.messages);
    if (!SendFrame(resultFd, EncodeResult(result))) break;
  }
  ::_exit(0);
}

std::string SignalText(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "signal " + std::to_string(signal) + ": " + ::strsignal(signal);
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown end";
}

}  // namespace

std::string EncodeJob(const Job& job) {
  WireWriter out;
  out.Number(static_cast<std::uint64_t>(job.line));
  out.Text(job.fields.inputFileName);
  out.Text(job.fields.inputFileNameFormat);
  out.Text(job.fields.outputFileName);
  out.Text(job.fields.outputFileNameFormat);
  out.Text(job.fields.transparent);
  out.Number(static_cast<std::uint64_t>(static_cast<std::int64_t>(job.inputCode)));
  out.Number(static_cast<std::uint64_t>(static_cast<std::int64_t>(job.outputCode)));
  out.Number(static_cast<std::uint64_t>(static_cast<std::int64_t>(job.transparency)));
  out.Text(job.temporaryPath);
  EncodeMessages(out, job.notes);
  return std::move(out.bytes());
}

Job DecodeJob(const std::string& bytes) {
  WireReader in(bytes);
  Job job;
  job.line = static_cast<std::int64_t>(in.Number());
  job.fields.inputFileName = in.Text();
  job.fields.inputFileNameFormat = in.Text();
  job.fields.outputFileName = in.Text();
  job.fields.outputFileNameFormat = in.Text();
  job.fields.transparent = in.Text();
  job.inputCode = static_cast<FormatCode>(static_cast<std::int64_t>(in.Number()));
  job.outputCode = static_cast<FormatCode>(static_cast<std::int64_t>(in.Number()));
  job.transparency = static_cast<std::int32_t>(static_cast<std::int64_t>(in.Number()));
  job.temporaryPath = in.Text();
  job.notes = DecodeMessages(in);
  return job;
}

std::string EncodeResult(const JobResult& result) {
  WireWriter out;
  out.Number(static_cast<std::uint64_t>(result.outcome));
  out.Number(static_cast<std::uint64_t>(result.errorNumber));
  out.Text(result.errorDetail);
  EncodeMessages(out, result.messages);
  return std::move(out.bytes());
}

JobResult DecodeResult(const std::string& bytes) {
  WireReader in(bytes);
  JobResult result;
  result.outcome = static_cast<Outcome>(in.Number());
  result.errorNumber = static_cast<int>(in.Number());
  result.errorDetail = in.Text();
  result.messages = DecodeMessages(in);
  return result;
}

WorkerPool::WorkerPool(int size, bool dryRun) : size_(size < 1 ? 1 : size), dryRun_(dryRun) {
  workers_.reserve(static_cast<std::size_t>(size_));
}

WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) {
    ::close(worker.requestFd);  // the worker sees the end of its requests and leaves
    ::close(worker.resultFd);
  }
  for (auto& worker : workers_) {
    if (worker.busy) ::kill(worker.pid, SIGKILL);
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool WorkerPool::CanDispatch() const {
  if (static_cast<int>(workers_.size()) < size_) return true;
  for (const auto& worker : workers_) {
    if (!worker.busy) return true;
  }
  return false;
}

int WorkerPool::Busy() const {
  int busy = 0;
  for (const auto& worker : workers_) busy += worker.busy ? 1 : 0;
  return busy;
}

void WorkerPool::Start() {
  int request[2], result[2];
  if (::pipe2(request, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(result, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(request[0]);
    ::close(request[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {request[0], request[1], result[0], result[1]}) ::close(fd);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::signal(SIGINT, SIG_IGN);  // the parent decides what an interrupt or a hang-up does
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Keep only this worker's two pipe ends besides the standard streams.
    const int keepLow = request[0] < result[1] ? request[0] : result[1];
    const int keepHigh = request[0] < result[1] ? result[1] : request[0];
    if (keepLow > 3) ::close_range(3, static_cast<unsigned>(keepLow - 1), 0);
    if (keepHigh > keepLow + 1) {
      ::close_range(static_cast<unsigned>(keepLow + 1), static_cast<unsigned>(keepHigh - 1), 0);
    }
    ::close_range(static_cast<unsigned>(keepHigh + 1), ~0U, 0);
    WorkerMain(request[0], result[1], dryRun_);
  }
  ::close(request[0]);
  ::close(result[1]);
  Worker worker;
  worker.pid = pid;
  worker.requestFd = request[1];
  worker.resultFd = result[0];
  workers_.push_back(worker);
}

void WorkerPool::Dispatch(std::uint64_t ticket, const Job& job) {
  Worker* idle = nullptr;
  for (auto& worker : workers_) {
    if (!worker.busy) {
      idle = &worker;
      break;
    }
  }
  if (!idle) {
    Start();
    idle = &workers_.back();
  }
  idle->busy = true;
  idle->ticket = ticket;
  idle->input = job.fields.inputFileName;
  // A worker that died while idle shows up as a crash of this job in Wait().
  SendFrame(idle->requestFd, EncodeJob(job));
}

void WorkerPool::Retire(Worker& worker) {
  ::close(worker.requestFd);
  ::close(worker.resultFd);
  worker.requestFd = worker.resultFd = -1;
}

std::vector<WorkerPool::Finished> WorkerPool::Wait(int wakeFd) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].busy) {
      fds.push_back({workers_[i].resultFd, POLLIN, 0});
      owners.push_back(i);
    }
  }
  if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
  std::vector<Finished> finished;
  if (fds.empty()) return finished;
  if (::poll(fds.data(), fds.size(), -1) < 0) return finished;  // EINTR: the caller looks again
  std::vector<std::size_t> dead;
  for (std::size_t k = 0; k < owners.size(); ++k) {
    if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Worker& worker = workers_[owners[k]];
    std::string payload;
    if (ReceiveFrame(worker.resultFd, payload)) {
      worker.busy = false;
      finished.push_back({worker.ticket, DecodeResult(payload)});
      continue;
    }
    int status = 0;
    ::kill(worker.pid, SIGKILL);
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    JobResult crash;
    crash.outcome = Outcome::kCrashed;
    crash.messages.push_back({Severity::kError, "failed: the image library crashed on '" +
                                                    worker.input + "' (" + SignalText(status) +
                                                    ")"});
    finished.push_back({worker.ticket, std::move(crash)});
    Retire(worker);
    dead.push_back(owners[k]);
  }
  for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return finished;
}

void WorkerPool::KillAll() {
  for (auto& worker : workers_) ::kill(worker.pid, SIGKILL);
  for (auto& worker : workers_) {
    Retire(worker);
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  workers_.clear();
}

}  // namespace imgbatch
