/*
 * Builds miniCBF images in memory with a writer of its own and checks that the reader returns
 * their pixels, geometry and errors. Test values pass through byte_offset, which compresses them,
 * and cbf, which wraps the bytes in the headers of a CbfText; the result is written to a temporary
 * directory, opened through the qmr stream calls and read back. Two tests call the decoder and the
 * digest directly, and one takes its file from the CIF library, so the reader is also held against
 * a writer that does not come from here. The fixtures reset the reader's state around each test,
 * and CbfPieces sets and resets the worker count as well.
 */
#include "qmrpack/formats/cbfio.h"

#include <cbf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "qmrpack/formats/cbfio_internal.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"
#include "tests/support/test_support.h"

namespace {

using namespace qmrpack::detail;
using vorn_test::TempDir;
using vorn_test::write_file;

// ---- an independent writer of miniCBF files ------------------------------------------------

void put_le(std::string& out, std::uint64_t v, int bytes) {
  // Lowest byte first, whatever the byte order of the host. Higher bytes of v are dropped, so a
  // negative difference cast to unsigned keeps its two's complement form in the requested width.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// The byte-offset form of `values`: each difference in the fewest bytes of 1, 2, 4 or 8, after
// the escapes of the smaller sizes (the smallest value of that size).
std::string byte_offset(const std::vector<std::int64_t>& values) {
  std::string out;
  // The first value is stored as its difference from 0.
  std::int64_t previous = 0;
  for (const std::int64_t v : values) {
    // Taken in 64 bits because two 32-bit values can lie up to 4294967295 apart, which would
    // overflow a 32-bit subtraction.
    const std::int64_t d = v - previous;
    previous = v;
    // -128 is left out because its byte, 0x80, is the escape to the 2-byte form. A step from 0 to
    // 300 fails this test and becomes 80 2C 01: the escape, then 300 with its low byte first.
    if (d > -128 && d < 128) {
      put_le(out, static_cast<std::uint64_t>(d), 1);
      continue;
    }
    put_le(out, 0x80, 1);
    // INT16_MIN is excluded for the same reason: its two bytes are the escape to the 4-byte form.
    if (d > INT16_MIN && d <= INT16_MAX) {
      put_le(out, static_cast<std::uint64_t>(d), 2);
      continue;
    }
    put_le(out, 0x8000, 2);
    if (d > INT32_MIN && d <= INT32_MAX) {
      put_le(out, static_cast<std::uint64_t>(d), 4);
      continue;
    }
    put_le(out, 0x80000000u, 4);
    // By now the three escapes have added 1 + 2 + 4 bytes, so a difference in this form takes 15
    // bytes in all.
    put_le(out, static_cast<std::uint64_t>(d), 8);
  }
  return out;
}

// The variable parts of one binary section. With the defaults and 40 encoded pixels in binary, cbf
// produces a consistent 8 x 5 image, so a test can change one field and know which contradiction
// the reader meets.
struct CbfText {
  std::string pilatus =
      "# Detector: PILATUS 300K, S/N 3-0101\r\n"
      "# 2021-03-04T05:06:07.089\r\n"
      "# Pixel_size 172e-6 m x 172e-6 m\r\n"
      "# Silicon sensor, thickness 0.000450 m\r\n"
      "# Exposure_time 0.0970000 s\r\n"
      "# Exposure_period 0.1000000 s\r\n"
      "# Count_cutoff 1048500 counts\r\n"
      "# Wavelength 1.5418 A\r\n"
      "# Detector_distance 2.31000 m\r\n"
      "# Beam_xy (4.25, 2.50) pixels\r\n";
  std::string conversions = "x-CBF_BYTE_OFFSET";
  std::string type = "signed 32-bit integer";
  std::string order = "LITTLE_ENDIAN";
  std::string size;        // X-Binary-Size; the binary's length when empty
  std::string elements;    // X-Binary-Number-of-Elements; dim1 x dim2 when empty
  std::string dim1 = "8";  // X-Binary-Size-Fastest-Dimension
  std::string dim2 = "5";
  std::string md5;  // Content-MD5 line's value; none when empty
  std::string binary;
  std::string padding = std::string(16, '\0');
};

// Joins the header text, the binary and the closing boundary with CRLF line ends. An empty size or
// elements is filled in from the other fields; a given one is written as it stands, even when it
// is wrong or no number.
std::string cbf(const CbfText& t) {
  std::string s = "###CBF: VERSION 1.5, written by the test\r\n\r\ndata_frame\r\n\r\n";
  s += "_array_data.header_convention \"PILATUS_1.2\"\r\n_array_data.header_contents\r\n;\r\n";
  s += t.pilatus + ";\r\n\r\n_array_data.data\r\n;\r\n--CIF-BINARY-FORMAT-SECTION--\r\n";
  s += "Content-Type: application/octet-stream;\r\n     conversions=\"" + t.conversions + "\"\r\n";
  s += "Content-Transfer-Encoding: BINARY\r\n";
  s += "X-Binary-Size: " + (t.size.empty() ? std::to_string(t.binary.size()) : t.size) + "\r\n";
  s += "X-Binary-ID: 1\r\nX-Binary-Element-Type: \"" + t.type + "\"\r\n";
  s += "X-Binary-Element-Byte-Order: " + t.order + "\r\n";
  if (!t.md5.empty()) s += "Content-MD5: " + t.md5 + "\r\n";
  // Without an override both dimensions must parse as integers, since std::stoll throws otherwise.
  // The product is taken in long long, so 100000 x 100000 gives 10000000000 without overflow.
  const std::string elements =
      t.elements.empty() ? std::to_string(std::stoll(t.dim1) * std::stoll(t.dim2)) : t.elements;
  s += "X-Binary-Number-of-Elements: " + elements + "\r\n";
  s += "X-Binary-Size-Fastest-Dimension: " + t.dim1 + "\r\n";
  s += "X-Binary-Size-Second-Dimension: " + t.dim2 + "\r\n";
  s += "X-Binary-Size-Padding: " + std::to_string(t.padding.size()) + "\r\n\r\n";
  // The four bytes mark the start of the data, and tests search for them to find the binary.
  // Joining std::string objects keeps the zero bytes inside the binary and the padding, which a C
  // string would cut at the first one.
  s += std::string("\x0c\x1a\x04\xd5", 4) + t.binary + t.padding;
  s += "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n";
  return s;
}

// 8 x 5 counts with the detector's marks: -1 (a gap), -2 (a bad pixel), one above the cutoff,
// and values that need each size of difference.
std::vector<std::int64_t> frame_values() {
  std::vector<std::int64_t> v(40);
  // A pattern of small counts from 0 to 16, so neighbours differ by one byte unless an entry below
  // replaces them.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i * 3 % 17);
  v[3] = -1;
  v[4] = 300;      // a 2-byte difference
  v[5] = 1048501;  // above the cutoff: a 4-byte difference
  v[6] = 1048500;  // at the cutoff: valid
  v[9] = -2;
  v[20] = 70000;
  v[21] = INT32_MAX;  // a difference beyond 32 bits: the 8-byte form
  // The step from 2147483647 down to -1 is exactly -2147483648. That is the 4-byte escape itself,
  // so this difference is the one written in 8 bytes; the step up from 70000 is 2147413647 and
  // still fits in 4.
  v[22] = -1;
  v[23] = 12;
  return v;
}

class Cbfio : public ::testing::Test {
 protected:
  // The state is reset on both sides of a test, so that one which stops early at an ASSERT does
  // not hand its open streams to the next.
  void SetUp() override { qmrio_reset_state(); }
  void TearDown() override { qmrio_reset_state(); }

  // Opens `bytes` written as a file; the stream or -1, with the error and the messages.
  int open_bytes(const std::string& bytes, int* err, std::string* messages) {
    // The name is the same for each call, so a second call in one test overwrites the first file;
    // close the earlier stream before that.
    path_ = dir_.file("f.cbf");
    write_file(path_, bytes);
    int status = 0;
    // Googletest allows one capture of standard error at a time, so each capture has to be fetched
    // before the next one starts.
    testing::internal::CaptureStderr();
    const int stream = qmr_open_data_file(path_.c_str(), "read", err, &status);
    *messages = testing::internal::GetCapturedStderr();
    return stream;
  }

  // Looks up a key of image 1. Both the return value and the status must report success, else the
  // text "<missing>" makes a comparison fail with a readable result.
  static std::string header(int stream, const char* key) {
    const char* value = nullptr;
    int err = 0;
    int status = 0;
    if (qmr_read_header_string(stream, 1, 1, key, &value, &err, &status) != 1 ||
        status != status_success) {
      return "<missing>";
    }
    return value;
  }

  // Image 1 as 32-bit integers; empty with the messages on failure.
  static std::vector<std::int32_t> read_ints(int stream, std::string* messages, int* err) {
    // The buffer is fixed at 40 pixels, so this helper suits only the 8 x 5 images.
    std::vector<std::int32_t> out(40);
    // The first entry is the number of dimensions; the reader fills in the two sizes, which are
    // checked below.
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    // The size is passed in bytes: 40 x 4 = 160.
    std::size_t size = out.size() * 4;
    void* data = out.data();
    int status = 0;
    testing::internal::CaptureStderr();
    qmr_read_data(stream, 1, 1, &pdim, &size, &data, MInteger, err, &status);
    *messages = testing::internal::GetCapturedStderr();
    if (status != status_success) return {};
    EXPECT_EQ(dim[1], 8);
    EXPECT_EQ(dim[2], 5);
    // The reader receives the address of the data pointer and may point it at other memory; the
    // pixels are then copied back into out.
    if (data != out.data()) std::memcpy(out.data(), data, out.size() * 4);
    return out;
  }

  TempDir dir_;
  std::string path_;
};

TEST(CbfDecode, EveryDifferenceSizeAndEveryShortEnd) {
  // The neighbours matter more than the values. 0 to 127 is the largest 1-byte step, 2147483647 to
  // 0 is -2147483647, the lowest 4-byte step, and the last one, 0 to -2147483648, is one lower and
  // needs 8 bytes.
  const std::vector<std::int64_t> values = {0,  127,    -127,      128,       -32767, 32767,
                                            -5, 100000, INT32_MIN, INT32_MAX, 0,      INT32_MIN};
  const std::string bytes = byte_offset(values);
  std::vector<std::int32_t> out(values.size());
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  // On success the decoder returns the number of bytes it used, not the number of pixels.
  ASSERT_EQ(cbf_decode_byte_offset(in, bytes.size(), out.data(), out.size()),
            static_cast<std::int64_t>(bytes.size()));
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(out[i], values[i]) << i;
  // Cut at every byte: the decoder never reads past the end and says so. Padding after the
  // last value is allowed.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    // Each len is a proper prefix of the data, from 0 up to one byte less than the whole, so at
    // least the last value is always incomplete and -1 is the one right answer.
    SCOPED_TRACE(len);
    EXPECT_EQ(cbf_decode_byte_offset(in, len, out.data(), out.size()), -1);
  }
  // The padding is made of escape bytes on purpose: a decoder that went on after the last
  // requested pixel would take them for further differences. The result must still be the unpadded
  // length.
  const std::string padded = bytes + std::string(20, '\x80');
  EXPECT_EQ(cbf_decode_byte_offset(reinterpret_cast<const unsigned char*>(padded.data()),
                                   padded.size(), out.data(), out.size()),
            static_cast<std::int64_t>(bytes.size()));
  // Differences that leave 32 bits.
  for (const std::vector<std::int64_t>& far :
       {std::vector<std::int64_t>{INT32_MAX, std::int64_t{INT32_MAX} + 1},
        std::vector<std::int64_t>{INT32_MIN, std::int64_t{INT32_MIN} - 1},
        std::vector<std::int64_t>{std::int64_t{1} << 40}}) {
    // In the first two cases the second difference is just +1 or -1 and fits in one byte, so the
    // overflow appears only in the running sum. The third leaves the range with a single 8-byte
    // difference. The result -2 keeps this apart from the -1 of short data.
    const std::string b = byte_offset(far);
    std::vector<std::int32_t> o(far.size());
    EXPECT_EQ(cbf_decode_byte_offset(reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                                     o.data(), o.size()),
              -2);
  }
}

TEST(CbfMd5, KnownDigests) {
  // RFC 1321's test suite, base64 as in Content-MD5.
  struct Case {
    std::string text;
    const char* md5;
  } cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"abc", "kAFQmDzST7DWlj99KOF/cg=="},
      {"message digest", "+WtpfXy3k41SWi8xqvFh0A=="},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "V+30oivjyVWsSdouIQe2eg=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cbf_content_md5(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()),
              c.md5);
  }
  // Many blocks, and every length of the last block around the padding's turning points.
  const std::string million(1000000, 'a');
  // 1000000 is 15625 x 64, so the text ends on a block boundary and the padding fills a block of
  // its own.
  EXPECT_EQ(cbf_content_md5(reinterpret_cast<const unsigned char*>(million.data()), million.size()),
            "dwfWrk4CfHDuoqk1wilvIQ==");
  // A flat list of pairs, a length and its digest, which is why the loop below steps by two. MD5
  // appends at least one byte and an 8-byte length: 55 + 1 + 8 = 64 just fits in a block, 56 does
  // not, and 64 leaves nothing over for the padding.
  const char* const lengths[] = {
      "55", "7xdytt/5oSI1hVKVStDfZQ==",  // 55 'a': padding and length in one block
      "56", "OwyKxwP4KLBMbBlwBtFyGA==",  // 56 'a': the length needs a second block
      "64", "AUhC1IC1cUlaSgNjeT9zZw==",
  };
  for (std::size_t i = 0; i < std::size(lengths); i += 2) {
    const std::string text(std::stoul(lengths[i]), 'a');
    EXPECT_EQ(cbf_content_md5(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              lengths[i + 1])
        << lengths[i];
  }
}

TEST_F(Cbfio, FrameGeometryAndInvalidPixels) {
  CbfText t;
  const std::vector<std::int64_t> values = frame_values();
  t.binary = byte_offset(values);
  // The digest comes from the function under test, whose results CbfMd5 compares with published
  // values.
  t.md5 = cbf_content_md5(reinterpret_cast<const unsigned char*>(t.binary.data()), t.binary.size());
  int err = -5;
  std::string messages;
  const int stream = open_bytes(cbf(t), &err, &messages);
  ASSERT_GE(stream, 0) << messages;
  EXPECT_EQ(messages, "");
  // The expected texts are in metres and without trailing zeros: 1.5418 A becomes 1.5418e-10 and
  // 2.31000 m becomes 2.31. Time follows Exposure_time, 0.097, not the period of 0.1. Dummy has no
  // line in the header; it is the value that replaces invalid pixels.
  const std::pair<const char*, const char*> keys[] = {
      {"Dim_1", "8"},
      {"Dim_2", "5"},
      {"DataType", "SignedInteger"},
      {"Dummy", "-2147483648"},
      {"PSize_1", "0.000172"},
      {"PSize_2", "0.000172"},
      {"SampleDistance", "2.31"},
      {"WaveLength", "1.5418e-10"},
      {"Center_1", "4.25"},
      {"Center_2", "2.5"},
      {"Time", "0.097"},
  };
  for (const auto& [key, value] : keys) EXPECT_EQ(header(stream, key), value) << key;
  const std::vector<std::int32_t> got = read_ints(stream, &messages, &err);
  ASSERT_EQ(got.size(), values.size()) << messages;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The cutoff itself still counts as valid: pixel 6 with 1048500 is kept, while pixel 5 with
    // 1048501 becomes the dummy, as do the negative marks.
    const bool invalid = values[i] < 0 || values[i] > 1048500;
    EXPECT_EQ(got[i], invalid ? INT32_MIN : values[i]) << i;
  }
  qmr_close_data_file(stream, nullptr, nullptr);
}

TEST_F(Cbfio, HostileFilesEndInOneLine) {
  const std::string good_binary = byte_offset(frame_values());
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // of opening
  };
  // Each call starts from a fresh valid text and applies one change, so the expected message can
  // be traced to that change alone.
  auto with = [&](auto change) {
    CbfText t;
    t.binary = good_binary;
    change(t);
    return cbf(t);
  };
  const std::string good = with([](CbfText&) {});
  // Offset of the first data byte, just after the 4-byte mark. Cutting at binary_at + 10 leaves
  // ten bytes of data, and cutting at binary_at - 4 removes the mark as well.
  const std::size_t binary_at = good.find("\x0c\x1a\x04\xd5") + 4;
  // All of these must fail at the open. A pixel takes at least one byte in this compression, so
  // 4000 x 4000 = 16000000 pixels cannot come from the short binary; 41 elements contradict 8 x 5
  // = 40; and the twenty-digit size does not fit in 64 bits.
  const Case cases[] = {
      {"size beyond the end", with([](CbfText& t) { t.size = "100000"; }), "(truncated)"},
      {"cut inside the binary", good.substr(0, binary_at + 10), "(truncated)"},
      {"huge dimensions", with([](CbfText& t) { t.dim1 = t.dim2 = "100000"; }),
       "more than the library holds"},
      {"more pixels than bytes", with([](CbfText& t) { t.dim1 = t.dim2 = "4000"; }),
       "declares 16000000 pixels in"},
      {"elements that do not fit", with([](CbfText& t) { t.elements = "41"; }),
       "declares 41 elements for an image of 8 x 5 pixels"},
      {"no dimensions", with([](CbfText& t) { t.dim2 = "0"; }), "gives no two dimensions"},
      {"negative size", with([](CbfText& t) { t.size = "-5"; }), "bad X-Binary-Size \"-5\""},
      {"size with letters", with([](CbfText& t) { t.size = "12abc"; }), "bad X-Binary-Size"},
      {"huge size", with([](CbfText& t) { t.size = "99999999999999999999"; }), "bad X-Binary-Size"},
      {"packed compression", with([](CbfText& t) { t.conversions = "x-CBF_PACKED"; }),
       "is not byte-offset compressed"},
      {"big-endian", with([](CbfText& t) { t.order = "BIG_ENDIAN"; }),
       "does not hold little-endian integers"},
      {"floats", with([](CbfText& t) { t.type = "signed 32-bit real IEEE"; }),
       "does not hold little-endian integers"},
      {"no binary section", "###CBF: VERSION 1.5\r\ndata_x\r\n", "no binary section"},
      {"no start of the data", good.substr(0, binary_at - 4), "has no start of its data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = -5;
    std::string messages;
    const int stream = open_bytes(c.bytes, &err, &messages);
    EXPECT_EQ(stream, -1);
    EXPECT_EQ(err, CouldNotOpenFile);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    // The first newline has to be the last character, which rules out a second line.
    EXPECT_EQ(messages.find('\n'), messages.size() - 1) << "one line: " << messages;
    // A reverse search limited to position 0 tests whether the text starts with this prefix.
    EXPECT_EQ(messages.rfind("ERROR: open_as_cbf_file: ", 0), 0u) << messages;
  }
}

TEST_F(Cbfio, DamagedDataEndTheReadInOneLine) {
  const std::string good_binary = byte_offset(frame_values());
  struct Case {
    const char* name;
    // The fields are kept instead of finished bytes, because the cases differ only in the binary
    // and its digest.
    CbfText text;
    const char* message;
  };
  std::vector<Case> cases;
  {
    // All escapes: the differences run past the end of the declared bytes.
    CbfText t;
    // After each escape the next two bytes read as 0x8080, which is an ordinary 2-byte difference.
    // A pixel therefore takes 3 bytes and the 60 bytes give 20 of the 40 pixels, although there
    // are more bytes than pixels and the open accepts the file.
    t.binary = std::string(60, '\x80');
    cases.push_back({"differences past the end", t, "end before the last pixel"});
  }
  {
    CbfText t;
    t.binary = good_binary;
    t.md5 = cbf_content_md5(reinterpret_cast<const unsigned char*>(good_binary.data()),
                            good_binary.size());
    // The change comes after the digest was taken. Byte 2 holds the step from 3 to 6; flipping its
    // lowest bit turns 3 into 2, which still decodes to 40 pixels, so the digest is what reveals
    // the damage.
    t.binary[2] = static_cast<char>(t.binary[2] ^ 1);
    cases.push_back({"digest that does not match", t, "do not match their Content-MD5"});
  }
  {
    CbfText t;
    std::vector<std::int64_t> v(40, 0);
    // The pixel steps up by 2^35 and back down again, both in the 8-byte form. No digest is set,
    // so the range check has to catch it.
    v[7] = std::int64_t{1} << 35;
    t.binary = byte_offset(v);
    cases.push_back({"value beyond 32 bits", t, "outside 32 bits"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = -5;
    std::string messages;
    const int stream = open_bytes(cbf(c.text), &err, &messages);
    // Opening must succeed here: damage inside the binary is reported when the image is read.
    ASSERT_GE(stream, 0) << messages;
    const std::vector<std::int32_t> got = read_ints(stream, &messages, &err);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err, CouldNotGetBinaryArray);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    EXPECT_EQ(messages.rfind("ERROR: get_binary_array: frame 1 of ", 0), 0u) << messages;
    qmr_close_data_file(stream, nullptr, nullptr);
  }
}

TEST_F(Cbfio, EverySectionIsAnImage) {
  CbfText t;
  t.binary = byte_offset(frame_values());
  std::string two = cbf(t);
  std::vector<std::int64_t> second(40, 7);
  t.binary = byte_offset(second);
  t.pilatus = "# Beam_xy (1.0, 2.0) pixels\r\n";
  // The file's first line is cut from the second text, so the two sections form one file with a
  // single version line.
  two += cbf(t).substr(std::string("###CBF: VERSION 1.5, written by the test\r\n").size());
  int err = -5;
  std::string messages;
  const int stream = open_bytes(two, &err, &messages);
  ASSERT_GE(stream, 0) << messages;
  int status = 0;
  EXPECT_NE(qmr_test_header(stream, 2, 1, &err, &status), 0);
  EXPECT_EQ(qmr_test_header(stream, 3, 1, &err, &status), 0);
  const char* value = nullptr;
  ASSERT_EQ(qmr_read_header_string(stream, 2, 1, "Center_1", &value, &err, &status), 1);
  // Image 2 has to use its own header: its beam centre is 1, while the first image has 4.25.
  EXPECT_STREQ(value, "1");
  qmr_close_data_file(stream, nullptr, nullptr);

  // More sections than a file may hold: refused after the limit, not read to the end.
  t.pilatus = "";
  t.dim1 = t.dim2 = "1";
  t.binary = byte_offset({5});
  const std::string section =
      cbf(t).substr(std::string("###CBF: VERSION 1.5, written by the test\r\n").size());
  std::string many = "###CBF: VERSION 1.5\r\n";
  many.reserve(many.size() + section.size() * (CbfMaxFrames + 1));
  // The loop runs up to and including CbfMaxFrames, which gives one section more than the limit.
  for (QmrLong i = 0; i <= CbfMaxFrames; ++i) many += section;
  EXPECT_EQ(open_bytes(many, &err, &messages), -1);
  EXPECT_NE(messages.find("more than 65536 binary sections"), std::string::npos) << messages;
}

TEST_F(Cbfio, FilesOfTheCifLibrary) {
  // The frame written by the field's CIF library, byte-offset compressed with its MIME headers
  // and digest, with the Pilatus header as the array's header contents.
  // The library writes the difference -2^31 of 32-bit data as a 4-byte value, where the rule of
  // the escapes makes it the mark of an 8-byte difference: the frame keeps its differences
  // inside 32 bits (counts never come near them).
  std::vector<std::int64_t> values64 = frame_values();
  // The step down to the -1 that follows is now -2000000001, which fits in 4 bytes. The value is
  // still above the cutoff, so the pixel is still expected as the dummy.
  values64[21] = 2000000000;
  std::vector<std::int32_t> values(values64.begin(), values64.end());
  const std::string path = dir_.file("lib.cbf");
  cbf_handle h = nullptr;
  ASSERT_EQ(cbf_make_handle(&h), 0);
  const CbfText t;
  ASSERT_EQ(cbf_new_datablock(h, "image_1"), 0);
  ASSERT_EQ(cbf_new_category(h, "array_data"), 0);
  ASSERT_EQ(cbf_new_column(h, "header_convention"), 0);
  ASSERT_EQ(cbf_set_value(h, "PILATUS_1.2"), 0);
  ASSERT_EQ(cbf_new_column(h, "header_contents"), 0);
  ASSERT_EQ(cbf_set_value(h, t.pilatus.c_str()), 0);
  ASSERT_EQ(cbf_new_column(h, "data"), 0);
  // Elements are 4 bytes wide and signed; the sizes are passed with the fastest dimension first, 8
  // and then 5, with 0 for the unused third.
  ASSERT_EQ(cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1, values.data(), 4, 1, values.size(),
                                          "little_endian", 8, 5, 0, 4095),
            0);
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // The library closes the stream when it has written the file.
  ASSERT_EQ(cbf_write_file(h, out, 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0), 0);
  cbf_free_handle(h);
  // Makes sure that the library did write a digest; without it the read below would not compare
  // one.
  ASSERT_NE(vorn_test::read_file(path).find("Content-MD5"), std::string::npos);

  int err = -5;
  int status = 0;
  testing::internal::CaptureStderr();
  const int stream = qmr_open_data_file(path.c_str(), "read", &err, &status);
  std::string messages = testing::internal::GetCapturedStderr();
  ASSERT_GE(stream, 0) << messages;
  EXPECT_EQ(header(stream, "Center_1"), "4.25");
  EXPECT_EQ(header(stream, "WaveLength"), "1.5418e-10");
  const std::vector<std::int32_t> got = read_ints(stream, &messages, &err);
  ASSERT_EQ(got.size(), values.size()) << messages;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool invalid = values[i] < 0 || values[i] > 1048500;
    EXPECT_EQ(got[i], invalid ? INT32_MIN : values[i]) << i;
  }
  qmr_close_data_file(stream, nullptr, nullptr);
}

// A frame whose binary spans several of the pieces that the reader digests while it reads,
// read as each type that the reader makes itself and as 32-bit integers, on one and on two
// threads.
class CbfPieces : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  // 1000 x 700 pixels at one byte or more each give at least 700000 bytes, which is more than two
  // pieces of 256 KiB (262144 bytes).
  static constexpr int kDim1 = 1000;
  static constexpr int kDim2 = 700;

  void SetUp() override {
    qmrio_reset_state();
    workers_set_count(std::get<0>(GetParam()));
    values_.resize(std::size_t{kDim1} * kDim2);
    for (std::size_t i = 0; i < values_.size(); ++i) {
      // Counts of every difference size, with gaps and values above the cutoff.
      values_[i] = i % 997 == 0 ? -1 : i % 1999 == 0 ? 2000000 : static_cast<std::int64_t>(i % 50);
      // Applied last, so it wins where the patterns meet: pixel 0 is 40000, not -1. A step from a
      // count below 50 to 40000 is beyond 16 bits and takes 7 bytes with its escapes.
      if (i % 4099 == 0) values_[i] = 40000;
    }
    text_.dim1 = std::to_string(kDim1);
    text_.dim2 = std::to_string(kDim2);
    text_.binary = byte_offset(values_);
    // The damage test relies on this digest staying that of the intact binary.
    text_.md5 = cbf_content_md5(reinterpret_cast<const unsigned char*>(text_.binary.data()),
                                text_.binary.size());
  }
  void TearDown() override {
    qmrio_reset_state();
    // The worker count outlives the fixture, so it is put back for the tests that follow.
    workers_reset_state();
  }

  // Reads image 1 of `path` as the parameter's machine type into doubles; empty on failure,
  // with the messages and the error value.
  std::vector<double> read(const std::string& path, std::string* messages, int* err,
                           void (*before)(const std::string&) = nullptr) {
    const int mtype = std::get<1>(GetParam());
    int status = 0;
    testing::internal::CaptureStderr();
    const int stream = qmr_open_data_file(path.c_str(), "read", err, &status);
    // The capture has to be fetched on this path too, else the next CaptureStderr would find one
    // still running.
    if (stream < 0) {
      *messages = testing::internal::GetCapturedStderr();
      return {};
    }
    // The hook runs while the stream is open and before any pixel is read, which lets a test
    // change the file in between.
    if (before != nullptr) before(path);
    const std::size_t item = mtype == MDouble ? 8 : 4;
    std::vector<unsigned char> buffer(values_.size() * item);
    QmrLong dim[3] = {2, 0, 0};
    QmrLong* pdim = dim;
    std::size_t size = buffer.size();
    void* data = buffer.data();
    qmr_read_data(stream, 1, 1, &pdim, &size, &data, mtype, err, &status);
    *messages = testing::internal::GetCapturedStderr();
    qmr_close_data_file(stream, nullptr, nullptr);
    if (status != status_success) return {};
    // The buffer has exactly the size of the image, and the reader is expected to fill it in
    // place. That also keeps the data valid after the close above.
    EXPECT_EQ(data, buffer.data());
    // Double is the common type for comparing because it holds each 32-bit integer and each float
    // exactly. The items are copied out with memcpy since the buffer is made of plain bytes.
    std::vector<double> out(values_.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const unsigned char* p = static_cast<const unsigned char*>(data) + i * item;
      if (mtype == MDouble) {
        std::memcpy(&out[i], p, 8);
      } else if (mtype == MFloat) {
        float f;
        std::memcpy(&f, p, 4);
        out[i] = f;
      } else {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        out[i] = v;
      }
    }
    return out;
  }

  std::vector<std::int64_t> values_;
  CbfText text_;
  TempDir dir_;
};

TEST_P(CbfPieces, ValuesAsEveryType) {
  // Several pieces, the last one short.
  ASSERT_GT(text_.binary.size(), 2 * 256 * 1024 + 1000);
  const std::string path = dir_.file("f.cbf");
  write_file(path, cbf(text_));
  std::string messages;
  int err = -5;
  const std::vector<double> got = read(path, &messages, &err);
  ASSERT_EQ(got.size(), values_.size()) << messages;
  EXPECT_EQ(messages, "");
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const bool invalid = values_[i] < 0 || values_[i] > 1048500;
    // The dummy as the conversion of the 32-bit dummy makes it: -2^31 exactly in every type.
    const double want = invalid ? -2147483648.0 : static_cast<double>(values_[i]);
    // Each mismatch is counted, but only the first five are printed, so a broken decoder does not
    // produce 700000 messages.
    if (got[i] != want && wrong++ < 5) ADD_FAILURE() << i << ": " << got[i] << " for " << want;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_P(CbfPieces, DamageInAnyPieceRefusesTheImage) {
  const std::size_t binary_at = cbf(text_).find("\x0c\x1a\x04\xd5") + 4;
  // The offsets are the first byte, the last byte of the first piece (262143), one inside the
  // second piece and the very last byte, so a piece left out of the digest or a wrong boundary
  // would show.
  for (const std::size_t at : {std::size_t{0}, std::size_t{256 * 1024 - 1}, std::size_t{300000},
                               text_.binary.size() - 1}) {
    SCOPED_TRACE(at);
    // The copy keeps the digest of the intact binary.
    CbfText t = text_;
    // A bit of a count changed in place: the decoder still finds every pixel.
    t.binary[at] = static_cast<char>(t.binary[at] ^ 2);
    const std::string path = dir_.file("damaged.cbf");
    write_file(path, cbf(t));
    ASSERT_EQ(cbf(t).find("\x0c\x1a\x04\xd5") + 4, binary_at);
    std::string messages;
    int err = -5;
    EXPECT_TRUE(read(path, &messages, &err).empty());
    EXPECT_EQ(err, CouldNotGetBinaryArray);
    EXPECT_EQ(messages, "ERROR: get_binary_array: frame 1 of " + path +
                            ": its data do not match their Content-MD5 (damaged)\n");
  }
}

TEST_P(CbfPieces, FileCutAfterOpening) {
  // The file loses the end of its binary between the opening and the read: the reader stops
  // in the middle of a piece, and the thread that digests the pieces stops with it.
  const std::string bytes = cbf(text_);
  const std::size_t binary_at = bytes.find("\x0c\x1a\x04\xd5") + 4;
  for (const std::size_t keep : {std::size_t{0}, std::size_t{300000}, text_.binary.size() - 1}) {
    SCOPED_TRACE(keep);
    const std::string path = dir_.file("cut.cbf");
    // The whole file is written anew in each round, because the round before truncated it.
    write_file(path, bytes);
    // Static, so that the lambda can use it without a capture; a lambda that captures would not
    // convert to the plain function pointer that read takes.
    static std::size_t cut_at;
    cut_at = binary_at + keep;
    std::string messages;
    int err = -5;
    // The lambda returns nothing, as the ASSERT inside it requires.
    EXPECT_TRUE(read(path, &messages, &err, [](const std::string& name) {
                  ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(cut_at)), 0);
                }).empty());
    EXPECT_EQ(err, CouldNotGetBinaryArray);
    EXPECT_EQ(messages, "ERROR: get_binary_array: frame 1 of " + path +
                            ": its binary section is cut (the file is truncated)\n");
  }
}

// Names may hold only letters, digits and underscores; two workers with MFloat give
// "2_threads_float".
std::string pieces_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  const int mtype = std::get<1>(info.param);
  return std::to_string(std::get<0>(info.param)) + "_threads_" +
         (mtype == MFloat    ? "float"
          : mtype == MDouble ? "double"
                             : "int32");
}

// Two worker counts and three machine types make six runs of each CbfPieces test.
INSTANTIATE_TEST_SUITE_P(Threads, CbfPieces,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(MInteger, MFloat, MDouble)),
                         pieces_name);

}  // namespace
