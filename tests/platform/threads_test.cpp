// Work shared among threads: every piece runs once, the thread numbers stay in range, and a
// failure reaches the caller; the same of a kept pool from one run to the next; processor tokens
// taken without waiting.
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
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

struct PoolRunCase {
  std::size_t helpers;
  std::size_t pieces;
  std::size_t threads;  // asked for
  std::size_t most;     // the thread numbers stay below this
};

TEST(ThreadPoolTest, EveryPieceOnceOnAThreadInRangeRunAfterRun) {
  const PoolRunCase cases[] = {
      {0, 50, 4, 1},   // no helpers: the caller does it all
      {3, 0, 4, 1},    // nothing to do
      {3, 1, 4, 1},    // one piece: no helper is woken for it
      {3, 200, 2, 2},  // fewer threads asked for than the pool has
      {3, 200, 9, 4},  // more asked for than it has
  };
  for (const PoolRunCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.pieces << " pieces, "
                                    << c.threads << " threads");
    ThreadPool pool(c.helpers);
    EXPECT_EQ(pool.size(), c.helpers + 1);
    for (int run = 0; run < 3; ++run) {
      std::vector<std::atomic<int>> runs(c.pieces);
      std::atomic<bool> threadInRange{true};
      pool.Run(c.pieces, c.threads, [&](std::size_t piece, std::size_t thread) {
        ++runs[piece];
        if (thread >= c.most) threadInRange = false;
      });
      for (std::size_t piece = 0; piece < c.pieces; ++piece) {
        EXPECT_EQ(runs[piece].load(), 1) << "run " << run << ", piece " << piece;
      }
      EXPECT_TRUE(threadInRange.load());
    }
  }
}

TEST(ThreadPoolTest, HelpersShareTheWork) {
  ThreadPool pool(3);
  std::mutex lock;
  std::set<std::thread::id> seen;
  std::set<std::size_t> numbers;
  // Each piece waits a little, so that the caller cannot take all of them before the helpers wake.
  pool.Run(64, 4, [&](std::size_t, std::size_t thread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::lock_guard<std::mutex> hold(lock);
    seen.insert(std::this_thread::get_id());
    numbers.insert(thread);
  });
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(seen.size(), numbers.size());  // one number for each thread
}

TEST(ThreadPoolTest, AFailureIsThrownOnceAllHaveStoppedAndThePoolGoesOn) {
  ThreadPool pool(3);
  std::atomic<int> running{0};
  EXPECT_THROW(pool.Run(200, 4,
                        [&](std::size_t piece, std::size_t) {
                          ++running;
                          std::this_thread::sleep_for(std::chrono::microseconds(100));
                          --running;
                          if (piece == 17) throw std::runtime_error("piece 17");
                        }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
  std::atomic<int> done{0};
  pool.Run(10, 4, [&](std::size_t, std::size_t) { ++done; });
  EXPECT_EQ(done.load(), 10);
}

// A run begun on the caller alone takes in the threads granted while it goes on: the late ones
// get pieces, every piece still runs once, the thread numbers stay below `most`, `more` is never
// asked for more than could still help, and the next run starts without them.
TEST(ThreadPoolTest, ARunGrowsByTheThreadsGrantedWhilePiecesRemain) {
  struct GrowCase {
    std::size_t helpers;
    std::size_t pieces;
    std::size_t most;
    std::size_t grantFrom;  // `more` grants nothing before its call of this number (from 1)
  };
  const GrowCase cases[] = {
      {7, 64, 4, 1},  // granted at the first ask
      {7, 64, 8, 5},  // granted after some pieces ran on the caller alone
      {2, 64, 8, 3},  // the pool has fewer threads than `most`
      {7, 3, 8, 1},   // three pieces: at most two more threads can help
      {7, 1, 8, 1},   // one piece: nothing to ask for
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.pieces << " pieces, most "
                                    << c.most << ", granted from ask " << c.grantFrom);
    ThreadPool pool(c.helpers);
    const std::size_t limit = std::min({c.most, c.helpers + 1, c.pieces});
    std::vector<std::atomic<int>> runs(c.pieces);
    std::mutex lock;
    std::set<std::size_t> numbers;
    std::size_t asks = 0;
    std::size_t granted = 0;
    std::size_t largestAsk = 0;
    pool.Run(
        c.pieces, 1, c.most,
        [&](std::size_t piece, std::size_t thread) {
          ++runs[piece];
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::lock_guard<std::mutex> hold(lock);
          numbers.insert(thread);
        },
        [&](std::size_t count) {
          ++asks;  // one call at a time, so no lock
          largestAsk = std::max(largestAsk, count);
          const std::size_t grant = asks >= c.grantFrom ? count : 0;
          granted += grant;
          return grant;
        });
    for (std::size_t piece = 0; piece < c.pieces; ++piece) {
      EXPECT_EQ(runs[piece].load(), 1) << "piece " << piece;
    }
    EXPECT_LE(granted, limit - 1);
    EXPECT_LE(largestAsk, limit - 1);
    EXPECT_LT(*numbers.rbegin(), limit);
    if (limit > 1 && c.pieces > 2 * c.grantFrom) {
      EXPECT_GT(numbers.size(), 1u) << "no thread joined";
    }
    if (limit == 1) {
      EXPECT_EQ(asks, 0u);
    }

    // The next run that asks for one thread gets that one only.
    std::set<std::size_t> later;
    pool.Run(20, 1, [&](std::size_t, std::size_t thread) {
      const std::lock_guard<std::mutex> hold(lock);
      later.insert(thread);
    });
    EXPECT_EQ(later, std::set<std::size_t>{0});
  }
}

// A failure in a grown run reaches the caller once every thread, late ones too, has stopped.
TEST(ThreadPoolTest, AFailureInAGrownRunIsThrownOnceAllHaveStopped) {
  ThreadPool pool(5);
  std::atomic<int> running{0};
  EXPECT_THROW(pool.Run(
                   200, 1, 6,
                   [&](std::size_t piece, std::size_t) {
                     ++running;
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                     --running;
                     if (piece == 40) throw std::runtime_error("piece 40");
                   },
                   [](std::size_t count) { return count; }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);
}

TEST(ProcessorTokensTest, TakesWhatIsLentWithoutWaiting) {
  ProcessorTokens tokens;
  EXPECT_EQ(tokens.Take(4), 0u);  // none lent: at once, nothing
  tokens.Lend(3);
  EXPECT_EQ(tokens.Take(0), 0u);
  EXPECT_EQ(tokens.Take(2), 2u);
  EXPECT_EQ(tokens.Take(5), 1u);
  EXPECT_EQ(tokens.Take(5), 0u);
  tokens.GiveBack(2);
  tokens.Lend(100);                  // more than one write's worth
  EXPECT_EQ(tokens.Take(200), 64u);  // one read takes at most 64
  EXPECT_EQ(tokens.Take(200), 38u);
}

TEST(ProcessorTokensTest, AForkedChildTakesWhatTheParentLends) {
  ProcessorTokens tokens;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::size_t got = 0;
    for (int tries = 0; tries < 2000 && got < 5; ++tries) {
      got += tokens.Take(5 - got);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tokens.GiveBack(got);
    ::_exit(got == 5 ? 0 : 1);
  }
  tokens.Lend(5);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(tokens.Take(10), 5u);  // given back
}

}  // namespace
}  // namespace imgbatch::platform
