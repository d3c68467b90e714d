// What the page cache of one file takes in: a 256 MiB image array (one 8192 x 8192 float
// image) stored with pwrite in pieces of 8 MiB by `threads` threads, each piece's write-back
// started after its copy and its pages waited for and dropped four pieces behind (what the
// background writer of qmr files and its page keeper do, here all on the writing threads),
// into a file emptied before each round:
//
//   one_file    the threads write disjoint pieces of one file: the file system takes the
//               buffered writes of one file one at a time, so more threads do not make the
//               array reach the page cache sooner
//   own_files   each thread writes its share of the array into a file of its own
//
// The figures bound what a program writing one output file can reach per image, whatever the
// number of threads that compute it. The files lie in TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kArray = std::size_t{256} << 20;
constexpr std::size_t kPiece = std::size_t{8} << 20;
constexpr std::size_t kWindow = 4;

std::string temp_name(int n) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/page_cache_write_bench." +
         std::to_string(getpid()) + "." + std::to_string(n);
}

const unsigned char* source() {
  static unsigned char* const array = [] {
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(std::size_t{2} << 20, kArray));
    if (p == nullptr) std::abort();
    for (std::size_t i = 0; i < kArray; ++i) p[i] = static_cast<unsigned char>(i * 7);
    return p;
  }();
  return array;
}

bool store(int fd, const unsigned char* from, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd, from + done, n - done, static_cast<off_t>(at + done));
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void drop(int fd, std::uint64_t at, std::size_t n) {
  (void)sync_file_range(
      fd, static_cast<off_t>(at), static_cast<off_t>(n),
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)posix_fadvise(fd, static_cast<off_t>(at), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}

// Thread `t` of `threads` stores the pieces t, t + threads, ... of the array; into `fd` at
// their place in the array (one file) or one after the other from 0 (a file of its own).
bool write_share(int fd, int t, int threads, bool own_file) {
  const unsigned char* from = source();
  std::vector<std::uint64_t> written;
  for (std::size_t k = static_cast<std::size_t>(t); k * kPiece < kArray;
       k += static_cast<std::size_t>(threads)) {
    const std::uint64_t at = own_file ? written.size() * kPiece : k * kPiece;
    if (!store(fd, from + k * kPiece, kPiece, at)) return false;
    (void)sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(kPiece),
                          SYNC_FILE_RANGE_WRITE);
    written.push_back(at);
    if (written.size() > kWindow) drop(fd, written[written.size() - 1 - kWindow], kPiece);
  }
  const std::size_t first = written.size() > kWindow ? written.size() - kWindow : 0;
  for (std::size_t i = first; i < written.size(); ++i) drop(fd, written[i], kPiece);
  return true;
}

void run(benchmark::State& state, bool own_files) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<int> fds;
  for (int t = 0; t < (own_files ? threads : 1); ++t) {
    const int fd = open(temp_name(t).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      return;
    }
    fds.push_back(fd);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const int fd : fds) {
      if (ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate");
    }
    state.ResumeTiming();
    std::vector<std::thread> workers;
    std::vector<char> ok(static_cast<std::size_t>(threads), 0);
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ok[static_cast<std::size_t>(t)] =
            write_share(fds[own_files ? static_cast<std::size_t>(t) : 0], t, threads, own_files)
                ? 1
                : 0;
      });
    }
    for (std::thread& w : workers) w.join();
    if (std::count(ok.begin(), ok.end(), 0) != 0) state.SkipWithError("pwrite");
  }
  for (std::size_t t = 0; t < fds.size(); ++t) {
    close(fds[t]);
    unlink(temp_name(static_cast<int>(t)).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kArray));
}

void BM_one_file(benchmark::State& state) { run(state, false); }
void BM_own_files(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_one_file)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_own_files)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
