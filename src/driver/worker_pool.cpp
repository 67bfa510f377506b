// The worker's job loop, and the parent's side of the pool.
#include "driver/worker_pool.h"

#include <algorithm>
#include <csignal>
#include <limits>
#include <new>
#include <stdexcept>

#include "bitmap/bitmap.h"
#include "driver/worker_wire.h"
#include "errors/runtime_error.h"
#include "platform/captured_output.h"
#include "platform/child_process.h"
#include "platform/descriptor_passing.h"
#include "platform/descriptors.h"
#include "platform/mapped_file.h"
#include "platform/memory_limits.h"
#include "platform/sandbox.h"
#include "platform/system_info.h"
#include "platform/worker_heap.h"

namespace imgbatch {

namespace {

// The longest word to go on a worker waits for.
constexpr std::size_t kLongestGo = 64;

// The address space a job may take beyond what its worker has mapped already: its need, a
// quarter more for what the estimate cannot see (allocator rounding, library tables), and a
// fixed margin for the libraries' own blocks.
constexpr std::uint64_t kLimitMargin = std::uint64_t{64} << 20;
std::uint64_t AddressSpaceFor(std::uint64_t need) {
  return need + need / 4 + kLimitMargin;
}

// The parent closed the requests while the worker waited to go on.
struct ParentGone {};

JobResult RunOneJob(const Job& job, const JobSettings& settings, JobFiles& files,
                    const MemoryAdmission& admit) {
  try {
    return ExecuteJob(job, settings, files, admit);
  } catch (const RuntimeError& error) {
    return RuntimeErrorResult(job, error);
  } catch (const std::bad_alloc&) {
    return RuntimeErrorResult(job, RuntimeError(ErrorNumber::kOutOfMemory));
  }
}

// The worker's life: one job after another until the parent closes the request socket. The
// filter goes on before the first request: nothing the worker does from there on can open a
// file, and the jobs' files come with the requests.
// The worker's helper threads take part in a job only with processors the parent lends once it
// has no more jobs to hand out, and each starts the first time it is lent one (the filter allows
// a clone that makes a thread): a worker that is never lent a processor starts none, and its
// first job is not kept waiting while they start.
void WorkerMain(int requestFd, int resultFd, const JobSettings& settings, std::size_t helpers,
                platform::ProcessorTokens& tokens, bool withLibrary) {
  if (withLibrary) {
    OpenImageLibrary();
  } else {
    LeaveImageLibraryClosed();
  }
  platform::TakeAllProcessors(requestFd);
  platform::PrepareWorkerHeap();
  platform::AllowMappedReads();
  KeepFreedBitmapPixels(true);
  platform::CapturedOutput captured;
  platform::WarmUpBeforeSandbox();
  platform::ThreadPool threads(helpers);
  if (threads.size() > 1) {
    // A job takes the processors lent when its work begins, and more as others give theirs back
    // while its pieces last: a job begun before the last ones were handed out, or one that found
    // the processors taken, still gets the processors of the workers that finish after it.
    ShareWorkerThreads(threads.size(), [&threads, &tokens](std::size_t pieces, std::size_t most,
                                                           const PieceWork& work) {
      std::size_t lent = tokens.Take(std::min(most, threads.size()) - 1);
      const auto more = [&tokens, &lent](std::size_t count) {
        const std::size_t got = tokens.Take(count);
        lent += got;
        return got;
      };
      try {
        threads.Run(pieces, lent + 1, most, work, more);
      } catch (...) {
        tokens.GiveBack(lent);
        throw;
      }
      tokens.GiveBack(lent);
    });
  }
  const platform::SandboxResult sandbox = platform::EnterSandbox();
  bool first = true;
  std::vector<int> fds;
  std::string request;
  while (platform::ReceiveDescriptors(requestFd, fds) &&
         platform::ReceiveFrame(requestFd, request, kLongestWireMessage)) {
    Job job;
    JobFiles files;
    std::uint64_t grant = 0;
    if (IsRelease(request)) {
      for (int fd : fds) platform::CloseQuietly(fd);
      continue;
    }
    try {
      DecodeRequest(request, fds, job, files, grant);
    } catch (const std::runtime_error&) {
      break;
    }
    // Within the grant the job goes on at once; beyond it, it waits for the parent's word.
    const MemoryAdmission admit = [&](std::uint64_t need) {
      // What the libraries printed while the header was read, the decode prints again.
      static_cast<void>(captured.TakeLines());
      std::string go;
      if (!platform::SendFrame(resultFd, EncodeNeed(need))) throw ParentGone{};
      if (need > grant && !platform::ReceiveFrame(requestFd, go, kLongestGo)) throw ParentGone{};
    };
    JobResult result;
    try {
      result = RunOneJob(job, settings, files, admit);
    } catch (const ParentGone&) {
      break;
    }
    if (first && sandbox.status == platform::SandboxStatus::kFailed) {
      result.messages.push_back(
          {Severity::kDetail, "the worker runs without its system-call filter: " + sandbox.detail});
    }
    first = false;
    files = JobFiles{};  // closed before the parent hears of the end of the job
    for (std::string& line : captured.TakeLines()) {
      result.messages.push_back({Severity::kDetail, std::move(line)});
    }
    if (!platform::SendFrame(resultFd, EncodeResultReply(result))) break;
  }
}

// The report of a job whose worker died.
JobResult DeathReport(const std::string& input, int status) {
  JobResult report;
  report.outcome = Outcome::kCrashed;
  const std::string quoted = "'" + input + "'";
  std::string text;
  if (platform::EndedBySandbox(status)) {
    text = "failed: " + std::string(platform::kSandboxMessage) + " on " + quoted;
  } else if (platform::EndedBySignal(status, SIGKILL)) {
    text = "failed: the worker converting " + quoted + " was killed from outside (" +
           platform::DescribeEnd(status) + "): by a user, or by the system when memory ran out";
  } else {
    text = "failed: the image library crashed on " + quoted + " (" + platform::DescribeEnd(status) +
           ")";
  }
  report.messages.push_back({Severity::kError, std::move(text)});
  return report;
}

}  // namespace

WorkerPool::WorkerPool(int size, const JobSettings& settings)
    : size_(size < 1 ? 1 : size), settings_(settings), budget_(settings.memoryBudget) {
  workers_.reserve(static_cast<std::size_t>(size_));
  // A worker can use all the run's processors at the end of a run. A run of more workers than
  // processors (for inputs that keep the workers waiting on a slow disk) starts no helpers: the
  // workers alone keep the processors busy, and an idle thread for every processor in each of
  // hundreds of workers would cost the kernel's memory for nothing.
  const auto processors = static_cast<std::size_t>(std::max(platform::AvailableProcessors(), 1));
  const auto workers = static_cast<std::size_t>(size_);
  helpers_ = workers <= processors ? workers - 1 : 0;
}

void WorkerPool::LendIdleProcessors() {
  if (helpers_ == 0) return;
  std::size_t busy = 0;
  for (const auto& worker : workers_) busy += worker.stage == Stage::kIdle ? 0 : 1;
  const std::size_t idle = static_cast<std::size_t>(size_) - busy;
  if (idle > lent_) {
    tokens_.Lend(idle - lent_);
    lent_ = idle;
  }
}

WorkerPool::~WorkerPool() {
  // Idle workers see the end of their requests and leave, all at once; busy ones are ended.
  for (auto& worker : workers_) {
    if (worker.stage == Stage::kIdle) PassReplaced(worker.process.requestFd());
    worker.process.CloseRequests();
    if (worker.stage != Stage::kIdle) worker.process.Kill();
  }
  workers_.clear();
}

bool WorkerPool::CanDispatch() const {
  if (retiring_) return false;
  if (static_cast<int>(workers_.size()) < size_) return true;
  for (const auto& worker : workers_) {
    if (worker.stage == Stage::kIdle) return true;
  }
  return false;
}

WorkerPool::Worker& WorkerPool::IdleWorker(bool needsLibrary) {
  libraryNeeded_ = libraryNeeded_ || needsLibrary;
  for (auto& worker : workers_) {
    if (worker.stage == Stage::kIdle && (worker.withLibrary || !needsLibrary)) return worker;
  }
  if (static_cast<int>(workers_.size()) >= size_) {
    // The idle workers all left the library closed: one of them makes room for one that opens it.
    const auto idle = std::find_if(workers_.begin(), workers_.end(), [](const Worker& worker) {
      return worker.stage == Stage::kIdle;
    });
    PassReplaced(idle->process.requestFd());
    idle->process.CloseRequests();
    retired_.push_back(std::move(idle->process));
    workers_.erase(idle);
  }
  // Once a job of the run has needed the library, every new worker opens it: a run that mixes
  // formats replaces each worker at most once.
  const bool withLibrary = libraryNeeded_;
  workers_.emplace_back(platform::ChildProcess::Start(
      [this, withLibrary](int requestFd, int resultFd) {
        WorkerMain(requestFd, resultFd, settings_, helpers_, tokens_, withLibrary);
      },
      helpers_ > 0 ? tokens_.Descriptors() : std::vector<int>{}));
  workers_.back().withLibrary = withLibrary;
  return workers_.back();
}

void WorkerPool::LimitAddressSpace(Worker& worker, std::uint64_t need) {
  if (!platform::AddressSpaceLimitsWork()) return;
  const pid_t pid = worker.process.pid();
  if (worker.base == 0) worker.base = platform::AddressSpaceInUse(pid).value_or(0);
  if (worker.base == 0) return;
  if (worker.ownLimit == 0) {
    worker.ownLimit =
        platform::AddressSpaceLimit(pid).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  const std::uint64_t wanted = worker.base + AddressSpaceFor(need);
  platform::SetAddressSpaceLimit(pid, wanted < worker.ownLimit ? wanted : worker.ownLimit);
}

void WorkerPool::Dispatch(std::uint64_t ticket, const Job& job) {
  Worker& worker = IdleWorker(JobNeedsImageLibrary(job));
  worker.stage = Stage::kReading;
  worker.ticket = ticket;
  worker.input = job.fields.inputFileName;
  worker.need = 0;
  worker.waited.clear();
  // The job's share of the budget in advance, taken in line order: most jobs need no more and
  // go on without a round trip to this process. While an earlier job waits for room, nothing is
  // given ahead of it.
  const bool someWait = std::any_of(workers_.begin(), workers_.end(), [](const Worker& other) {
    return other.stage == Stage::kWaiting;
  });
  worker.grant = someWait ? 0
                          : std::min(budget_.free(),
                                     budget_.total() == 0
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : budget_.total() / static_cast<std::uint64_t>(size_));
  budget_.Take(worker.grant);
  worker.admitted = worker.grant;
  // The limit waits for the job's need: reading a header under the grant's limit could fail for
  // want of memory that the job was never going to ask for.
  // A new worker that opens the image library maps some 11 MB more as it starts: its base is
  // read when its first job tells its need, with the library open. The job may have mapped its
  // input and begun to allocate by then, so that limit is looser by up to the job's need.
  worker.base = worker.fresh ? 0 : platform::AddressSpaceInUse(worker.process.pid()).value_or(0);
  // Ahead of the request, never after it: a job that needs more than its grant reads the word
  // to go on next, and nothing else may come before that word.
  if (!ClosesReplacedHere()) PassReplaced(worker.process.requestFd());
  JobFiles files = OpenJobFiles(job, settings_);
  std::vector<int> fds;
  if (files.input) fds.push_back(files.input->fd());
  if (files.output) fds.push_back(files.output->fd());
  // A worker that died while idle shows up as a crash of this job in Wait().
  if (platform::SendDescriptors(worker.process.requestFd(), fds)) {
    platform::SendFrame(worker.process.requestFd(), EncodeRequest(job, files, worker.grant));
  }
  // The worker has its own copies; the temporary output stays for the commit, or for the batch
  // to remove.
  if (files.output) files.output->Keep();
}

void WorkerPool::Release(Worker& worker) {
  budget_.Give(worker.admitted);
  worker.admitted = 0;
  worker.grant = 0;
  if (worker.ownLimit != 0) {
    platform::SetAddressSpaceLimit(worker.process.pid(), worker.ownLimit);
  }
}

std::optional<WorkerPool::Finished> WorkerPool::Collect(Worker& worker, bool& died) {
  died = false;
  std::string payload;
  if (platform::ReceiveFrame(worker.process.resultFd(), payload, kLongestWireMessage)) {
    WorkerReply reply;
    try {
      reply = DecodeReply(payload);
    } catch (const std::runtime_error&) {
      payload.clear();
    }
    if (!payload.empty() && reply.kind == ReplyKind::kNeed) {
      // What the grant holds beyond the need goes back to the budget; a need beyond the grant
      // waits for its turn.
      worker.need = reply.need;
      budget_.Give(worker.admitted);
      worker.admitted = 0;
      if (worker.need <= worker.grant) {
        budget_.Take(worker.need);
        worker.admitted = worker.need;
        LimitAddressSpace(worker, worker.need);
        worker.stage = Stage::kRunning;
      } else {
        worker.stage = Stage::kWaiting;
      }
      return std::nullopt;
    }
    if (!payload.empty()) {
      Release(worker);
      worker.stage = Stage::kIdle;
      worker.fresh = false;
      if (!worker.waited.empty()) {
        reply.result.messages.insert(reply.result.messages.begin(),
                                     {Severity::kDetail, worker.waited});
      }
      return Finished{worker.ticket, std::move(reply.result)};
    }
  }
  died = true;
  budget_.Give(worker.admitted);
  worker.admitted = 0;
  worker.process.Kill();
  const int status = worker.process.Reap();
  return Finished{worker.ticket, DeathReport(worker.input, status)};
}

void WorkerPool::Admit() {
  while (true) {
    Worker* next = nullptr;
    for (auto& worker : workers_) {
      if (worker.stage == Stage::kWaiting && (next == nullptr || worker.ticket < next->ticket)) {
        next = &worker;
      }
    }
    if (next == nullptr) return;
    if (!budget_.Fits(next->need)) {
      if (next->waited.empty()) {
        next->waited = "waited for memory: the job needs " + DescribeBytes(next->need) + ", " +
                       DescribeBytes(budget_.inUse()) + " of the budget of " +
                       DescribeBytes(budget_.total()) + " were held by running jobs";
      }
      return;
    }
    Worker& worker = *next;
    budget_.Take(worker.need);
    worker.admitted = worker.need;
    LimitAddressSpace(worker, worker.need);
    worker.stage = Stage::kRunning;
    platform::SendFrame(worker.process.requestFd(), "go");  // a dead worker shows up in Wait()
  }
}

std::vector<WorkerPool::Finished> WorkerPool::Wait(int wakeFd, int alsoFd) {
  std::vector<int> fds;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].stage != Stage::kIdle) {
      fds.push_back(workers_[i].process.resultFd());
      owners.push_back(i);
    }
  }
  if (wakeFd >= 0) fds.push_back(wakeFd);
  if (alsoFd >= 0) fds.push_back(alsoFd);
  CloseReplacedWhileIdle(fds);
  std::vector<Finished> finished;
  std::vector<std::size_t> dead;
  for (const std::size_t ready : platform::WaitReadable(fds)) {
    if (ready >= owners.size()) continue;  // the wake or other descriptor: the caller looks
    bool died = false;
    if (std::optional<Finished> done = Collect(workers_[owners[ready]], died)) {
      finished.push_back(std::move(*done));
      NoteResult();
    }
    if (died) dead.push_back(owners[ready]);
  }
  for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  Admit();
  return finished;
}

void WorkerPool::RetireIdleWorkers() {
  retiring_ = true;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->stage != Stage::kIdle) {
      ++it;
      continue;
    }
    // The worker sees the end of its requests and leaves; it is reaped with the others.
    PassReplaced(it->process.requestFd());
    it->process.CloseRequests();
    retired_.push_back(std::move(it->process));
    it = workers_.erase(it);
  }
}

void WorkerPool::HandOverReplaced(platform::OwnedDescriptor replaced) {
  if (!replaced) return;
  // Replaced files wait here only until the next worker is free, a few at a time; past that this
  // process closes them itself rather than hold descriptors without end.
  constexpr std::size_t kMostHeld = 64;
  if (replaced_.size() >= kMostHeld) replaced_.erase(replaced_.begin());
  replaced_.push_back(std::move(replaced));
  if (ClosesReplacedHere()) return;
  // A worker that is decoding and writing reads nothing from its requests until its result is
  // sent (it has had its word to go on, if it needed one), and then finds the files first.
  for (std::size_t tried = 0; tried < workers_.size(); ++tried) {
    Worker& worker = workers_[nextCloser_++ % workers_.size()];
    if (worker.stage == Stage::kRunning) {
      PassReplaced(worker.process.requestFd());
      return;
    }
  }
}

void WorkerPool::PassReplaced(int requestFd) {
  while (!replaced_.empty()) {
    const std::size_t count = std::min(replaced_.size(), platform::kMostPassedDescriptors);
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i) fds.push_back(replaced_[i].get());
    // A worker that has gone takes nothing; the files are then closed here.
    if (platform::SendDescriptors(requestFd, fds)) {
      platform::SendFrame(requestFd, EncodeRelease());
    }
    replaced_.erase(replaced_.begin(), replaced_.begin() + static_cast<std::ptrdiff_t>(count));
  }
}

namespace {

// Smooths a time over the last few: a run's pace changes slowly, one job's does not.
double Smoothed(double sofar, double sample) {
  return sofar == 0 ? sample : 0.75 * sofar + 0.25 * sample;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

void WorkerPool::NoteResult() {
  const auto now = std::chrono::steady_clock::now();
  if (lastResult_ != std::chrono::steady_clock::time_point{}) {
    resultGap_ = Smoothed(resultGap_, MillisecondsSince(lastResult_));
  }
  lastResult_ = now;
}

bool WorkerPool::ClosesReplacedHere() const {
  return closeTime_ == 0 || 2 * closeTime_ < resultGap_;
}

void WorkerPool::CloseReplacedWhileIdle(std::span<const int> resultFds) {
  while (!replaced_.empty() && ClosesReplacedHere() &&
         platform::WaitReadable(resultFds, 0).empty()) {
    const auto start = std::chrono::steady_clock::now();
    replaced_.erase(replaced_.begin());
    closeTime_ = Smoothed(closeTime_, MillisecondsSince(start));
  }
}

void WorkerPool::KillAll() {
  for (auto& worker : workers_) worker.process.Kill();
  for (auto& process : retired_) process.Kill();
  workers_.clear();
  retired_.clear();
}

}  // namespace imgbatch
