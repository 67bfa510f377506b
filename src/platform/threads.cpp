// A plain fork-join over std::thread: pieces handed out one at a time by an atomic counter; a
// kept pool of the same for workers; processor tokens in a pipe.
#include "platform/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system_info.h"

namespace imgbatch::platform {

std::size_t ThreadsFor(std::size_t pieces) {
  const auto processors = static_cast<std::size_t>(std::max(AvailableProcessors(), 1));
  return std::max<std::size_t>(1, std::min({processors, kMostThreads, pieces}));
}

void RunOnThreads(std::size_t pieces,
                  const std::function<void(std::size_t piece, std::size_t thread)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&](std::size_t thread) {
    for (;;) {
      const std::size_t piece = next.fetch_add(1);
      if (piece >= pieces || failed.load()) return;
      try {
        work(piece, thread);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failureLock);
        if (!failure) failure = std::current_exception();
        failed = true;
      }
    }
  };
  const std::size_t threads = ThreadsFor(pieces);
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run, t);
  } catch (const std::system_error&) {
    // No more threads to be had: those started (and this one) do the rest.
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// ---- ThreadPool --------------------------------------------------------------------------

struct ThreadPool::Shared {
  std::mutex lock;
  std::condition_variable wake;  // a new run, or the end
  std::condition_variable done;  // a helper has left the run
  std::vector<pthread_t> threads;
  std::size_t most = 0;      // the helpers the pool may start
  bool cannotStart = false;  // a start failed: the pool stays at the helpers it has
  std::uint64_t generation = 0;
  bool stopping = false;
  // The current run.
  const Work* work = nullptr;
  std::size_t pieces = 0;
  std::size_t helpersWanted = 0;  // helpers 1 .. helpersWanted take part
  std::size_t helpersInside = 0;  // helpers wanted that have not yet left the run
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  // Growing the run: the most helpers it may have, and who to ask (none: it does not grow).
  const More* more = nullptr;
  std::size_t helpersMost = 0;
  std::atomic<std::size_t> helpersJoined{0};  // helpersWanted, for a look without the lock
  std::atomic<bool> asking{false};            // a call of `more` is under way

  struct HelperStart {
    Shared* shared;
    std::size_t index;   // 1 .. most
    std::uint64_t seen;  // the generation before the run the helper was started for
  };

  // Takes pieces until none are left; `thread` is the caller's index in the run.
  void TakePieces(std::size_t thread) {
    for (;;) {
      const std::size_t piece = next.fetch_add(1);
      if (piece >= pieces || failed.load()) return;
      if (more != nullptr) Grow(piece);
      try {
        (*work)(piece, thread);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(lock);
        if (!failure) failure = std::current_exception();
        failed = true;
      }
    }
  }

  // Asks for threads for the pieces after `piece` that no thread is free for, and lets those
  // granted join the run.
  void Grow(std::size_t piece);

  // Starts helpers until there are `count` (at most `most`); called under `lock`. A helper
  // started takes part in the first run whose generation differs from `seen`.
  void StartHelpers(std::size_t count, std::uint64_t seen);
  // A helper's life: each run it is wanted for, until the pool ends.
  static void* HelperBody(void* argument);
};

namespace {

// The helpers' stacks: the work is a deflate of a slice, which needs little.
constexpr std::size_t kHelperStackBytes = std::size_t{1} << 20;

}  // namespace

void* ThreadPool::Shared::HelperBody(void* argument) {
  const HelperStart begun = *static_cast<HelperStart*>(argument);
  delete static_cast<HelperStart*>(argument);
  Shared& shared = *begun.shared;
  std::uint64_t seen = begun.seen;
  std::unique_lock<std::mutex> hold(shared.lock);
  for (;;) {
    // A run it is wanted for: at its start, or once it has grown.
    shared.wake.wait(hold, [&] {
      return shared.stopping || (shared.generation != seen && begun.index <= shared.helpersWanted);
    });
    if (shared.stopping) return nullptr;
    seen = shared.generation;
    hold.unlock();
    shared.TakePieces(begun.index);
    hold.lock();
    if (--shared.helpersInside == 0) shared.done.notify_all();
  }
}

void ThreadPool::Shared::Grow(std::size_t piece) {
  // The pieces after this one, less one for each other thread that will take one.
  const std::size_t waiting = pieces - piece - 1;
  const auto worthAsking = [&](std::size_t joined) {
    return joined < helpersMost && waiting > joined;
  };
  if (!worthAsking(helpersJoined.load(std::memory_order_relaxed))) return;
  if (asking.exchange(true, std::memory_order_acquire)) return;
  // Only the thread holding `asking` changes helpersJoined while the run goes on.
  const std::size_t joined = helpersJoined.load(std::memory_order_relaxed);
  if (worthAsking(joined)) {
    const std::size_t granted =
        std::min((*more)(std::min(helpersMost - joined, waiting - joined)), helpersMost - joined);
    if (granted > 0) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        try {
          StartHelpers(joined + granted, generation - 1);
        } catch (const std::exception&) {
          cannotStart = true;  // no memory for another thread: those running do the rest
        }
        const std::size_t now = std::max(joined, std::min(joined + granted, threads.size()));
        helpersInside += now - joined;
        helpersWanted = now;
        helpersJoined.store(now, std::memory_order_relaxed);
      }
      wake.notify_all();
    }
  }
  asking.store(false, std::memory_order_release);
}

void ThreadPool::Shared::StartHelpers(std::size_t count, std::uint64_t seen) {
  count = std::min(count, most);
  if (threads.size() >= count || cannotStart) return;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kHelperStackBytes);
  while (threads.size() < count) {
    auto* start = new HelperStart{this, threads.size() + 1, seen};
    pthread_t thread;
    if (pthread_create(&thread, &attributes, HelperBody, start) != 0) {
      delete start;
      cannotStart = true;  // no more threads to be had: those started do the work
      break;
    }
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
}

ThreadPool::ThreadPool(std::size_t helpers) : shared_(std::make_unique<Shared>()) {
  shared_->most = helpers;
  shared_->threads.reserve(helpers);  // so that recording a started thread cannot fail
}

ThreadPool::~ThreadPool() {
  {
    const std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  for (const pthread_t thread : shared_->threads) pthread_join(thread, nullptr);
}

std::size_t ThreadPool::size() const {
  return shared_->most + 1;
}

void ThreadPool::Run(std::size_t pieces, std::size_t threads, const Work& work) {
  Run(pieces, threads, threads, work, More{});
}

void ThreadPool::Run(std::size_t pieces, std::size_t threads, std::size_t most, const Work& work,
                     const More& more) {
  Shared& shared = *shared_;
  const std::size_t cap =
      pieces == 0 ? 0 : std::min({std::max({most, threads, std::size_t{1}}), size(), pieces}) - 1;
  std::size_t helpers = std::min(cap, threads == 0 ? 0 : threads - 1);
  {
    const std::lock_guard<std::mutex> hold(shared.lock);
    // Helpers start when a run first wants them; one started here sees this run as new.
    shared.StartHelpers(helpers, shared.generation);
    helpers = std::min(helpers, shared.threads.size());
    shared.work = &work;
    shared.pieces = pieces;
    shared.next = 0;
    shared.failed = false;
    shared.failure = nullptr;
    shared.helpersWanted = helpers;
    shared.helpersInside = helpers;
    shared.helpersJoined.store(helpers, std::memory_order_relaxed);
    shared.helpersMost = cap;
    shared.more = more && cap > helpers ? &more : nullptr;
    ++shared.generation;
  }
  if (helpers > 0) shared.wake.notify_all();
  shared.TakePieces(0);
  std::unique_lock<std::mutex> hold(shared.lock);
  shared.done.wait(hold, [&] { return shared.helpersInside == 0; });
  shared.work = nullptr;
  shared.more = nullptr;
  shared.helpersWanted = 0;
  if (shared.failure) std::rethrow_exception(shared.failure);
}

// ---- ProcessorTokens ---------------------------------------------------------------------

ProcessorTokens::ProcessorTokens() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;  // no tokens: every job on one thread
  readFd_ = ends[0];
  writeFd_ = ends[1];
}

ProcessorTokens::~ProcessorTokens() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

std::vector<int> ProcessorTokens::Descriptors() const {
  if (readFd_ < 0) return {};
  return {readFd_, writeFd_};
}

void ProcessorTokens::Lend(std::size_t count) {
  if (writeFd_ < 0) return;
  static const char kTokens[64] = {};
  while (count > 0) {
    const ssize_t written = ::write(writeFd_, kTokens, std::min(count, sizeof kTokens));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a full pipe: the processors beyond it stay unlent
    count -= static_cast<std::size_t>(written);
  }
}

std::size_t ProcessorTokens::Take(std::size_t most) {
  if (readFd_ < 0 || most == 0) return 0;
  char tokens[64];
  for (;;) {
    const ssize_t got = ::read(readFd_, tokens, std::min(most, sizeof tokens));
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

}  // namespace imgbatch::platform
