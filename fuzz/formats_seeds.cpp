// Writes the seeds of the CBF and TIFF fuzz targets: small valid files of each format.
//   formats_seeds OUT_DIR   (writes OUT_DIR/cbf/* and OUT_DIR/tiff/*)

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds small CBF and TIFF files as byte strings in memory and saves them under the directory
// given on the command line, whose cbf and tiff subdirectories must already exist because fopen
// creates none. The builders for the two formats append binary numbers lowest byte first, so 300
// in two bytes becomes 2C 01 on any machine. A negative number cast to unsigned keeps its two's
// complement bytes.
void put(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

bool save(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose is tested first, so the file is closed even after a short write, and a failed flush
  // counts too.
  return std::fclose(f) == 0 && ok;
}

// A miniCBF file of `w` x `h` counts with differences of every size.
std::string cbf(int w, int h, bool header) {
  std::string binary;
  std::int64_t previous = 0;
  for (int i = 0; i < w * h; ++i) {
    // Pixel 0 is -1 (byte FF), pixel 5 is 300 after 4, a step of 296 (80 28 01), and pixel 11 is
    // 100000 after 300, a step of 99700 that needs the four-byte form.
    const std::int64_t v = i % 7 == 0 ? -1 : i % 11 == 0 ? 100000 : i % 5 == 0 ? 300 : i % 13;
    const std::int64_t d = v - previous;
    previous = v;
    // -128 is left out because its byte, 80, announces a two-byte difference; likewise -32768
    // below, because 8000 announces a four-byte one.
    if (d > -128 && d < 128) {
      put(binary, static_cast<std::uint64_t>(d), 1);
    } else if (d > -32768 && d < 32768) {
      put(binary, 0x80, 1);
      put(binary, static_cast<std::uint64_t>(d), 2);
    } else {
      put(binary, 0x80, 1);
      put(binary, 0x8000, 2);
      put(binary, static_cast<std::uint64_t>(d), 4);
    }
  }
  std::string s = "###CBF: VERSION 1.5\r\n\r\ndata_seed\r\n\r\n";
  if (header) {
    s += "_array_data.header_convention \"PILATUS_1.2\"\r\n_array_data.header_contents\r\n;\r\n"
         "# Pixel_size 172e-6 m x 172e-6 m\r\n# Count_cutoff 50000 counts\r\n"
         "# Wavelength 1.0 A\r\n# Detector_distance 0.5 m\r\n# Beam_xy (2.5, 1.5) pixels\r\n"
         "# Exposure_time 1.0 s\r\n;\r\n";
  }
  s += "\r\n_array_data.data\r\n;\r\n--CIF-BINARY-FORMAT-SECTION--\r\n"
       "Content-Type: application/octet-stream;\r\n     conversions=\"x-CBF_BYTE_OFFSET\"\r\n"
       "Content-Transfer-Encoding: BINARY\r\nX-Binary-Size: " +
       std::to_string(binary.size()) +
       "\r\nX-Binary-ID: 1\r\nX-Binary-Element-Type: \"signed 32-bit integer\"\r\n"
       "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\nX-Binary-Number-of-Elements: " +
       std::to_string(w * h) + "\r\nX-Binary-Size-Fastest-Dimension: " + std::to_string(w) +
       "\r\nX-Binary-Size-Second-Dimension: " + std::to_string(h) +
       "\r\nX-Binary-Size-Padding: 4\r\n\r\n";
  // The declared binary size counts only the coded differences, not the four marker bytes before
  // them or the four padding zeros after.
  s += std::string("\x0c\x1a\x04\xd5", 4) + binary + std::string(4, '\0');
  s += "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n";
  return s;
}

// A little-endian TIFF of `pages` pages of 4 x 3 samples of `bits` bits (format 1 unsigned,
// 2 signed, 3 float) in strips of `rows` rows.
std::string tiff(int pages, int bits, int format, int rows, const std::string& description) {
  std::string s = "II";
  put(s, 42, 2);
  std::size_t link = s.size();
  put(s, 0, 4);
  const int width = 4;
  const int height = 3;
  for (int page = 0; page < pages; ++page) {
    const auto data_at = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < width * height; ++i) put(s, static_cast<std::uint64_t>(i + page), bits / 8);
    // Rounds up: 3 rows in strips of 2 make 2 strips, the last with 1 row, so at 32 bits they hold
    // 32 and 16 bytes.
    const int strips = (height + rows - 1) / rows;
    const auto offsets_at = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < strips; ++i)
      put(s, data_at + static_cast<std::uint32_t>(i * rows * width * bits / 8), 4);
    const auto counts_at = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < strips; ++i) {
      const int r = i == strips - 1 ? height - i * rows : rows;
      put(s, static_cast<std::uint64_t>(r * width * bits / 8), 4);
    }
    const auto text_at = static_cast<std::uint32_t>(s.size());
    s += description + '\0';
    // TIFF wants a directory to begin at an even offset.
    if (s.size() % 2) s += '\0';
    const auto ifd = static_cast<std::uint32_t>(s.size());
    // Fills in the offset left as zero by the header or the previous page, now that this
    // directory's position is known.
    for (int i = 0; i < 4; ++i)
      s[link + static_cast<std::size_t>(i)] = static_cast<char>(ifd >> (8 * i));
    struct Entry {
      std::uint16_t tag, type;
      std::uint32_t count, value;
    };
    const auto n = static_cast<std::uint32_t>(strips);
    // TIFF wants entries in ascending tag order. One strip's offset and byte count fit in the
    // entry itself; for more, it holds the position of their list.
    std::vector<Entry> e = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, 1, static_cast<std::uint32_t>(bits)},
        {259, 3, 1, 1},
        {262, 3, 1, 1},
        {270, 2, static_cast<std::uint32_t>(description.size() + 1), text_at},
        {273, 4, n, n == 1 ? data_at : offsets_at},
        {277, 3, 1, 1},
        {278, 4, 1, static_cast<std::uint32_t>(rows)},
        {279, 4, n, n == 1 ? static_cast<std::uint32_t>(height * width * bits / 8) : counts_at},
        {339, 3, 1, static_cast<std::uint32_t>(format)}};
    put(s, e.size(), 2);
    for (const Entry& x : e) {
      put(s, x.tag, 2);
      put(s, x.type, 2);
      put(s, x.count, 4);
      put(s, x.value, 4);
    }
    // The next page overwrites this zero; after the last page it stays and ends the chain.
    link = s.size();
    put(s, 0, 4);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: formats_seeds OUT_DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::string pilatus = "# Pixel_size 75e-6 m x 75e-6 m\r\n# Beam_xy (1.5, 1.0) pixels\r\n";
  // substr(21) drops the version line, 19 characters and its line end, so both sections share one.
  // The first failed save skips the remaining files.
  const bool ok = save(out + "/cbf/pilatus", cbf(5, 4, true)) &&
                  save(out + "/cbf/plain", cbf(3, 3, false)) &&
                  save(out + "/cbf/two", cbf(2, 2, true) + cbf(2, 2, false).substr(21)) &&
                  save(out + "/tiff/u16", tiff(1, 16, 1, 3, "")) &&
                  save(out + "/tiff/i32-pilatus", tiff(1, 32, 2, 2, pilatus)) &&
                  save(out + "/tiff/f32-pages", tiff(3, 32, 3, 1, "")) &&
                  save(out + "/tiff/u8", tiff(2, 8, 1, 3, ""));
  return ok ? 0 : 1;
}
