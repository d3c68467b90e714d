#include "qmrpack/parallel/workers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class Workers : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VORN_THREADS");
    qmrpack::detail::workers_reset_state();
  }
};

// Every iteration is done exactly once, in contiguous ranges of at least the grain, whatever
// the thread count and loop size.
TEST_F(Workers, EveryIterationOnceInContiguousRanges) {
  for (int threads : {1, 2, 3, 7}) {
    workers_set_count(threads);
    for (std::int64_t n : {0, 1, 5, 64, 1000, 4099}) {
      for (std::int64_t grain : {1, 8, 100}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, n " + std::to_string(n) + ", grain " +
                     std::to_string(grain));
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
        std::atomic<int> ranges{0};
        std::atomic<bool> small{false};
        workers_for(n, grain, [&](std::int64_t begin, std::int64_t end) {
          ++ranges;
          if (end - begin < grain && end - begin < n) small = true;
          for (std::int64_t i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
        });
        for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
        EXPECT_FALSE(small.load());
        EXPECT_LE(ranges.load(), threads);
      }
    }
  }
}

// Chunks handed out to free threads: every iteration once, in chunks of the given size (the
// last one shorter); each thread's body runs once and keeps its state across its chunks; a loop
// inside a worker takes every chunk on its own thread.
TEST_F(Workers, ChunksGoToFreeThreadsEveryIterationOnce) {
  for (int threads : {1, 2, 3, 7}) {
    workers_set_count(threads);
    for (std::int64_t n : {0, 1, 5, 64, 1000, 4099}) {
      for (std::int64_t chunk : {1, 8, 100}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, n " + std::to_string(n) + ", chunk " +
                     std::to_string(chunk));
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
        std::atomic<bool> wrong_size{false};
        workers_for_chunks(n, chunk, [&](std::int64_t begin, std::int64_t end) {
          if (begin % chunk != 0 || (end - begin != chunk && end != n)) wrong_size = true;
          for (std::int64_t i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
        });
        for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
        EXPECT_FALSE(wrong_size.load());

        std::atomic<int> bodies{0};
        std::atomic<std::int64_t> total{0};
        using Next = std::function<bool(std::int64_t*, std::int64_t*)>;
        workers_for_each_thread(n, chunk, [&](const Next& next) {
          ++bodies;
          std::int64_t mine = 0;  // state kept from one chunk to the next
          std::int64_t begin = 0;
          std::int64_t end = 0;
          while (next(&begin, &end)) mine += end - begin;
          total += mine;
        });
        EXPECT_EQ(total.load(), n);
        EXPECT_LE(bodies.load(), threads);
      }
    }
  }
  workers_set_count(3);
  std::atomic<int> inner{0};
  workers_for(3, 1, [&](std::int64_t, std::int64_t) {
    workers_for_chunks(10, 3,
                       [&](std::int64_t b, std::int64_t e) { inner += static_cast<int>(e - b); });
  });
  EXPECT_EQ(inner.load(), 30);
}

TEST_F(Workers, NestedLoopsRunOnTheirThreadAndFailuresReachTheCaller) {
  workers_set_count(3);
  std::atomic<int> total{0};
  workers_for(6, 1, [&](std::int64_t begin, std::int64_t end) {
    workers_for(10, 1, [&](std::int64_t b, std::int64_t e) { total += static_cast<int>(e - b); });
    total += static_cast<int>(end - begin) * 100;
  });
  EXPECT_EQ(total.load(), 6 * 100 + 3 * 10);

  EXPECT_THROW(workers_for(9, 1,
                           [](std::int64_t begin, std::int64_t) {
                             if (begin > 0) throw std::runtime_error("worker");
                           }),
               std::runtime_error);
  // The pool is usable again afterwards.
  std::atomic<int> after{0};
  workers_for(9, 1, [&](std::int64_t b, std::int64_t e) { after += static_cast<int>(e - b); });
  EXPECT_EQ(after.load(), 9);
}

// A background thread given threads of its own runs its loops on them, at most that many,
// while the program's loop holds the pool; one given a single thread runs them alone.
TEST_F(Workers, ABackgroundThreadRunsItsLoopsOnThreadsOfItsOwn) {
  workers_set_count(4);
  for (int own : {1, 3}) {
    SCOPED_TRACE(own);
    std::atomic<bool> release{false};
    std::atomic<bool> holding{false};
    // The program's loop holds the pool until the background loop is done.
    std::thread program([&] {
      workers_for(4, 1, [&](std::int64_t, std::int64_t) {
        holding = true;
        while (!release) std::this_thread::yield();
      });
    });
    while (!holding) std::this_thread::yield();
    std::set<std::thread::id> ids;
    std::int64_t done = 0;
    std::thread background([&] {
      workers_give_this_thread(own);
      std::mutex m;
      workers_for(3000, 1, [&](std::int64_t b, std::int64_t e) {
        // Long enough that each of the threads takes its range.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
        done += e - b;
      });
    });
    background.join();
    release = true;
    program.join();
    EXPECT_EQ(done, 3000);
    EXPECT_EQ(static_cast<int>(ids.size()), own);
  }
}

TEST_F(Workers, CountFromTheEnvironment) {
  setenv("VORN_THREADS", "3", 1);
  qmrpack::detail::workers_reset_state();
  EXPECT_EQ(workers_count(), 3);
  setenv("VORN_THREADS", "100000", 1);
  qmrpack::detail::workers_reset_state();
  EXPECT_EQ(workers_count(), 256);
  unsetenv("VORN_THREADS");
  qmrpack::detail::workers_reset_state();
  const int affinity = workers_count();
  EXPECT_GE(affinity, 1);
  for (const char* bad : {"0", "-2", "two", "3x"}) {
    setenv("VORN_THREADS", bad, 1);
    qmrpack::detail::workers_reset_state();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(workers_count(), affinity) << bad;
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
