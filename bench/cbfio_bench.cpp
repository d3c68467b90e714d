// Reading a Pilatus 6M frame (2463 x 2527 counts) from a CBF file, beside its parts.
//
// The fixture holds counts of a few photons per pixel with bright spots, the gaps between
// modules (-1) and a few bad pixels (-2), as the detector writes them: byte-offset compressed
// to about one byte per pixel, with its Content-MD5.
//
//   decode          cbf_decode_byte_offset of the frame's binary into 32-bit counts
//                   (target: 500 million pixels per second or more per core)
//   qmr_read/qmr    qmr_read_data of the same frame stored uncompressed in a qmr file as
//                   32-bit integers, read as float
//   qmr_read/cbf    qmr_read_data of the CBF frame, read as float: the binary read, its MD5
//                   checked, decoded, the invalid pixels made dummies, converted (target: at
//                   most 1.5 x (qmr_read/qmr + decode))
//
//   qmr_read/cbf without MD5   the same frame in a CBF file without Content-MD5
//   md5             the Content-MD5 of the binary alone
//
// Every read goes into a float buffer allocated and touched before the timed loop; the file is
// in the page cache after the first iteration. Both readers run with 1 and with 2 threads (the
// suite's pool: the qmr reader converts in pieces on them; the CBF reader digests the pieces of
// the binary on one as the other reads them, and that one then decodes straight into floats);
// the decoder runs on one thread.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_work_dir.h"
#include "qmrpack/formats/cbfio.h"
#include "qmrpack/formats/cbfio_internal.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

constexpr int kWidth = 2463;
constexpr int kHeight = 2527;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;

std::vector<std::int32_t> frame() {
  std::mt19937 rng(7);
  std::poisson_distribution<int> photons(3.0);
  std::vector<std::int32_t> v(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) {
    const std::size_t x = i % kWidth;
    const std::size_t y = i / kWidth;
    // Module gaps of the 6M: 7 columns after every 487, 17 rows after every 195.
    if (x % 494 >= 487 || y % 212 >= 195) {
      v[i] = -1;
    } else if (i % 99991 == 0) {
      v[i] = -2;
    } else {
      v[i] = photons(rng) + (i % 9973 == 0 ? 50000 : 0);
    }
  }
  return v;
}

void put(std::string& s, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

std::string byte_offset(const std::vector<std::int32_t>& values) {
  std::string out;
  out.reserve(values.size() + values.size() / 8);
  std::int64_t previous = 0;
  for (const std::int32_t v : values) {
    const std::int64_t d = v - previous;
    previous = v;
    if (d > -128 && d < 128) {
      put(out, static_cast<std::uint64_t>(d), 1);
    } else if (d > -32768 && d < 32768) {
      put(out, 0x80, 1);
      put(out, static_cast<std::uint64_t>(d), 2);
    } else {
      put(out, 0x80, 1);
      put(out, 0x8000, 2);
      put(out, static_cast<std::uint64_t>(d), 4);
    }
  }
  return out;
}

struct Fixture {
  std::string cbf;
  std::string cbf_plain;  // the same without Content-MD5
  std::string qmr;
  std::string binary;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const std::string dir = vorn_bench::work_dir("cbfio_bench");
    out.cbf = dir + "/frame.cbf";
    out.qmr = dir + "/frame.qmr";
    out.cbf_plain = dir + "/plain.cbf";
    std::vector<std::int32_t> values = frame();
    out.binary = byte_offset(values);
    // The MD5 as the reader computes it (its digest is checked against known vectors in the
    // tests).
    std::string text =
        "###CBF: VERSION 1.5\r\n\r\ndata_frame\r\n\r\n_array_data.header_contents\r\n;\r\n"
        "# Pixel_size 172e-6 m x 172e-6 m\r\n# Count_cutoff 1048500 counts\r\n;\r\n\r\n"
        "_array_data.data\r\n;\r\n--CIF-BINARY-FORMAT-SECTION--\r\n"
        "Content-Type: application/octet-stream;\r\n     conversions=\"x-CBF_BYTE_OFFSET\"\r\n"
        "Content-Transfer-Encoding: BINARY\r\nX-Binary-Size: " +
        std::to_string(out.binary.size()) +
        "\r\nX-Binary-Element-Type: \"signed 32-bit integer\"\r\n"
        "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\nContent-MD5: " +
        qmrpack::detail::cbf_content_md5(reinterpret_cast<const unsigned char*>(out.binary.data()),
                                         out.binary.size()) +
        "\r\nX-Binary-Number-of-Elements: " + std::to_string(kPixels) +
        "\r\nX-Binary-Size-Fastest-Dimension: " + std::to_string(kWidth) +
        "\r\nX-Binary-Size-Second-Dimension: " + std::to_string(kHeight) + "\r\n\r\n" +
        std::string("\x0c\x1a\x04\xd5", 4);
    for (const std::string* name : {&out.cbf, &out.cbf_plain}) {
      if (name == &out.cbf_plain) {
        const std::size_t at = text.find("Content-MD5: ");
        text.erase(at, text.find('\n', at) + 1 - at);
      }
      FILE* file = std::fopen(name->c_str(), "wb");
      if (file == nullptr) std::abort();
      std::fwrite(text.data(), 1, text.size(), file);
      std::fwrite(out.binary.data(), 1, out.binary.size(), file);
      std::fputs("\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n", file);
      std::fclose(file);
    }
    // The same frame, its invalid pixels the dummy, as an uncompressed qmr file.
    for (std::int32_t& v : values) {
      if (v < 0) v = INT32_MIN;
    }
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(out.qmr.c_str(), "new", &err, &status);
    const QmrLong dim[3] = {2, kWidth, kHeight};
    qmr_write_data(stream, 1, 1, dim, values.data(), MInteger, &err, &status);
    qmr_close_data_file(stream, &err, &status);
    if (status != status_success) std::abort();
    return out;
  }();
  return f;
}

void BM_decode(benchmark::State& state) {
  const std::string& binary = fixture().binary;
  std::vector<std::int32_t> out(kPixels, 1);
  for (auto _ : state) {
    const std::int64_t used = cbf_decode_byte_offset(
        reinterpret_cast<const unsigned char*>(binary.data()), binary.size(), out.data(), kPixels);
    if (used < 0) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
  state.SetLabel(std::to_string(binary.size()) + " bytes");
}
BENCHMARK(BM_decode)->Unit(benchmark::kMillisecond);

void BM_qmr_read(benchmark::State& state) {
  workers_set_count(static_cast<int>(state.range(1)));
  const int kind = static_cast<int>(state.range(0));
  const std::string& name = kind == 0   ? fixture().qmr
                            : kind == 1 ? fixture().cbf
                                        : fixture().cbf_plain;
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(name.c_str(), "read", &err, &status);
  if (stream < 0) {
    state.SkipWithError("qmr_open_data_file");
    return;
  }
  std::vector<float> out(kPixels, 1.0F);
  for (auto _ : state) {
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t size = out.size() * sizeof(float);
    void* data = out.data();
    qmr_read_data(stream, 1, 1, &pdim, &size, &data, MFloat, &err, &status);
    if (status != status_success || data != out.data()) state.SkipWithError("qmr_read_data");
    benchmark::DoNotOptimize(out.data());
  }
  qmr_close_data_file(stream, &err, &status);
  const char* const kinds[] = {"qmr, ", "cbf, ", "cbf without MD5, "};
  state.SetLabel(kinds[kind] + std::to_string(state.range(1)) + " thread" +
                 (state.range(1) > 1 ? "s" : ""));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}
BENCHMARK(BM_qmr_read)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_md5(benchmark::State& state) {
  const std::string& binary = fixture().binary;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmrpack::detail::cbf_content_md5(
        reinterpret_cast<const unsigned char*>(binary.data()), binary.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * binary.size()));
}
BENCHMARK(BM_md5)->Unit(benchmark::kMillisecond);

}  // namespace
