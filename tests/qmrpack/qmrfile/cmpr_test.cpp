/*
 * Tests the gzip and Z compression routines in memory, from a stream into a buffer, and from
 * stream to stream. Helpers build deterministic input, run a routine with its standard error
 * captured, and collect return value, byte count, error value and written bytes in one Result,
 * which the tests compare with the expected outcome. Streams come from the routines themselves,
 * from hand-made bytes, and from the system gzip and Python's zlib, so reader and writer are also
 * checked apart from each other. The routines keep process-wide state such as the debug setting,
 * so the fixture resets it around each test. Stream positions matter: work starts where the input
 * stream stands, not at the start of the file.
 */
#include "qmrpack/qmrfile/cmpr.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

// Lets a unique_ptr own a FILE. The deleter is not called for a null pointer, so a failed fopen
// does not lead to fclose(nullptr).
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The result is null when the file cannot be opened; callers check it before use.
File open_file(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

// Used for trace messages only: every value other than GzipCompression is shown as "Z".
const char* method_name(int method) { return method == GzipCompression ? "gzip" : "Z"; }

// Float pixels of a smooth pattern with a little integer noise, as detector images hold them:
// compressible, but not trivially. Bytes beyond the last whole pixel are noise.
std::string image_bytes(std::size_t n, unsigned seed) {
  // The seed is fixed by the caller, so the same call gives the same bytes again within a run.
  // Tests rely on this when they call it twice with equal arguments, once for the data and once
  // for its compressed form.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> noise(0, 7);
  std::string bytes(n, '\0');
  std::size_t i = 0;
  // Only whole floats are written here. With n = 1003, this loop fills 250 pixels (1000 bytes) and
  // leaves i at 1000, and the loop below fills the last 3 bytes.
  for (; i + sizeof(float) <= n; i += sizeof(float)) {
    const double x = static_cast<double>(i / sizeof(float));
    // Rounding before adding the noise keeps the pixels whole numbers, from 120 to 287, so many
    // byte patterns repeat and deflate has something to find.
    const float value =
        static_cast<float>(std::round(200.0 + 80.0 * std::sin(x * 0.01)) + noise(generator));
    std::memcpy(&bytes[i], &value, sizeof value);
  }
  for (; i < n; ++i) bytes[i] = static_cast<char>(generator());
  return bytes;
}

// Bytes that do not compress: their compressed form is larger than they are.
std::string random_bytes(std::size_t n, unsigned seed) {
  // The generator's raw output is used without a distribution; the C++ standard fixes that
  // sequence, so a seed means the same bytes on every platform.
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Room for any compressed form of n bytes in either format.
std::size_t bound(std::size_t n) { return compressBound(static_cast<uLong>(n)) + 32; }

// cmpr_deflate into a buffer large enough; the result must be success.
std::string compress(const std::string& data, int method) {
  std::string out(bound(data.size()), '\0');
  std::size_t converted = 0;
  // Starts at a value other than 0, so the check below fails if the routine leaves it unset on
  // success.
  int errval = 1;
  EXPECT_EQ(
      cmpr_deflate(out.data(), out.size(), data.data(), data.size(), method, &converted, &errval),
      0);
  EXPECT_EQ(errval, 0);
  out.resize(converted);
  return out;
}

// Outcome of one call. The 99 defaults differ from every value the tests expect of ret and errval,
// so a field that the routine did not set, or a file that could not be opened, shows up as a
// mismatch.
struct Result {
  int ret = 99;
  std::size_t converted = 99;
  int errval = 99;
  std::string out;  // the bytes written
  std::string err;  // standard error
};

// cmpr_frinflate of `inplen` bytes from `path` after skipping `offset` bytes.
Result frinflate(const std::string& path, long offset, std::size_t inplen, std::size_t outlen,
                 int method) {
  Result r;
  File in = open_file(path, "rb");
  EXPECT_TRUE(in);
  if (!in) return r;
  EXPECT_EQ(std::fseek(in.get(), offset, SEEK_SET), 0);
  std::string out(outlen, '\0');
  ::testing::internal::CaptureStderr();
  r.ret = cmpr_frinflate(out.data(), out.size(), in.get(), inplen, method, &r.converted, &r.errval);
  r.err = ::testing::internal::GetCapturedStderr();
  // The reported count is capped at the buffer size: a count that is too large must not make
  // resize append zero bytes that were never written. The count itself stays in r.converted for
  // the caller to check.
  out.resize(std::min(r.converted, out.size()));
  r.out = out;
  return r;
}

// Runs a file routine from the rest of `in_path` (after `offset` bytes) into `out_path`.
Result file_routine(decltype(&cmpr_inflatefile) routine, const std::string& out_path,
                    const std::string& in_path, long offset, int method) {
  Result r;
  File in = open_file(in_path, "rb");
  // Mode "wb+" empties an output left by an earlier case, so old bytes cannot be taken for new
  // ones.
  File out = open_file(out_path, "wb+");
  EXPECT_TRUE(in && out);
  if (!in || !out) return r;
  EXPECT_EQ(std::fseek(in.get(), offset, SEEK_SET), 0);
  ::testing::internal::CaptureStderr();
  r.ret = routine(out.get(), in.get(), method, &r.converted, &r.errval);
  r.err = ::testing::internal::GetCapturedStderr();
  // Closing the stream flushes it; without this, read_file could miss bytes still held in the
  // stdio buffer.
  out.reset();
  r.out = read_file(out_path);
  return r;
}

// The two stream-to-stream routines, each with an input file it can read.
struct FileCase {
  // Both routines have the same signature, so the type of one serves for either. The inflating one
  // needs a compressed input and the deflating one a plain input, hence a path for each case.
  decltype(&cmpr_inflatefile) routine;
  const char* name;
  std::string in_path;
};
std::vector<FileCase> file_cases(const std::string& gz_path, const std::string& plain_path) {
  return {{cmpr_inflatefile, "cmpr_inflatefile", gz_path},
          {cmpr_deflatefile, "cmpr_deflatefile", plain_path}};
}

// The standard-error line of a failed routine.
std::string error_line(const std::string& routine, const std::string& text) {
  // The version text is taken from cmpr_version() at run time, so the expected line follows the
  // zlib in use.
  return routine + ": " + text + " (" + cmpr_version() + ")\n";
}
// The texts that go with the error values -1 and -3; ErrorTextsAndVersion checks that pairing
// itself.
const std::string kErrno = "error reading or writing data buffer";
const std::string kDataError = "invalid or incomplete deflate data";

void run(const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; }

// Protects spaces and other shell characters in temporary paths. The path must not hold a single
// quote of its own.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// One final stored block (no compression, at most 65535 bytes) with the format's header and
// check value, spelled out byte by byte.
std::string stored_stream(const std::string& data, int method) {
  std::string s;
  // Keeps the low 8 bits of each number, so callers can pass shifted or inverted values without
  // masking them.
  auto put = [&s](std::initializer_list<unsigned> bytes) {
    for (unsigned b : bytes) s.push_back(static_cast<char>(b & 0xFF));
  };
  // The length must fit the 16 bits of a stored block, so data can be at most 65535 bytes long.
  const unsigned len = static_cast<unsigned>(data.size());
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  if (method == GzipCompression) {
    // The 10-byte gzip header: magic, method 8 (deflate), no flags, no time, no extra flags,
    // system 3.
    put({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
  } else {
    put({0x78, 0x01});
  }
  // 1 marks a final, stored block; then come the length and its complement, low byte first. For
  // 40000 bytes (0x9C40) this gives 01 40 9C BF 63. Header and block start together take 15 bytes
  // in gzip and 7 in Z, a sum FrinflateOutputSizes depends on.
  put({1, len, len >> 8, ~len, ~len >> 8});
  s += data;
  if (method == GzipCompression) {
    const auto crc = static_cast<unsigned>(crc32(crc32(0, nullptr, 0), p, len));
    // The gzip trailer is 8 bytes, CRC-32 and then length, both low byte first. The zlib trailer
    // below is 4 bytes of Adler-32, high byte first.
    put({crc, crc >> 8, crc >> 16, crc >> 24, len, len >> 8, len >> 16, len >> 24});
  } else {
    const auto sum = static_cast<unsigned>(adler32(adler32(0, nullptr, 0), p, len));
    put({sum >> 24, sum >> 16, sum >> 8, sum});
  }
  return s;
}

// `text` with the first number after `marker` replaced by "N": for counts that depend on how
// far zlib has read.
std::string mask_count(std::string text, const std::string& marker) {
  // Without the marker, or without a digit after it, the text comes back unchanged, so the
  // comparison in the test fails and shows the real output. For the marker "used)\n", the text
  // "used)\n  123 of 200000" becomes "used)\n  N of 200000": only the first number goes.
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  const std::size_t begin = text.find_first_of("0123456789", at + marker.size());
  if (begin == std::string::npos) return text;
  const std::size_t end = text.find_first_not_of("0123456789", begin);
  std::string masked = text.substr(0, begin);
  masked += 'N';
  if (end != std::string::npos) masked += text.substr(end);
  return masked;
}

class Cmpr : public ::testing::Test {
 protected:
  // Resetting before and after keeps a test independent of the order of the tests: debug output
  // switched on by one of them, even one that ends early, does not reach the next.
  void SetUp() override { qmrpack::detail::cmpr_reset_state(); }
  void TearDown() override { qmrpack::detail::cmpr_reset_state(); }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------
// Buffers

TEST_F(Cmpr, BufferRoundTripThroughAStreamPosition) {
  struct Case {
    std::string data;
    const char* what;
  };
  // The sizes lie around the edges of CHUNK, where a loop that works in pieces goes wrong most
  // easily, and the last input grows when it is compressed.
  const Case cases[] = {
      {"x", "one byte"},
      {image_bytes(1000, 1), "small image"},
      {std::string(CHUNK, 'a'), "one chunk of one letter"},
      {image_bytes(CHUNK + 1, 2), "one chunk and a byte"},
      {image_bytes(5 * CHUNK + 3, 3), "several chunks"},
      {random_bytes(100000, 4), "incompressible"},
  };
  // A compressed binary section sits after a header and is followed by padding; the reader
  // may pass the exact length or the padded one.
  const std::string header = "{\nDim_1 = 5 ;\n}\n";
  const std::string padding(500, ' ');
  for (const Case& c : cases) {
    for (int method : {GzipCompression, ZCompression}) {
      SCOPED_TRACE(std::string(c.what) + ", " + method_name(method));
      ::testing::internal::CaptureStderr();
      const std::string packed = compress(c.data, method);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_GE(packed.size(), 2U);
      if (method == GzipCompression) {
        EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
      } else {
        EXPECT_EQ(packed[0], '\x78');
      }
      const std::string path = dir_.file("section.bin");
      write_file(path, header + packed + padding);
      const long offset = static_cast<long>(header.size());
      // With the padded length the reader gets 500 spaces after the end of the stream. It must
      // stop at that end and neither treat them as damage nor count them.
      for (std::size_t inplen : {packed.size(), packed.size() + padding.size()}) {
        const Result r = frinflate(path, offset, inplen, c.data.size(), method);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.errval, 0);
        EXPECT_EQ(r.converted, c.data.size());
        // Compared as a bool so that a failure does not print the whole binary content.
        EXPECT_TRUE(r.out == c.data);
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

TEST_F(Cmpr, EmptyInputWritesNothing) {
  // 0 input bytes give success before the method is looked at; a null input counts as none.
  const std::string data = "some data";
  struct Case {
    const void* inp;
    std::size_t inplen;
    int method;
  };
  // UnCompressed and 4 are refused by UnknownMethodsFailInEveryRoutine when there is input, so
  // success here shows that the empty input is what decides.
  const Case cases[] = {{data.data(), 0, GzipCompression},
                        {data.data(), 0, ZCompression},
                        {nullptr, data.size(), GzipCompression},
                        {data.data(), 0, UnCompressed},
                        {nullptr, data.size(), 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("inp " + std::string(c.inp ? "set" : "null") + ", method " +
                 std::to_string(c.method));
    // The filler makes any write to the buffer visible in the comparison below.
    std::string out(64, '#');
    std::size_t converted = 99;
    int errval = 99;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cmpr_deflate(out.data(), out.size(), c.inp, c.inplen, c.method, &converted, &errval),
              0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(converted, 0U);
    EXPECT_EQ(errval, 0);
    EXPECT_EQ(out, std::string(64, '#'));

    converted = 99;
    errval = 99;
    // A null stream is accepted only because no bytes are asked for; NullStreamsFail asks for 10
    // and gets an error.
    EXPECT_EQ(cmpr_frinflate(out.data(), out.size(), nullptr, 0, c.method, &converted, &errval), 0);
    EXPECT_EQ(converted, 0U);
    EXPECT_EQ(errval, 0);
  }
  // The result pointers may be null.
  EXPECT_EQ(cmpr_deflate(nullptr, 0, nullptr, 0, ZCompression, nullptr, nullptr), 0);
}

TEST_F(Cmpr, DeflateIntoAShortBufferFillsItAndFails) {
  struct Case {
    std::string data;
    std::size_t outlen;  // 0: the exact compressed size minus `short_by`
    std::size_t short_by;
    const char* what;
  };
  // The cases run out of room at different stages: while input is still being taken, after all of
  // it is taken, and inside the trailer. With 4 bytes missing, Z loses its whole Adler-32, while
  // gzip loses the length field but keeps its CRC-32.
  const Case cases[] = {
      {random_bytes(200000, 5), 1000, 0, "large input, much smaller buffer"},
      {image_bytes(200000, 6), 5000, 0, "large image, much smaller buffer"},
      {std::string(100, 'a') + "b", 10, 0, "all input taken, the end does not fit"},
      {image_bytes(50000, 7), 0, 1, "one byte short"},
      {image_bytes(3000, 8), 0, 4, "check value does not fit"},
  };
  for (const Case& c : cases) {
    for (int method : {GzipCompression, ZCompression}) {
      SCOPED_TRACE(std::string(c.what) + ", " + method_name(method));
      const std::string full = compress(c.data, method);
      const std::size_t outlen = c.outlen ? c.outlen : full.size() - c.short_by;
      // Guards the test itself: if the data compressed to outlen or less, the call would rightly
      // succeed and the checks below would mean nothing.
      ASSERT_LT(outlen, full.size());
      // 16 filler bytes follow the room that the routine is told about; they must still be there
      // afterwards.
      std::string out(outlen + 16, '#');
      std::size_t converted = 0;
      int errval = 0;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(cmpr_deflate(out.data(), outlen, c.data.data(), c.data.size(), method, &converted,
                             &errval),
                -1);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_line("cmpr_deflate", kErrno));
      EXPECT_EQ(errval, -1);
      // The buffer is filled to its last byte before the routine gives up, so the count equals
      // outlen even though the call fails.
      EXPECT_EQ(converted, outlen);
      // What was written is the head of the complete stream, and nothing beyond the buffer.
      EXPECT_TRUE(out.substr(0, outlen) == full.substr(0, outlen));
      EXPECT_EQ(out.substr(outlen), std::string(16, '#'));

      // The exact size is enough.
      std::string exact(full.size(), '\0');
      EXPECT_EQ(cmpr_deflate(exact.data(), exact.size(), c.data.data(), c.data.size(), method,
                             &converted, &errval),
                0);
      EXPECT_EQ(converted, full.size());
      EXPECT_TRUE(exact == full);
    }
  }
  // A null output buffer has no room at all.
  std::size_t converted = 99;
  // An output length of 1000 is passed along with the null pointer on purpose: the length must not
  // be believed, and 0 bytes are reported.
  int errval = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cmpr_deflate(nullptr, 1000, "abc", 3, ZCompression, &converted, &errval), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_line("cmpr_deflate", kErrno));
  EXPECT_EQ(converted, 0U);
  EXPECT_EQ(errval, -1);
}

TEST_F(Cmpr, FrinflateOutputSizes) {
  // Hand-made streams whose last chunk of CHUNK bytes holds nothing but the check value: all
  // data are out before the end of the stream has been read.
  const std::string gzip_data = image_bytes(CHUNK - 15, 9);
  const std::string z_data = image_bytes(CHUNK - 7, 10);
  struct Stream {
    std::string data;
    std::string packed;
    int method;
    const char* what;
  };
  const Stream streams[] = {
      {gzip_data, stored_stream(gzip_data, GzipCompression), GzipCompression,
       "gzip, check value alone in the last chunk"},
      {z_data, stored_stream(z_data, ZCompression), ZCompression,
       "Z, check value alone in the last chunk"},
      {image_bytes(70000, 11), compress(image_bytes(70000, 11), GzipCompression), GzipCompression,
       "gzip, compressed"},
      {image_bytes(70000, 12), compress(image_bytes(70000, 12), ZCompression), ZCompression,
       "Z, compressed"},
  };
  // Confirms the layout that the two hand-made streams were built for: one full chunk plus a
  // trailer of 8 or 4 bytes.
  ASSERT_EQ(streams[0].packed.size(), CHUNK + 8);
  ASSERT_EQ(streams[1].packed.size(), CHUNK + 4);
  struct Size {
    long delta;  // outlen = data size + delta, at least 1
    int ret;
  };
  // Delta 0 is the delicate case: the output is full before the check value has been read, yet the
  // reader must go on to the end of the stream and report success. With -1, a single byte without
  // room makes the call fail.
  const Size sizes[] = {{100, 0}, {0, 0}, {-1, -1}, {-1000, -1}, {-69999, -1}};
  for (const Stream& s : streams) {
    const std::string path = dir_.file("stream.bin");
    write_file(path, s.packed);
    for (const Size& size : sizes) {
      // For 70000 bytes of data, -69999 leaves an output of 1 byte; shorter data would give zero
      // or less, so the size is held at 1. The sum is done in signed numbers, since an unsigned
      // one would wrap.
      const std::size_t outlen = static_cast<std::size_t>(
          std::max<long>(1, static_cast<long>(s.data.size()) + size.delta));
      SCOPED_TRACE(std::string(s.what) + ", output " + std::to_string(outlen));
      const Result r = frinflate(path, 0, s.packed.size(), outlen, s.method);
      EXPECT_EQ(r.ret, size.ret);
      if (size.ret == 0) {
        EXPECT_EQ(r.errval, 0);
        EXPECT_EQ(r.converted, s.data.size());
        EXPECT_TRUE(r.out == s.data);
        EXPECT_EQ(r.err, "");
      } else {
        // A short output gives -1, the buffer error, and not the -3 of damaged data: the stream
        // itself is in order.
        EXPECT_EQ(r.errval, -1);
        EXPECT_EQ(r.converted, outlen);
        EXPECT_TRUE(r.out == s.data.substr(0, outlen));
        EXPECT_EQ(r.err, error_line("cmpr_frinflate", kErrno));
      }
    }
  }
}

TEST_F(Cmpr, FrinflateOfWrongOrDamagedStreamsIsADataError) {
  const std::string data = image_bytes(40000, 13);
  const std::string gz = compress(data, GzipCompression);
  const std::string z = compress(data, ZCompression);
  const std::string stored = stored_stream(data, GzipCompression);
  std::string bad_check = gz;
  // The CRC-32 takes the bytes from size - 8 to size - 5, so this changes one bit of the check
  // value and leaves the compressed data and the length field alone.
  bad_check[gz.size() - 6] = static_cast<char>(bad_check[gz.size() - 6] ^ 0x01);
  std::string bad_size = z;
  // The last byte of a Z stream is the low byte of its Adler-32, so the data still inflate in full
  // and only the final check can notice the change.
  bad_size[z.size() - 1] = static_cast<char>(bad_size[z.size() - 1] ^ 0x40);
  struct Case {
    std::string packed;
    int method;
    std::size_t inplen;  // 0: all of `packed`
    const char* extra;   // line before the error line
    const char* what;
  };
  const Case cases[] = {
      {gz, ZCompression, 0, "", "gzip data read as Z"},
      {z, GzipCompression, 0, "", "Z data read as gzip"},
      {bad_check, GzipCompression, 0, "", "gzip with a wrong check value"},
      {bad_size, ZCompression, 0, "", "Z with a wrong check value"},
      {random_bytes(5000, 14), ZCompression, 0, "", "noise as Z"},
      // More compressed bytes asked for than the file holds: the reading stops at its end.
      {gz.substr(0, gz.size() / 2), GzipCompression, gz.size(),
       "inflate should report Z_STREAM_END\n", "file ends inside the stream"},
      {z, ZCompression, z.size() - 3, "inflate should report Z_STREAM_END\n",
       "length ends inside the stream"},
      // All data are out, so the output is full, but the check value is missing.
      {stored.substr(0, stored.size() - 8), GzipCompression, stored.size(),
       "inflate should report Z_STREAM_END\n", "file ends before the check value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("damaged.bin");
    write_file(path, c.packed);
    // Where inplen is set, it and the file length disagree. It can promise more than the file
    // holds, as for the halved gzip stream, or stop early: z.size() - 3 leaves one of the four
    // check bytes.
    const std::size_t inplen = c.inplen ? c.inplen : c.packed.size();
    // The output has room for all the data, so a failure can only come from the stream, and -3 is
    // the one right answer.
    const Result r = frinflate(path, 0, inplen, data.size(), c.method);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.errval, -3);
    EXPECT_LE(r.converted, data.size());
    EXPECT_EQ(r.err, c.extra + error_line("cmpr_frinflate", kDataError));
  }
}

TEST_F(Cmpr, EveryDamagedByteEndsCleanly) {
  // Each byte of a small stream in turn is inverted: the result is success with the original
  // data (a field that no check covers) or a failure, never a crash or an overrun.
  const std::string data = image_bytes(3000, 15);
  // Some bytes are not covered by a check: the time stamp in bytes 4 to 7 of a gzip header, for
  // example, can change without any effect on the data. That is why success is allowed, but only
  // with unchanged data.
  for (int method : {GzipCompression, ZCompression}) {
    SCOPED_TRACE(method_name(method));
    const std::string packed = compress(data, method);
    const std::string path = dir_.file("flip.bin");
    for (std::size_t i = 0; i < packed.size(); ++i) {
      std::string damaged = packed;
      damaged[i] = static_cast<char>(~damaged[i]);
      write_file(path, damaged);
      const Result r = frinflate(path, 0, damaged.size(), data.size(), method);
      // Assertions stop at the first bad byte, so one fault does not repeat its message for
      // thousands of positions.
      ASSERT_LE(r.converted, data.size()) << "byte " << i;
      if (r.ret == 0) {
        ASSERT_TRUE(r.out == data) << "byte " << i;
      } else {
        ASSERT_EQ(r.ret, -1) << "byte " << i;
        // -1 is allowed besides -3, since a damaged length or code can make the stream yield more
        // than the output holds before any check value is reached.
        ASSERT_TRUE(r.errval == -1 || r.errval == -3) << "byte " << i << ": " << r.errval;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Files and peers

TEST_F(Cmpr, CompressedOutputIsReadByIndependentReaders) {
  // gzip streams by the system gzip, Z streams by Python's zlib module.
  const std::string python_inflate =
      "python3 -c 'import sys, zlib; "
      "open(sys.argv[2], \"wb\").write(zlib.decompress(open(sys.argv[1], \"rb\").read()))' ";
  // The empty input is of use only to the file routine, which still has to write a complete stream
  // for it.
  const std::string inputs[] = {std::string(), "x", image_bytes(3 * CHUNK + 5, 16),
                                random_bytes(40000, 17)};
  for (const std::string& data : inputs) {
    for (int method : {GzipCompression, ZCompression}) {
      for (bool from_file : {false, true}) {
        SCOPED_TRACE(std::to_string(data.size()) + " bytes, " + method_name(method) +
                     (from_file ? ", cmpr_deflatefile" : ", cmpr_deflate"));
        const std::string packed_path = dir_.file("packed");
        if (from_file) {
          // The input stream is positioned after a header; only the rest is compressed.
          const std::string in_path = dir_.file("plain");
          // "HEADER" is 6 bytes long, which is the offset passed to file_routine. If the routine
          // went back to the start, those letters would turn up in the unpacked file.
          write_file(in_path, "HEADER" + data);
          const Result r = file_routine(cmpr_deflatefile, packed_path, in_path, 6, method);
          EXPECT_EQ(r.ret, 0);
          EXPECT_EQ(r.errval, 0);
          EXPECT_EQ(r.converted, r.out.size());
          EXPECT_EQ(r.err, "");
        } else {
          if (data.empty()) continue;  // no stream at all, see EmptyInputWritesNothing
          write_file(packed_path, compress(data, method));
        }
        const std::string out_path = dir_.file("unpacked");
        // Removes the result of the round before, so that a reader that writes nothing cannot pass
        // with old data.
        std::filesystem::remove(out_path);
        if (method == GzipCompression) {
          run("gzip -dc < " + quoted(packed_path) + " > " + quoted(out_path));
        } else {
          run(python_inflate + quoted(packed_path) + " " + quoted(out_path));
        }
        EXPECT_TRUE(read_file(out_path) == data);
      }
    }
  }
}

TEST_F(Cmpr, StreamsOfIndependentWritersAreRead) {
  struct Writer {
    const char* command;  // reads "plain", writes "packed"
    int method;
  };
  // Levels 1, 9 and the default make gzip choose its codes differently, and level 0 makes Python
  // write stored blocks, so several block types of the format are read.
  const Writer writers[] = {
      {"gzip -c < plain > packed", GzipCompression},
      {"gzip -9 -c < plain > packed", GzipCompression},
      {"gzip -1 -c < plain > packed", GzipCompression},
      {"python3 -c 'import zlib; open(\"packed\", \"wb\").write(zlib.compress(open(\"plain\", "
       "\"rb\").read(), 6))'",
       ZCompression},
      {"python3 -c 'import zlib; open(\"packed\", \"wb\").write(zlib.compress(open(\"plain\", "
       "\"rb\").read(), 0))'",
       ZCompression},
  };
  const std::string inputs[] = {std::string(), image_bytes(5 * CHUNK + 77, 18),
                                random_bytes(50000, 19)};
  const std::string prefix = "{\nCompression = None ;\n}\n";
  for (const Writer& w : writers) {
    for (const std::string& data : inputs) {
      SCOPED_TRACE(std::string(w.command) + ", " + std::to_string(data.size()) + " bytes");
      write_file(dir_.file("plain"), data);
      // The commands use the bare names "plain" and "packed", so the shell changes to the test
      // directory first. Only that child process moves; the test keeps its own working directory.
      run("cd " + quoted(dir_.path().string()) + " && " + w.command);
      const std::string packed = read_file(dir_.file("packed"));
      ASSERT_FALSE(packed.empty());

      // The rest of a stream positioned after other bytes.
      write_file(dir_.file("framed"), prefix + packed);
      const Result whole =
          file_routine(cmpr_inflatefile, dir_.file("unpacked"), dir_.file("framed"),
                       static_cast<long>(prefix.size()), w.method);
      EXPECT_EQ(whole.ret, 0);
      EXPECT_EQ(whole.errval, 0);
      EXPECT_EQ(whole.converted, data.size());
      EXPECT_TRUE(whole.out == data);
      EXPECT_EQ(whole.err, "");

      // For the empty input the output length is 0 while the packed length is not: the stream must
      // still be read and accepted with 0 bytes converted.
      const Result part = frinflate(dir_.file("framed"), static_cast<long>(prefix.size()),
                                    packed.size(), data.size(), w.method);
      EXPECT_EQ(part.ret, 0);
      EXPECT_EQ(part.converted, data.size());
      EXPECT_TRUE(part.out == data);
    }
  }
}

TEST_F(Cmpr, InflatefileOfTruncatedOrDamagedFilesFails) {
  const std::string data = image_bytes(100000, 20);
  const std::string gz = compress(data, GzipCompression);
  const std::string z = compress(data, ZCompression);
  struct Case {
    std::string packed;
    int method;
    const char* what;
  };
  // An empty file is an error here, unlike an input length of 0 for cmpr_frinflate. With only the
  // last gzip byte missing, all the data can already be out, yet the call must fail, because the
  // trailer is not complete.
  const Case cases[] = {
      {"", GzipCompression, "empty file"},
      {gz.substr(0, 5), GzipCompression, "inside the gzip header"},
      {gz.substr(0, gz.size() / 2), GzipCompression, "gzip, half"},
      {gz.substr(0, gz.size() - 1), GzipCompression, "gzip, last byte missing"},
      {z.substr(0, z.size() - 2), ZCompression, "Z, check value cut"},
      {gz, ZCompression, "gzip read as Z"},
      {random_bytes(1000, 21), GzipCompression, "noise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_.file("packed"), c.packed);
    const Result r =
        file_routine(cmpr_inflatefile, dir_.file("unpacked"), dir_.file("packed"), 0, c.method);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.errval, -3);
    EXPECT_EQ(r.err, error_line("cmpr_inflatefile", kDataError));
    // What was written is reported and is the head of the data.
    EXPECT_EQ(r.converted, r.out.size());
    EXPECT_TRUE(r.out == data.substr(0, r.out.size()));
  }
}

// Inflating with a limit stops as soon as the output would pass it, without a line of its own;
// an output of exactly the limit is whole.
TEST_F(Cmpr, InflatefileStopsAtItsLimit) {
  // Zeros shrink to a tiny file, so a small input would grow far past the limit if nothing stopped
  // it.
  const std::string data(200000, '\0');
  for (int method : {GzipCompression, ZCompression}) {
    SCOPED_TRACE(method_name(method));
    write_file(dir_.file("packed"), compress(data, method));
    struct Case {
      std::uint64_t limit;
      int ret;
      // A limit of 200000 equals the data size and succeeds; 199999 is one byte less and fails. A
      // limit of 0 means no output at all, not that there is no limit.
      bool limited;
    } cases[] = {{199999, -1, true}, {200000, 0, false}, {1, -1, true}, {0, -1, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.limit);
      File in = open_file(dir_.file("packed"), "rb");
      File out = open_file(dir_.file("unpacked"), "wb+");
      ASSERT_TRUE(in && out);
      std::size_t converted = 99;
      int errval = 99;
      // Starts as the opposite of what is expected, so the check fails unless the routine sets it
      // in both outcomes.
      bool limited = !c.limited;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(qmrpack::detail::cmpr_inflatefile_limited(out.get(), in.get(), method, c.limit,
                                                          &converted, &errval, &limited),
                c.ret);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      // Flushes the output, so that its size on disk can be compared with the reported count.
      out.reset();
      EXPECT_EQ(limited, c.limited);
      // The error value is the same -1 as for a failed write; `limited` is what tells the two
      // apart.
      EXPECT_EQ(errval, c.ret == 0 ? 0 : -1);
      EXPECT_LE(converted, c.limit);
      EXPECT_EQ(read_file(dir_.file("unpacked")).size(), converted);
    }
  }
}

TEST_F(Cmpr, UnknownMethodsFailInEveryRoutine) {
  const std::string data = image_bytes(1000, 22);
  const std::string gz_path = dir_.file("data.gz");
  write_file(gz_path, compress(data, GzipCompression));
  const std::string plain_path = dir_.file("plain");
  write_file(plain_path, data);
  // UnCompressed is a valid answer of the extension checks but not a method that these routines
  // can carry out, so it fails like the unknown value 4.
  for (int method : {UnCompressed, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    std::string out(100000, '#');
    std::size_t converted = 99;
    int errval = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        cmpr_deflate(out.data(), out.size(), data.data(), data.size(), method, &converted, &errval),
        -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_line("cmpr_deflate", kErrno));
    EXPECT_EQ(converted, 0U);
    EXPECT_EQ(errval, -1);
    EXPECT_EQ(out, std::string(100000, '#'));

    // The length must not be 0 here, because an empty input succeeds before the method is looked
    // at.
    const Result fr = frinflate(gz_path, 0, 100, out.size(), method);
    EXPECT_EQ(fr.ret, -1);
    EXPECT_EQ(fr.errval, -1);
    EXPECT_EQ(fr.converted, 0U);
    EXPECT_EQ(fr.err, error_line("cmpr_frinflate", kErrno));

    // Each routine gets an input that it handles well with the right method, so only the method
    // can be the cause of the failure.
    for (const FileCase& c : file_cases(gz_path, plain_path)) {
      SCOPED_TRACE(c.name);
      const Result r = file_routine(c.routine, dir_.file("out"), c.in_path, 0, method);
      EXPECT_EQ(r.ret, -1);
      EXPECT_EQ(r.errval, -1);
      EXPECT_EQ(r.converted, 0U);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, error_line(c.name, kErrno));
    }
  }
}

TEST_F(Cmpr, NullStreamsFail) {
  File any = open_file(dir_.file("any"), "wb+");
  ASSERT_TRUE(any);
  std::string out(100, '#');
  std::size_t converted = 99;
  int errval = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(
      cmpr_frinflate(out.data(), out.size(), nullptr, 10, GzipCompression, &converted, &errval),
      -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_line("cmpr_frinflate", kErrno));
  EXPECT_EQ(errval, -1);
  EXPECT_EQ(converted, 0U);
  struct Case {
    decltype(&cmpr_inflatefile) routine;
    const char* name;
    FILE* outp;
    FILE* inp;
  };
  // One stream is null at a time and the other is valid, so each of the two checks is tested by
  // itself.
  const Case cases[] = {{cmpr_inflatefile, "cmpr_inflatefile", nullptr, any.get()},
                        {cmpr_inflatefile, "cmpr_inflatefile", any.get(), nullptr},
                        {cmpr_deflatefile, "cmpr_deflatefile", nullptr, any.get()},
                        {cmpr_deflatefile, "cmpr_deflatefile", any.get(), nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.outp ? ", null input" : ", null output"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.routine(c.outp, c.inp, ZCompression, &converted, &errval), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_line(c.name, kErrno));
    EXPECT_EQ(errval, -1);
  }
}

TEST_F(Cmpr, WriteFailuresAreReported) {
  // On Linux /dev/full opens like any file, but each write to it fails for lack of space. Other
  // systems may not have it, and there the test is skipped.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Small outputs stay in the stream's buffer until it is flushed; large ones are written at
  // once. Both must fail.
  for (std::size_t size : {std::size_t{100}, std::size_t{300000}}) {
    const std::string data = image_bytes(size, 23);
    const std::string plain_path = dir_.file("plain");
    const std::string gz_path = dir_.file("packed.gz");
    write_file(plain_path, data);
    write_file(gz_path, compress(data, GzipCompression));
    for (const FileCase& c : file_cases(gz_path, plain_path)) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      File in = open_file(c.in_path, "rb");
      File full = open_file("/dev/full", "wb");
      ASSERT_TRUE(in && full);
      std::size_t converted = 0;
      int errval = 0;
      ::testing::internal::CaptureStderr();
      // For the small output, fwrite succeeds because the bytes only reach the stdio buffer. The
      // routine has to flush before it returns, or it would report success for data that never
      // arrive.
      EXPECT_EQ(c.routine(full.get(), in.get(), GzipCompression, &converted, &errval), -1);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_line(c.name, kErrno));
      EXPECT_EQ(errval, -1);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Names, texts and debug lines

TEST_F(Cmpr, CheckExtension) {
  struct Case {
    const char* extension;
    int method;
  };
  // Upper and lower case count the same, and "zip" is taken as Z. The whole extension decides: "g"
  // alone and "xgz" are not recognized, and a null pointer is treated like an empty text.
  const Case cases[] = {{"gz", GzipCompression}, {"GZ", GzipCompression}, {"Z", ZCompression},
                        {"z", ZCompression},     {"zip", ZCompression},   {"gzip", GzipCompression},
                        {"gZ", GzipCompression}, {"qmr", UnCompressed},   {"", UnCompressed},
                        {"g", UnCompressed},     {"xgz", UnCompressed},   {nullptr, UnCompressed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension ? c.extension : "(null)");
    EXPECT_EQ(cmpr_checkextension(c.extension), c.method);
  }
}

TEST_F(Cmpr, CheckFileType) {
  struct Case {
    const char* filename;
    int method;
  };
  // The third name carries image numbers after a comma; they must be left out before the extension
  // is looked at, or ".gz,1,10" would not be recognized.
  const Case cases[] = {{"image.qmr.gz", GzipCompression},
                        {"/data/run/image.Z", ZCompression},
                        {"image_%%%.qmr.gz,1,10", GzipCompression},
                        {"/data/run/image.qmr", UnCompressed},
                        {"image", UnCompressed},
                        {"", UnCompressed},
                        {nullptr, UnCompressed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename ? c.filename : "(null)");
    EXPECT_EQ(cmpr_checkfiletype(c.filename), c.method);
  }
}

TEST_F(Cmpr, ErrorTextsAndVersion) {
  struct Case {
    int errval;
    const char* text;
  };
  // The numbers are zlib's own error codes. Codes without a text, such as -5 (Z_BUF_ERROR), and
  // values that are not errors give an empty string, not a null pointer, so callers can print the
  // result as it is.
  const Case cases[] = {{-1, "error reading or writing data buffer"},
                        {-2, "invalid compression level"},
                        {-3, "invalid or incomplete deflate data"},
                        {-4, "out of memory"},
                        {-6, "zlib version mismatch!"},
                        {0, ""},
                        {-5, ""},
                        {2, ""},
                        {100, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errval);
    EXPECT_STREQ(cmpr_errval2string(c.errval), c.text);
  }
  EXPECT_EQ(std::string(cmpr_version()),
            std::string("cmpr : V1.4 2012-06-26 -- zlib : ") + zlibVersion());
}

TEST_F(Cmpr, DebugLinesGoToStandardOutput) {
  const std::string data(100, 'a');
  std::string out(1000, '\0');
  std::size_t converted = 0;
  const std::string path = dir_.file("z.bin");
  // Prepared before debugging is switched on, so that the lines of this call do not mix with the
  // output under test.
  const std::string packed = compress(image_bytes(1000, 25), ZCompression);
  write_file(path, packed);

  // Quiet by default.
  ::testing::internal::CaptureStdout();
  cmpr_deflate(out.data(), out.size(), data.data(), data.size(), GzipCompression, &converted,
               nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  cmpr_debug(1);
  ::testing::internal::CaptureStdout();
  cmpr_deflate(out.data(), out.size(), data.data(), data.size(), GzipCompression, &converted,
               nullptr);
  // The window value 31 is zlib's way to ask for a gzip wrapper: 15 for the largest window plus
  // 16. The expected text uses the count that the call has just stored in `converted`.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n cmpr_deflate BEGIN\n"
            "   gzip: deflateInit2(strm,level,method,windowBits,memLevel,strategy)\n"
            "         deflateInit2(...,-1,8,31,8,0)\n"
            " cmpr_deflate " +
                std::to_string(converted) + " bytes converted END\n");

  // Noise does not shrink, so 200000 bytes are sure to overrun the 1000 bytes of `out` and bring
  // up the messages for a short buffer.
  const std::string big = random_bytes(200000, 24);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  cmpr_deflate(out.data(), out.size(), big.data(), big.size(), ZCompression, &converted, nullptr);
  ::testing::internal::GetCapturedStderr();
  // How much input zlib has taken when the output is full is its own affair, so that count is
  // masked. The marker ends the line before it, which leaves "1000 of 1000" to be compared
  // exactly.
  EXPECT_EQ(mask_count(::testing::internal::GetCapturedStdout(), "used)\n"),
            "\n cmpr_deflate BEGIN\n"
            "   Z: deflateInit(strm,level)\n"
            "      deflateInit(...,-1)\n"
            " cmpr_deflate: output buffer too short (1000 of 1000 bytes used)\n"
            "              N of 200000 input bytes unprocessed.\n"
            " cmpr_deflate END (errval=-1)\n");

  ::testing::internal::CaptureStdout();
  // frinflate captures standard error by itself; the standard output capture started above is
  // separate and stays active across the call.
  const Result r = frinflate(path, 0, packed.size(), 10, ZCompression);
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(mask_count(::testing::internal::GetCapturedStdout(), "used)\n"),
            "\n cmpr_frinflate BEGIN\n"
            "   Z: inflateInit(strm)\n"
            "      inflateInit(...)\n"
            " cmpr_frinflate: output buffer too short (10 of 10 bytes used)\n"
            "                N of " +
                std::to_string(packed.size()) +
                " input bytes unprocessed.\n"
                " cmpr_frinflate END (errval=-1)\n");

  // Also proves what the fixture relies on: the reset switches the debug lines off again.
  qmrpack::detail::cmpr_reset_state();
  ::testing::internal::CaptureStdout();
  cmpr_deflate(out.data(), out.size(), data.data(), data.size(), GzipCompression, &converted,
               nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
