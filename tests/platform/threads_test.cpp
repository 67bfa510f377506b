// Work shared among threads: every piece runs once, the thread numbers stay in range, and a
// failure reaches the caller.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace imgbatch::platform {
namespace {

TEST(RunOnThreadsTest, EveryPieceOnceOnAThreadInRange) {
  for (const std::size_t pieces :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    SCOPED_TRACE(pieces);
    const std::size_t threads = ThreadsFor(pieces);
    EXPECT_GE(threads, 1u);
    EXPECT_LE(threads, std::max<std::size_t>(pieces, 1));
    EXPECT_LE(threads, kMostThreads);
    std::vector<std::atomic<int>> runs(pieces);
    std::atomic<bool> threadInRange{true};
    RunOnThreads(pieces, [&](std::size_t piece, std::size_t thread) {
      ++runs[piece];
      if (thread >= threads) threadInRange = false;
    });
    for (std::size_t piece = 0; piece < pieces; ++piece) EXPECT_EQ(runs[piece].load(), 1) << piece;
    EXPECT_TRUE(threadInRange.load());
  }
}

TEST(RunOnThreadsTest, AFailureIsThrownOnceAllHaveStopped) {
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  EXPECT_THROW(RunOnThreads(200,
                            [&](std::size_t piece, std::size_t) {
                              ++running;
                              if (piece == 17) {
                                --running;
                                throw std::runtime_error("piece 17");
                              }
                              ++finished;
                              --running;
                            }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);  // nothing still runs when the caller gets the failure
  EXPECT_LT(finished.load(), 200);
}

}  // namespace
}  // namespace imgbatch::platform
