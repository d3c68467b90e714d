#pragma once
// One pool of worker threads per process for loops whose iterations are independent (rows of an
// image, ranges of an array). The pool is made on first use and reused by every later loop.
//
// A loop is split into contiguous ranges, one per thread, and every iteration is done by exactly
// one thread; callers give each iteration its own outputs, so results do not depend on the
// number of threads or on their scheduling. The calling thread takes the first range itself and
// returns when every range is done.
//
// The number of threads is taken from the environment variable VORN_THREADS when it holds a
// positive number (1: no worker threads), otherwise from the CPUs the process may run on (its
// affinity mask). A loop started from inside a worker, from a second thread while the pool is
// busy, or in a child process made by fork runs on the calling thread alone.

#include <cstdint>
#include <functional>

/// Number of threads that workers_for uses (at least 1).
int workers_count();

/// Sets the number of threads for later loops (tests and benchmarks); `count` <= 0 restores the
/// default from VORN_THREADS or the affinity mask.
void workers_set_count(int count);

/// Makes every loop started later on the calling thread run on that thread alone: for a
/// background thread whose work must not take the pool from the program's own loops.
void workers_keep_to_this_thread();

/// Makes every loop started later on the calling thread run on `count` threads of its own (the
/// caller and count - 1 threads made for it), apart from the pool: for a background thread
/// whose work overlaps the program's loops without taking the pool from them. A count of 1 or
/// less is workers_keep_to_this_thread.
void workers_give_this_thread(int count);

/// Runs `body(begin, end)` (I) over the ranges of [0, n) and waits for all of them. Each range
/// holds at least `grain` iterations (except when n itself is smaller), so that small loops are
/// not spread over threads that would cost more than they save. Nothing is done for n <= 0.
void workers_for(std::int64_t n, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body);

/// Runs `body(begin, end)` (I) over chunks of `chunk` iterations of [0, n) (the last one
/// shorter), handed out to the threads as they become free, and waits for all of them. Every
/// chunk is done by exactly one thread; a thread that the system lets run less than the others
/// then does fewer chunks instead of holding the others up. Nothing is done for n <= 0.
void workers_for_chunks(std::int64_t n, std::int64_t chunk,
                        const std::function<void(std::int64_t, std::int64_t)>& body);

/// Runs `body(next)` (I) once on each thread of a loop over chunks of `chunk` iterations of
/// [0, n): `next(&begin, &end)` hands out the next chunk and returns false when none is left.
/// For loops that keep state of their own per thread from one chunk to the next.
void workers_for_each_thread(
    std::int64_t n, std::int64_t chunk,
    const std::function<void(const std::function<bool(std::int64_t*, std::int64_t*)>&)>& body);

namespace qmrpack::detail {
/// Forgets a count set with workers_set_count (test fixtures).
void workers_reset_state();
}  // namespace qmrpack::detail
