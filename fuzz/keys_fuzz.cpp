// Feeds arbitrary text to the replacement of keys in file names and values: replacekey and the
// key-value functions with image blocks that read a real file, environment variables and file
// name patterns.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "qmrpack/names/filename.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornReplacekey.h"

namespace {

// A file of two images whose header values the keys can name, opened once for reading.
int open_input() {
  const std::string path = vorn_fuzz::scratch_dir() + "/keys.qmr";
  int err = 0;
  int status = 0;
  int stream = qmr_open_data_file(path.c_str(), "new", &err, &status);
  if (stream < 0) return -1;
  const QmrLong dim[3] = {2, 2, 2};
  const float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  for (QmrLong n : {1, 2}) {
    qmr_write_header_string(stream, n, 1, "Title", "first [Center_1] title", &err, &status);
    qmr_write_header_string(stream, n, 1, "Center_1", "10.5_mm", &err, &status);
    qmr_write_header_string(stream, n, 1, "Link", "Title", &err, &status);
    qmr_write_header_string(stream, n, 1, "Deep", "[Deep]", &err, &status);
    qmr_write_data(stream, n, 1, dim, values, MFloat, &err, &status);
  }
  qmr_close_data_file(stream, &err, &status);
  return qmr_open_data_file(path.c_str(), "read", &err, &status);
}

struct Blocks {
  CmdBlk cb{};
  ImgBlk ib[3]{};
  Blocks() {
    setenv("VORN_FUZZ_A", "alpha", 1);
    setenv("VORN_FUZZ_LONG", std::string(3000, 'v').c_str(), 1);
    setenv("VORN_FUZZ_NEST", "$VORN_FUZZ_A/${VORN_FUZZ_A}", 1);
    cb.ImgBlkLen = 3;
    cb.Cycles = 4;
    const int stream = open_input();
    const char* names[3] = {"out_[FNUM].qmr", "/data/in/keys.qmr", "second.qmr"};
    for (int i = 0; i < 3; ++i) {
      ib[i].blkno = i;
      ib[i].Stream = i == 0 ? -1 : stream;
      ib[i].Memory.V = 1;
      ib[i].FileNumber = i + 1;
      ib[i].LoopNumber = 2 * i + 1;
      std::strncpy(ib[i].FileName, names[i], sizeof ib[i].FileName - 1);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Blocks blocks;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  int status = 0;

  // Results into buffers of the usual size, of a few bytes and of one byte.
  VornLong num[3] = {1, 2, 1};
  for (std::size_t len : {std::size_t{VORNRPK_BUFLEN}, std::size_t{5}, std::size_t{1}}) {
    std::vector<char> buffer(len);
    replacekey(buffer.data(), len, s, 2, &blocks.cb, blocks.ib, num, 1, &status);
    replacekey(buffer.data(), len, s, 1, &blocks.cb, blocks.ib, nullptr, 0, &status);
    linekeyvalue(buffer.data(), len, s, 1, &blocks.cb, blocks.ib, num, 2, &status);
  }
  longkeyvalue(s, &blocks.cb, blocks.ib, num, 1, &status);
  floatkeyvalue(s, &blocks.cb, blocks.ib, num, 1, &status);
  doublekeyvalue(s, &blocks.cb, blocks.ib, num, 2, &status);

  // Environment variables and file name patterns.
  for (std::size_t len : {std::size_t{FILENAME_BUFLEN}, std::size_t{7}, std::size_t{1}}) {
    std::vector<char> buffer(len);
    env_subst(buffer.data(), len, s);
    filename_pattern(buffer.data(), len, s, 17);
    filename_parameter(buffer.data(), len, s, 2);
    filename_unix(buffer.data(), len, s);
    filename_body(buffer.data(), len, s);
    filename_extension(buffer.data(), len, s);
  }
  filename_has_pattern(s);
  return 0;
}
