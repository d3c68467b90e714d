// Writes the seed files of the qmr fuzz target with the library's own writer: small valid
// files that between them hold every kind of block and array the reader knows (general block,
// variance chain, compressed arrays, other data types and byte orders, oriented arrays, broken
// long values, history lines).
//   qmrio_seeds DIR

#include <cstdio>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio.h"

namespace {

int failures = 0;

void check(const char* what, const std::string& path, int err, int status) {
  if (status == status_success) return;
  std::fprintf(stderr, "qmrio_seeds: %s failed for %s: %s\n", what, path.c_str(),
               qmr_report_data_error(err).c_str());
  ++failures;
}

// Settings every file starts from: the smallest headers, nothing else changed.
void defaults() {
  qmr_set_minimumheadersize(0);
  qmr_headersize(1);
  qmr_general_block(0);
  qmr_set_datatype(0);
  qmr_set_datacompression(0);
  qmr_set_max_line_width(0);
}

struct Image {
  QmrLong number;
  QmrLong chain;
  std::vector<std::pair<const char*, const char*>> keys;
};

// A file of `images`, each an 8 x 8 float array (a 3-D 4 x 4 x 4 array when `three_d`) of
// values that repeat along rows, so that compressed arrays are smaller than the plain ones.
void write_file(const std::string& path, const std::vector<Image>& images, bool three_d = false) {
  int err = 0;
  int status = 0;
  const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
  check("opening", path, err, status);
  if (stream < 0) return;
  const QmrLong dim2[3] = {2, 8, 8};
  const QmrLong dim3[4] = {3, 4, 4, 4};
  std::vector<float> values(64);
  for (const Image& image : images) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<float>(image.number) * 100.0f + static_cast<float>(i / 8) - 2.5f;
    }
    values[5] = -1.0f;  // a dummy
    for (const auto& [key, value] : image.keys) {
      qmr_write_header_string(stream, image.number, image.chain, key, value, &err, &status);
      check("writing a value", path, err, status);
    }
    qmr_write_data(stream, image.number, image.chain, three_d ? dim3 : dim2, values.data(), MFloat,
                   &err, &status);
    check("writing an array", path, err, status);
  }
  qmr_close_data_file(stream, &err, &status);
  check("closing", path, err, status);
}

const std::vector<std::pair<const char*, const char*>> kScatter = {
    {"Dummy", "-1"},
    {"DDummy", "0.1"},
    {"Title", "scattering pattern"},
    {"Center_1", "1.5"},
    {"Center_2", "1.25_pixel"},
    {"PSize_1", "172_um"},
    {"PSize_2", "172e-6"},
    {"SampleDistance", "2.5"},
    {"WaveLength", "1_A"},
    {"History-1", "vorn_sample -n 2 in.qmr"}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qmrio_seeds DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];

  defaults();
  write_file(dir + "/plain.qmr", {{1, 1, kScatter}, {2, 1, kScatter}});

  defaults();
  qmr_general_block(1);
  write_file(dir + "/general-variance.qmr",
             {{1, 1, kScatter}, {1, -1, {{"Dummy", "-1"}}}, {2, 1, kScatter}, {2, -1, {}}});

  for (const auto& [name, compression] :
       {std::pair{"gzip", GzipCompression}, std::pair{"z", ZCompression}}) {
    defaults();
    qmr_set_datacompression(compression);
    write_file(dir + "/" + name + ".qmr", {{1, 1, kScatter}, {3, 1, {{"Title", "third"}}}});
  }

  for (const auto& [name, type] :
       {std::pair{"ushort", UnsignedShort}, std::pair{"int", SignedInteger},
        std::pair{"double", DoubleValue}}) {
    defaults();
    qmr_set_datatype(type);
    write_file(dir + "/type-" + name + ".qmr", {{1, 1, {{"Dummy", "0"}}}});
  }

  defaults();
  write_file(dir + "/three-d.qmr", {{4, 1, {{"Title", "volume"}}}}, true);

  defaults();
  qmr_set_max_line_width(24);
  qmr_headersize(0);
  write_file(dir + "/long-values.qmr",
             {{1,
               1,
               {{"Title", "a long title that is broken over several lines of the header"},
                {"History-1", "first program with a long line of arguments and more"},
                {"History-2", "second program"},
                {"Comment", "value with a \\ backslash and a ; semicolon"}}}});

  // Arrays written as they are stored: other byte orders, orientations and types without a
  // machine type of their own.
  struct Raw {
    const char* name;
    int type;
    int byte_order;
    QmrLong raster;
    std::vector<unsigned char> bytes;  // 3 x 2 items
  };
  const std::vector<Raw> raws = {
      {"float-high-oriented", FloatValue, HighByteFirst, 6, {0x3f, 0x80, 0, 0, 0x40, 0,    0, 0,
                                                             0x40, 0x40, 0, 0, 0x40, 0x80, 0, 0,
                                                             0x40, 0xa0, 0, 0, 0x40, 0xc0, 0, 0}},
      {"uchar", UnsignedByte, LowByteFirst, 1, {0, 1, 2, 127, 128, 255}},
      {"int64-high", Signed64, HighByteFirst, 3, std::vector<unsigned char>(48, 0x80)}};
  for (const Raw& raw : raws) {
    defaults();
    const std::string path = dir + "/raw-" + raw.name + ".qmr";
    int err = 0;
    int status = 0;
    const int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
    check("opening", path, err, status);
    if (stream < 0) continue;
    const QmrLong dim[3] = {2, 3, 2};
    qmr_write_header_string(stream, 1, 1, "Dummy", "0", &err, &status);
    qmr_write_data_raw(stream, 1, 1, dim, raw.bytes.data(), raw.type, 0, raw.byte_order, raw.raster,
                       &err, &status);
    check("writing an array", path, err, status);
    qmr_close_data_file(stream, &err, &status);
    check("closing", path, err, status);
  }
  return failures == 0 ? 0 : 1;
}
