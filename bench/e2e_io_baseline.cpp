// e2e_io_baseline: the file traffic of a vorn_pinv run without any of its work. Reads every
// input file completely with fread and writes as many bytes as the run wrote with fwrite,
// through one reused buffer, and prints the time this took. bench/scripts/e2e_vorn_pinv.sh sets the
// program's time against it.
//
// The buffer has the size of one image (option -b) and is allocated once; its first-touch
// cost is paid once, inside the timed span, by the first read.

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/e2e_common.h"

namespace {

using e2e::File;
using e2e::parse_size;

void usage(FILE* out) {
  fputs(
      "usage: e2e_io_baseline [-b buffer_bytes] OUTPUT OUTPUT_BYTES INPUT...\n"
      "Reads every INPUT to its end with fread, then writes OUTPUT_BYTES bytes into OUTPUT\n"
      "with fwrite (created or replaced), and prints the bytes moved and the seconds taken.\n"
      "  -b buffer_bytes  size of the one buffer used for both (default 16777216, one\n"
      "                   2048 x 2048 float image)\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t buffer_bytes = std::uint64_t{16} << 20;
  int i = 1;
  if (i < argc && (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help"))) {
    usage(stdout);
    return 0;
  }
  if (i + 1 < argc && !std::strcmp(argv[i], "-b")) {
    if (!parse_size(argv[i + 1], &buffer_bytes) || buffer_bytes == 0 ||
        buffer_bytes > (std::uint64_t{1} << 32)) {
      fprintf(stderr, "e2e_io_baseline: bad buffer size: %s\n", argv[i + 1]);
      return 1;
    }
    i += 2;
  }
  if (argc - i < 3) {
    usage(stderr);
    return 1;
  }
  const char* output = argv[i];
  std::uint64_t output_bytes = 0;
  if (!parse_size(argv[i + 1], &output_bytes)) {
    fprintf(stderr, "e2e_io_baseline: bad byte count: %s\n", argv[i + 1]);
    return 1;
  }
  std::vector<char> buffer(buffer_bytes);

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t read_bytes = 0;
  for (int k = i + 2; k < argc; ++k) {
    File in(std::fopen(argv[k], "rb"));
    if (!in) {
      fprintf(stderr, "e2e_io_baseline: cannot open %s\n", argv[k]);
      return 1;
    }
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) read_bytes += got;
    if (std::ferror(in.get())) {
      fprintf(stderr, "e2e_io_baseline: cannot read %s\n", argv[k]);
      return 1;
    }
  }
  File out(std::fopen(output, "wb"));
  if (!out) {
    fprintf(stderr, "e2e_io_baseline: cannot create %s\n", output);
    return 1;
  }
  for (std::uint64_t left = output_bytes; left > 0;) {
    const std::size_t n = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    if (std::fwrite(buffer.data(), 1, n, out.get()) != n) {
      fprintf(stderr, "e2e_io_baseline: cannot write %s\n", output);
      return 1;
    }
    left -= n;
  }
  // fclose flushes the last buffered bytes, which belong to the timed span.
  if (std::fclose(out.release()) != 0) {
    fprintf(stderr, "e2e_io_baseline: cannot write %s\n", output);
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("read %" PRIu64 " bytes, wrote %" PRIu64 " bytes in %.3f s\n", read_bytes, output_bytes,
         seconds);
  return 0;
}
