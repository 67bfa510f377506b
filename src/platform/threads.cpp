// A plain fork-join over std::thread: pieces handed out one at a time by an atomic counter.
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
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

}  // namespace imgbatch::platform
