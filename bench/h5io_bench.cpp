// Reading one frame of an HDF5 image stack, beside the HDF5 library alone on the same frame.
//
// The fixture, written here through the HDF5 library with the bitshuffle filter (LZ4), is a
// stack of 4 frames of 2048 x 2048 counts, one chunk per frame, as detectors write them: 32-bit
// counts ("u32") and 16-bit counts ("u16"), and the 32-bit stack once more under a NeXus entry
// with a pixel mask (every 50th pixel) and a saturation value ("u32+mask"); and stacks of 8
// frames of 32-bit counts stored 4 frames per chunk, with bitshuffle/LZ4 ("u32x4 bslz4"), with
// the LZ4 filter in its default single block ("u32x4 lz4") and with deflate ("u32x4 gzip"),
// whose figures are per frame: the reader decodes a chunk once and serves its other three
// frames from it. Every iteration reads the next frame of the stack (frames change, so no
// chunk cache serves a repeat) into a float buffer:
//
//   H5Dread/float   H5Dread of the frame's hyperslab into a memory space of the frame's shape
//                   (1, rows, columns), with the float memory type: the library decompresses
//                   and converts the counts to float, on one thread
//   qmr_read        qmr_read_data of the image on the open stream, as float into a caller's
//                   buffer (target: at most 1.2 x H5Dread/float); with the mask, masked and
//                   saturated pixels become the dummy as well
//
// Both keep their file open across iterations and read into a float buffer allocated and
// touched before the timed loop, so no figure includes first-touch costs of the output; the
// HDF5 library allocates its decompression buffer on every read. The peer runs on one thread;
// the suite's reader decodes the stored chunks itself and converts them with `threads` worker
// threads (1 for the comparison with the peer; 15 is every core of the machine it was measured
// on).

#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_work_dir.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

constexpr hsize_t kSide = 2048;
constexpr hsize_t kFrames = 4;
constexpr std::size_t kItems = std::size_t{kSide} * kSide;
constexpr hsize_t kMultiFrames = 8;
constexpr hsize_t kMultiChunk = 4;
constexpr H5Z_filter_t kBitshuffle = 32008;
constexpr H5Z_filter_t kLz4 = 32004;

// The stored kinds: 0 u32, 1 u16, 2 u32+mask, then the stacks of 4 frames per chunk.
enum Kind { kU32, kU16, kMasked, kMultiBslz4, kMultiLz4, kMultiGzip };

struct Files {
  std::string u32;
  std::string u16;
  std::string masked;
  std::string multi[3];  // bitshuffle/LZ4, LZ4, deflate
};

// Counts of a few photons per pixel with some bright spots: what bitshuffle compresses well.
template <class T>
std::vector<T> frame_counts(unsigned seed, hsize_t frames = kFrames) {
  std::mt19937 rng(seed);
  std::poisson_distribution<unsigned> photons(3.0);
  std::vector<T> values(frames * kItems);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<T>(photons(rng) + ((i % 9973) == 0 ? 5000 : 0));
  }
  return values;
}

// A stack of `frames` frames in chunks of `per_chunk`, through the filter `filter`
// (kBitshuffle, kLz4 or H5Z_FILTER_DEFLATE).
bool write_stack(hid_t location, const char* name, hid_t type, const void* values,
                 hsize_t frames = kFrames, hsize_t per_chunk = 1,
                 H5Z_filter_t filter = kBitshuffle) {
  const hsize_t dims[3] = {frames, kSide, kSide};
  const hsize_t chunk[3] = {per_chunk, kSide, kSide};
  // The bitshuffle filter's own values (version, item size) come first: given are the block
  // size (0: the filter's default) and the compression (2: LZ4). The LZ4 filter's value is its
  // block size (0: its default), deflate's the level.
  const unsigned bitshuffle_values[2] = {0, 2};
  const unsigned lz4_values[1] = {0};
  const unsigned deflate_values[1] = {6};
  hid_t space = H5Screate_simple(3, dims, nullptr);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  bool ok = H5Pset_chunk(dcpl, 3, chunk) >= 0 &&
            (filter == kBitshuffle
                 ? H5Pset_filter(dcpl, kBitshuffle, H5Z_FLAG_MANDATORY, 2, bitshuffle_values)
             : filter == kLz4 ? H5Pset_filter(dcpl, kLz4, H5Z_FLAG_MANDATORY, 1, lz4_values)
                              : H5Pset_filter(dcpl, H5Z_FILTER_DEFLATE, H5Z_FLAG_MANDATORY, 1,
                                              deflate_values)) >= 0;
  hid_t dataset = ok ? H5Dcreate2(location, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT) : -1;
  ok = dataset >= 0 && H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
  if (dataset >= 0) H5Dclose(dataset);
  H5Pclose(dcpl);
  H5Sclose(space);
  return ok;
}

void write_scalar(hid_t group, const char* name, double value) {
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t dataset =
      H5Dcreate2(group, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value);
  H5Dclose(dataset);
  H5Sclose(space);
}

bool write_file(const std::string& path, hid_t type, const void* values, bool nexus) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (file < 0) return false;
  bool ok = true;
  if (!nexus) {
    ok = write_stack(file, "data", type, values);
  } else {
    hid_t entry = H5Gcreate2(file, "entry", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    hid_t data = H5Gcreate2(entry, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    hid_t inst = H5Gcreate2(entry, "instrument", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    hid_t det = H5Gcreate2(inst, "detector", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ok = write_stack(data, "data", type, values);
    write_scalar(det, "saturation_value", 20000.0);
    std::vector<std::uint32_t> mask(kItems, 0);
    for (std::size_t i = 0; i < kItems; i += 50) mask[i] = 1;
    const hsize_t dims[2] = {kSide, kSide};
    hid_t space = H5Screate_simple(2, dims, nullptr);
    hid_t m = H5Dcreate2(det, "pixel_mask", H5T_NATIVE_UINT32, space, H5P_DEFAULT, H5P_DEFAULT,
                         H5P_DEFAULT);
    ok = ok && H5Dwrite(m, H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, mask.data()) >= 0;
    H5Dclose(m);
    H5Sclose(space);
    H5Gclose(det);
    H5Gclose(inst);
    H5Gclose(data);
    H5Gclose(entry);
  }
  return H5Fclose(file) >= 0 && ok;
}

const Files& files() {
  static const Files f = [] {
    Files out;
    const std::string dir = vorn_bench::work_dir("h5io_bench");
    out.u32 = dir + "/u32.h5";
    out.u16 = dir + "/u16.h5";
    out.masked = dir + "/masked.h5";
    const std::vector<std::uint32_t> u32 = frame_counts<std::uint32_t>(1);
    const std::vector<std::uint16_t> u16 = frame_counts<std::uint16_t>(2);
    if (!write_file(out.u32, H5T_NATIVE_UINT32, u32.data(), false) ||
        !write_file(out.u16, H5T_NATIVE_UINT16, u16.data(), false) ||
        !write_file(out.masked, H5T_NATIVE_UINT32, u32.data(), true)) {
      std::fprintf(stderr, "h5io_bench: the fixture cannot be written (bitshuffle plugin?)\n");
      std::abort();
    }
    const std::vector<std::uint32_t> multi = frame_counts<std::uint32_t>(3, kMultiFrames);
    const H5Z_filter_t filters[3] = {kBitshuffle, kLz4, H5Z_FILTER_DEFLATE};
    for (int i = 0; i < 3; ++i) {
      out.multi[i] = dir + "/multi" + std::to_string(i) + ".h5";
      hid_t file = H5Fcreate(out.multi[i].c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
      const bool ok = file >= 0 && write_stack(file, "data", H5T_NATIVE_UINT32, multi.data(),
                                               kMultiFrames, kMultiChunk, filters[i]);
      if (file < 0 || H5Fclose(file) < 0 || !ok) {
        std::fprintf(stderr, "h5io_bench: the fixture cannot be written (LZ4 plugin?)\n");
        std::abort();
      }
    }
    return out;
  }();
  return f;
}

const std::string& file_of(int kind) {
  if (kind >= kMultiBslz4) return files().multi[kind - kMultiBslz4];
  return kind == kU32 ? files().u32 : kind == kU16 ? files().u16 : files().masked;
}

hsize_t frames_of(int kind) { return kind >= kMultiBslz4 ? kMultiFrames : kFrames; }

void label(benchmark::State& state, int kind) {
  static const char* const names[] = {"u32",         "u16",       "u32+mask",
                                      "u32x4 bslz4", "u32x4 lz4", "u32x4 gzip"};
  state.SetLabel(names[kind]);
}

void BM_h5dread_float(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& path = file_of(kind);
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  hid_t dataset = H5Dopen2(file, kind == kMasked ? "/entry/data/data" : "/data", H5P_DEFAULT);
  std::vector<float> out(kItems, 1.0F);
  hsize_t frame = 0;
  // The memory space of the frame's shape, as h5py passes it.
  const hsize_t mem_dims[3] = {1, kSide, kSide};
  hid_t mem_space = H5Screate_simple(3, mem_dims, nullptr);
  for (auto _ : state) {
    hid_t file_space = H5Dget_space(dataset);
    const hsize_t start[3] = {frame, 0, 0};
    const hsize_t count[3] = {1, kSide, kSide};
    H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
    if (H5Dread(dataset, H5T_NATIVE_FLOAT, mem_space, file_space, H5P_DEFAULT, out.data()) < 0) {
      state.SkipWithError("H5Dread");
    }
    H5Sclose(file_space);
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % frames_of(kind);
  }
  H5Sclose(mem_space);
  H5Dclose(dataset);
  H5Fclose(file);
  label(state, kind);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * 4);
}

void BM_qmr_read(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  workers_set_count(static_cast<int>(state.range(1)));
  const std::string name = file_of(kind) + (kind == kMasked ? "" : "::/data");
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(name.c_str(), "read", &err, &status);
  if (stream < 0) {
    state.SkipWithError("qmr_open_data_file");
    return;
  }
  std::vector<float> out(kItems, 1.0F);
  QmrLong frame = 0;
  for (auto _ : state) {
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t size = out.size() * sizeof(float);
    void* data = out.data();
    qmr_read_data(stream, frame + 1, 1, &pdim, &size, &data, MFloat, &err, &status);
    if (status != status_success || data != out.data()) state.SkipWithError("qmr_read_data");
    benchmark::DoNotOptimize(out.data());
    frame = (frame + 1) % static_cast<QmrLong>(frames_of(kind));
  }
  qmr_close_data_file(stream, &err, &status);
  workers_set_count(0);
  label(state, kind);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kItems * 4);
}

BENCHMARK(BM_h5dread_float)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(kMultiBslz4)
    ->Arg(kMultiLz4)
    ->Arg(kMultiGzip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_qmr_read)
    ->ArgNames({"kind", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Args({0, 4})
    ->Args({0, 8})
    ->Args({0, 15})
    ->Args({2, 15})
    ->ArgsProduct({{kMultiBslz4, kMultiLz4, kMultiGzip}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
