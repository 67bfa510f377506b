// The worker's job loop, and the parent's side of the pool.
#include "driver/worker_pool.h"

#include <new>

#include "driver/worker_wire.h"
#include "errors/runtime_error.h"
#include "platform/captured_output.h"
#include "platform/descriptors.h"
#include "platform/worker_heap.h"

namespace imgbatch {

namespace {

JobResult RunOneJob(const Job& job, const JobSettings& settings) {
  try {
    return ExecuteJob(job, settings);
  } catch (const RuntimeError& error) {
    return RuntimeErrorResult(job, error);
  } catch (const std::bad_alloc&) {
    return RuntimeErrorResult(job, RuntimeError(ErrorNumber::kOutOfMemory));
  }
}

// The worker's life: one job after another until the parent closes the request pipe.
void WorkerMain(int requestFd, int resultFd, const JobSettings& settings) {
  platform::PrepareWorkerHeap();
  platform::CapturedOutput captured;
  std::string request;
  while (platform::ReceiveFrame(requestFd, request, kLongestWireMessage)) {
    const Job job = DecodeJob(request);
    JobResult result = RunOneJob(job, settings);
    for (std::string& line : captured.TakeLines()) {
      result.messages.push_back({Severity::kDetail, std::move(line)});
    }
    if (!platform::SendFrame(resultFd, EncodeResult(result))) break;
  }
}

}  // namespace

WorkerPool::WorkerPool(int size, const JobSettings& settings)
    : size_(size < 1 ? 1 : size), settings_(settings) {
  workers_.reserve(static_cast<std::size_t>(size_));
}

WorkerPool::~WorkerPool() {
  // Idle workers see the end of their requests and leave, all at once; busy ones are ended.
  for (auto& worker : workers_) {
    worker.process.CloseRequests();
    if (worker.busy) worker.process.Kill();
  }
  workers_.clear();
}

bool WorkerPool::CanDispatch() const {
  if (static_cast<int>(workers_.size()) < size_) return true;
  for (const auto& worker : workers_) {
    if (!worker.busy) return true;
  }
  return false;
}

WorkerPool::Worker& WorkerPool::IdleWorker() {
  for (auto& worker : workers_) {
    if (!worker.busy) return worker;
  }
  workers_.emplace_back(platform::ChildProcess::Start(
      [this](int requestFd, int resultFd) { WorkerMain(requestFd, resultFd, settings_); }));
  return workers_.back();
}

void WorkerPool::Dispatch(std::uint64_t ticket, const Job& job) {
  Worker& worker = IdleWorker();
  worker.busy = true;
  worker.ticket = ticket;
  worker.input = job.fields.inputFileName;
  // A worker that died while idle shows up as a crash of this job in Wait().
  platform::SendFrame(worker.process.requestFd(), EncodeJob(job));
}

WorkerPool::Finished WorkerPool::Collect(Worker& worker, bool& died) {
  std::string payload;
  if (platform::ReceiveFrame(worker.process.resultFd(), payload, kLongestWireMessage)) {
    worker.busy = false;
    died = false;
    return {worker.ticket, DecodeResult(payload)};
  }
  died = true;
  worker.process.Kill();
  const int status = worker.process.Reap();
  JobResult crash;
  crash.outcome = Outcome::kCrashed;
  crash.messages.push_back({Severity::kError, "failed: the image library crashed on '" +
                                                  worker.input + "' (" +
                                                  platform::DescribeEnd(status) + ")"});
  return {worker.ticket, std::move(crash)};
}

std::vector<WorkerPool::Finished> WorkerPool::Wait(int wakeFd) {
  std::vector<int> fds;
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].busy) {
      fds.push_back(workers_[i].process.resultFd());
      owners.push_back(i);
    }
  }
  if (wakeFd >= 0) fds.push_back(wakeFd);
  std::vector<Finished> finished;
  std::vector<std::size_t> dead;
  for (const std::size_t ready : platform::WaitReadable(fds)) {
    if (ready >= owners.size()) continue;  // the wake descriptor: the caller looks
    bool died = false;
    finished.push_back(Collect(workers_[owners[ready]], died));
    if (died) dead.push_back(owners[ready]);
  }
  for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
    workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return finished;
}

void WorkerPool::KillAll() {
  for (auto& worker : workers_) worker.process.Kill();
  workers_.clear();
}

}  // namespace imgbatch
