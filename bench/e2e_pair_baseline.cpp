// e2e_pair_baseline: what one vorn_pinv run on a single pair of images costs at the least.
// Reads the first block (header and float image) of each of two input files into freshly
// allocated buffers, writes the mean of the two images into a freshly allocated output
// buffer, and writes the header of the first input followed by that image with fwrite, then
// prints the time this took. bench/scripts/e2e_vorn_pinv.sh sets a one-pair vorn_pinv process
// against it.
//
// The buffers are allocated inside the timed span and are never initialised before use: the
// reads and the mean loop are their first touch, so the figure includes the first-touch cost
// of three image-sized buffers, as a fresh process of the program pays it.

#include <chrono>
#include <cinttypes>
#include <cstddef>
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
      "usage: e2e_pair_baseline OUTPUT INPUT1 INPUT2 HEADER_BYTES IMAGE_BYTES\n"
      "Reads the first HEADER_BYTES bytes (the header) and the next IMAGE_BYTES bytes (an\n"
      "image of floats) of INPUT1 and of INPUT2 with fread into new buffers, computes the\n"
      "mean of the two images into a new buffer, writes the header of INPUT1 and the mean\n"
      "into OUTPUT with fwrite (created or replaced), and prints the bytes moved and the\n"
      "seconds taken.\n",
      out);
}

// Reads the header and the image that start INPUT; false (with a message) on any failure,
// including a file shorter than both.
bool read_block(const char* name, char* header, std::size_t header_bytes, float* image,
                std::size_t image_bytes) {
  File in(std::fopen(name, "rb"));
  if (!in) {
    fprintf(stderr, "e2e_pair_baseline: cannot open %s\n", name);
    return false;
  }
  if (std::fread(header, 1, header_bytes, in.get()) != header_bytes ||
      std::fread(image, 1, image_bytes, in.get()) != image_bytes) {
    fprintf(stderr, "e2e_pair_baseline: cannot read %zu + %zu bytes of %s\n", header_bytes,
            image_bytes, name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
    usage(stdout);
    return 0;
  }
  if (argc != 6) {
    usage(stderr);
    return 1;
  }
  const char* output = argv[1];
  const char* input1 = argv[2];
  const char* input2 = argv[3];
  std::uint64_t header_bytes = 0;
  std::uint64_t image_bytes = 0;
  if (!parse_size(argv[4], &header_bytes) || header_bytes > (std::uint64_t{1} << 32)) {
    fprintf(stderr, "e2e_pair_baseline: bad header size: %s\n", argv[4]);
    return 1;
  }
  if (!parse_size(argv[5], &image_bytes) || image_bytes == 0 || image_bytes % sizeof(float) != 0 ||
      image_bytes > (std::uint64_t{1} << 34)) {
    fprintf(stderr, "e2e_pair_baseline: bad image size: %s\n", argv[5]);
    return 1;
  }
  const std::size_t pixels = static_cast<std::size_t>(image_bytes / sizeof(float));

  const auto start = std::chrono::steady_clock::now();
  // The headers are small; only the images are left uninitialised, so that their first touch
  // happens where the program's would: in the read and in the computation.
  std::vector<char> header1(header_bytes);
  std::vector<char> header2(header_bytes);
  const auto image1 = std::make_unique_for_overwrite<float[]>(pixels);
  const auto image2 = std::make_unique_for_overwrite<float[]>(pixels);
  if (!read_block(input1, header1.data(), header1.size(), image1.get(), image_bytes) ||
      !read_block(input2, header2.data(), header2.size(), image2.get(), image_bytes)) {
    return 1;
  }
  const auto mean = std::make_unique_for_overwrite<float[]>(pixels);
  for (std::size_t k = 0; k < pixels; ++k) mean[k] = 0.5f * (image1[k] + image2[k]);

  File out(std::fopen(output, "wb"));
  if (!out) {
    fprintf(stderr, "e2e_pair_baseline: cannot create %s\n", output);
    return 1;
  }
  if (std::fwrite(header1.data(), 1, header1.size(), out.get()) != header1.size() ||
      std::fwrite(mean.get(), 1, image_bytes, out.get()) != image_bytes) {
    fprintf(stderr, "e2e_pair_baseline: cannot write %s\n", output);
    return 1;
  }
  // fclose flushes the last buffered bytes, which belong to the timed span.
  if (std::fclose(out.release()) != 0) {
    fprintf(stderr, "e2e_pair_baseline: cannot write %s\n", output);
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("read %" PRIu64 " bytes, wrote %" PRIu64 " bytes in %.3f s\n",
         2 * (header_bytes + image_bytes), header_bytes + image_bytes, seconds);
  return 0;
}
