#include "qmrpack/parallel/workers.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// More threads than this gain nothing on any machine the program runs on, and a mistyped
// VORN_THREADS must not start a million of them.
constexpr int kMaxThreads = 256;

int default_count() {
  const char* text = std::getenv("VORN_THREADS");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end == '\0' && value > 0) return static_cast<int>(std::min<long>(value, kMaxThreads));
    static std::once_flag warned;
    std::call_once(warned, [text] {
      std::fprintf(stderr, "warning: VORN_THREADS=%s is not a positive number, ignored\n", text);
    });
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::min(n, kMaxThreads);
  }
  return 1;
}

struct Settings {
  std::atomic<int> count{0};  // 0: not decided yet
};

Settings& settings() {
  static Settings s;
  return s;
}

thread_local bool tl_in_worker = false;

// Fork-join over a fixed set of threads. Every loop is one generation: the caller publishes the
// body and the number of parts, the workers with an index below it take their part, and the last
// one to finish wakes the caller.
class Pool {
 public:
  Pool() : owner_(getpid()) {}

  // Runs the loop, or returns false when it must run on the calling thread (another loop is in
  // progress, or this is a forked child whose threads do not exist).
  bool run(std::int64_t n, int parts, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (getpid() != owner_) return false;
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    if (!grow(parts - 1)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &body;
      n_ = n;
      parts_ = parts;
      pending_ = parts - 1;
      error_ = nullptr;
      ++generation_;
    }
    work_.notify_all();
    std::exception_ptr mine;
    try {
      body(0, range_end(n, 0, parts));
    } catch (...) {
      mine = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    body_ = nullptr;
    if (mine) std::rethrow_exception(mine);
    if (error_) std::rethrow_exception(error_);
    return true;
  }

 private:
  static std::int64_t range_end(std::int64_t n, int part, int parts) {
    // n * (part + 1) fits: n is an image extent or an element count far below 2^62.
    return n * (part + 1) / parts;
  }

  // Makes sure that at least `count` worker threads exist.
  bool grow(int count) {
    try {
      while (static_cast<int>(started_) < count) {
        const int index = static_cast<int>(started_) + 1;
        // The pool outlives every thread (it is never destroyed), so they may stay detached and
        // blocked in wait() while the process ends.
        std::thread(&Pool::work, this, index).detach();
        ++started_;
      }
    } catch (const std::exception&) {
      return static_cast<int>(started_) >= count;
    }
    return true;
  }

  void work(int index) {
    tl_in_worker = true;
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
      std::int64_t n = 0;
      int parts = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (index >= parts_) continue;
        body = body_;
        n = n_;
        parts = parts_;
      }
      std::exception_ptr failure;
      try {
        (*body)(range_end(n, index - 1, parts), range_end(n, index, parts));
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !error_) error_ = failure;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  const pid_t owner_;
  std::mutex busy_;  // held by the thread whose loop is running
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::size_t started_ = 0;
  std::uint64_t generation_ = 0;
  const std::function<void(std::int64_t, std::int64_t)>* body_ = nullptr;
  std::int64_t n_ = 0;
  int parts_ = 0;
  int pending_ = 0;
  std::exception_ptr error_;
};

Pool& pool() {
  // Never destroyed: detached workers wait on it until the process ends.
  static Pool* const p = std::make_unique<Pool>().release();
  return *p;
}

// A background thread's own threads (workers_give_this_thread), and how many of them a loop of
// that thread takes, itself included.
thread_local Pool* tl_own_pool = nullptr;
thread_local int tl_own_count = 0;

int loop_threads() { return tl_own_pool != nullptr ? tl_own_count : workers_count(); }

}  // namespace

int workers_count() {
  Settings& s = settings();
  int n = s.count.load(std::memory_order_relaxed);
  if (n == 0) {
    n = default_count();
    s.count.store(n, std::memory_order_relaxed);
  }
  return n;
}

void workers_set_count(int count) {
  settings().count.store(count > 0 ? std::min(count, kMaxThreads) : 0, std::memory_order_relaxed);
}

void workers_keep_to_this_thread() { tl_in_worker = true; }

void workers_give_this_thread(int count) {
  if (count <= 1) {
    workers_keep_to_this_thread();
    return;
  }
  try {
    // Never destroyed, as the pool: its threads wait on it until the process ends, and the
    // threads that call this live as long.
    tl_own_pool = std::make_unique<Pool>().release();
    tl_own_count = std::min(count, kMaxThreads);
  } catch (const std::bad_alloc&) {
    workers_keep_to_this_thread();
  }
}

void workers_for(std::int64_t n, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (n <= 0) return;
  const std::int64_t g = std::max<std::int64_t>(grain, 1);
  const std::int64_t useful = std::max<std::int64_t>(n / g, 1);
  const int parts = static_cast<int>(std::min<std::int64_t>(loop_threads(), useful));
  if (parts > 1 && !tl_in_worker) {
    Pool& p = tl_own_pool != nullptr ? *tl_own_pool : pool();
    if (p.run(n, parts, body)) return;
  }
  body(0, n);
}

void workers_for_each_thread(
    std::int64_t n, std::int64_t chunk,
    const std::function<void(const std::function<bool(std::int64_t*, std::int64_t*)>&)>& body) {
  if (n <= 0) return;
  const std::int64_t c = std::max<std::int64_t>(chunk, 1);
  std::atomic<std::int64_t> taken{0};
  const std::function<bool(std::int64_t*, std::int64_t*)> next = [&](std::int64_t* begin,
                                                                     std::int64_t* end) {
    const std::int64_t b = taken.fetch_add(c, std::memory_order_relaxed);
    if (b >= n) return false;
    *begin = b;
    *end = std::min(n, b + c);
    return true;
  };
  const std::int64_t chunks = (n + c - 1) / c;
  // One range per thread: each takes chunks until none is left.
  workers_for(std::min<std::int64_t>(loop_threads(), chunks), 1,
              [&](std::int64_t first, std::int64_t last) {
                if (first < last) body(next);
              });
}

void workers_for_chunks(std::int64_t n, std::int64_t chunk,
                        const std::function<void(std::int64_t, std::int64_t)>& body) {
  workers_for_each_thread(n, chunk,
                          [&](const std::function<bool(std::int64_t*, std::int64_t*)>& next) {
                            std::int64_t begin = 0;
                            std::int64_t end = 0;
                            while (next(&begin, &end)) body(begin, end);
                          });
}

namespace qmrpack::detail {
void workers_reset_state() { workers_set_count(0); }
}  // namespace qmrpack::detail
