// qmrinfo: shows what qmr files (and BSL and HDF5 files) hold without reading their arrays: the
// blocks with their chains, image numbers, dimensions, array descriptions and sizes; the header of
// one image; or the value of one key in every image.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qmrpack/formats/formats.h"
#include "qmrpack/formats/h5io.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "tools/tool_options.h"

namespace {

using vorn_tools::option_word;
using vorn_tools::parse_long;

constexpr const char* kUsage =
    "usage: qmrinfo [-n] [-t] [-v] [-c CHAIN] [-H IMAGE | -k KEY] FILE...\n";

void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Shows what qmr, BSL and HDF5 files hold: one line per block with file, chain, image\n"
      "number, dimensions, data type, byte order, compression, header size and binary size\n"
      "(bytes); a block that the end of the file cuts short is marked \"truncated\" after its\n"
      "size. FILE::OBJECT names a dataset or group inside an HDF5 file.\n"
      "  -H, --image=IMAGE  the header of image IMAGE instead: one line per key (file, key,\n"
      "                     value) in the order of the file\n"
      "  -k, --key=KEY      the value of KEY in every image instead: one line per image (file,\n"
      "                     image, value); \"-\" stands for a missing key\n"
      "  -c, --chain=CHAIN  only chain CHAIN: 0 the general block, 1 the images, -1 their\n"
      "                     variances (-H and -k read chain 1 by default)\n"
      "  -t, --tabs         fields separated by one tab instead of aligned columns\n"
      "  -n, --no-header    no line naming the columns\n"
      "  -v, --verbose      let the messages of the qmr library through to standard error\n"
      "  -h, --help         this text\n"
      "Exit status: 0 when every file was read, 1 when one was not, 2 for a usage error.\n",
      stdout);
}

int usage_error(const char* problem, const char* what) {
  std::fprintf(stderr, "qmrinfo: %s%s\n", problem, what);
  std::fputs(kUsage, stderr);
  return 2;
}

enum class Mode { Blocks, Header, Key };

struct Options {
  Mode mode = Mode::Blocks;
  QmrLong image = 0;
  std::string key;
  bool chain_given = false;
  QmrLong chain = 1;
  bool tabs = false;
  bool titles = true;
  bool verbose = false;
};

// A text made printable on one line: control characters (and, unless `keep_spaces`, spaces)
// become \ooo, a backslash becomes \\, so that a field never splits a line or a column.
std::string printable(std::string_view text, bool keep_spaces) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || (c == ' ' && !keep_spaces)) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(c));
      out += octal;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string number(std::int64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, n);
  return text;
}

// Rows of fields printed either in aligned columns (numbers to the right) or separated by
// tabs. Fields hold no white space but in the last column, which is not padded.
struct Table {
  std::vector<bool> right;
  std::vector<std::vector<std::string>> rows;  // the first holds the column names
};

void print_table(const Table& table, bool tabs, bool titles) {
  const std::size_t first = titles ? 0 : 1;
  std::vector<std::size_t> width(table.right.size(), 0);
  for (std::size_t r = first; r < table.rows.size(); ++r) {
    for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
      width[c] = std::max(width[c], table.rows[r][c].size());
    }
  }
  std::string line;
  for (std::size_t r = first; r < table.rows.size(); ++r) {
    line.clear();
    const auto& row = table.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (tabs) {
        if (c > 0) line += '\t';
        line += row[c];
        continue;
      }
      if (c > 0) line += "  ";
      const std::size_t pad = width[c] - row[c].size();
      if (table.right[c]) line.append(pad, ' ');
      line += row[c];
      if (!table.right[c] && c + 1 < row.size()) line.append(pad, ' ');
    }
    if (!tabs) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    std::printf("%s\n", line.c_str());
  }
}

// The qmr library reports much of what it finds in a file on standard error, often over
// several lines. Unless asked for them, those messages go to /dev/null while a file is read:
// each file that cannot be read gets one line of this program instead.
class QuietStderr {
 public:
  explicit QuietStderr(bool quiet) {
    if (!quiet) return;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0) return;
    const int null = open("/dev/null", O_WRONLY);
    const bool redirected = null >= 0 && dup2(null, STDERR_FILENO) >= 0;
    if (null >= 0) close(null);
    if (!redirected) {
      close(saved_);
      saved_ = -1;
    }
  }
  ~QuietStderr() { restore(); }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// The library ends the process on a few inputs (a format version without a number). An exit
// while a file is being read is turned into this program's error line and exit status; what
// was listed before is printed first.
struct Rescue {
  const char* file = nullptr;
  QuietStderr* quiet = nullptr;
  const Table* table = nullptr;
  const Options* options = nullptr;
};

Rescue& rescue() {
  static Rescue r;
  return r;
}

void library_exit() {
  const Rescue& r = rescue();
  if (r.file == nullptr) return;
  if (r.quiet != nullptr) r.quiet->restore();
  print_table(*r.table, r.options->tabs, r.options->titles);
  std::fflush(stdout);
  std::fprintf(stderr, "qmrinfo: %s: the qmr library ended the program on this file\n",
               printable(r.file, true).c_str());
  std::_Exit(1);
}

std::string reason(int error) {
  std::string text = qmr_report_data_error(error);
  std::string out;
  for (const char c : text) {
    if (c != '\n') out += c;
  }
  return out;
}

std::string dimensions(const std::vector<QmrLong>& dim) {
  if (dim.size() < 2) return "-";
  std::string text;
  for (std::size_t i = 1; i < dim.size(); ++i) {
    if (i > 1) text += 'x';
    text += number(dim[i]);
  }
  return text;
}

// The decoded value of `key` in a block; false when the block lacks it (or, for keys that
// are not format keys, the general block too), with `error` set when that is not all.
bool read_value(int stream, QmrLong image, QmrLong chain, const std::string& key,
                std::string* value, int* error) {
  const char* text = nullptr;
  int err = RoutineSucceeded;
  int status = status_error;
  qmr_read_header_string(stream, image, chain, key.c_str(), &text, &err, &status);
  if (status == status_success && text != nullptr) {
    *value = text;
    return true;
  }
  if (err != CouldNotFindSymbol) *error = err;
  return false;
}

// Adds the rows of one open file to `table`; the error text when the file was not read
// completely, else "".
std::string add_rows(int stream, const std::string& shown, const Options& o, Table& table) {
  std::vector<QmrBlockInfo> blocks;
  int err = RoutineSucceeded;
  int status = status_error;
  qmr_list_blocks(stream, &blocks, &err, &status);
  std::string failure = status == status_success ? "" : reason(err);
  if (failure.empty() && blocks.empty()) failure = reason(NoDataBlocksFound);
  // A cut file is said to be so, in place of the library's error value.
  for (const QmrBlockInfo& b : blocks) {
    if (!b.Truncated) continue;
    failure =
        (b.DataChain == 0 ? std::string("the general block") : "image " + number(b.DataNumber)) +
        " is truncated";
    break;
  }

  bool found = false;
  for (const QmrBlockInfo& b : blocks) {
    if (o.chain_given && b.DataChain != o.chain) continue;
    const std::string image = b.DataChain == 0 ? "-" : number(b.DataNumber);
    if (o.mode == Mode::Blocks) {
      const bool array = b.Dim.size() >= 2;
      table.rows.push_back({shown, number(b.DataChain), image, dimensions(b.Dim),
                            array ? qmr_datatype2string(b.DataType) : "-",
                            array ? qmr_byteorder2string(b.ByteOrder) : "-",
                            array ? qmr_compression2string(b.Compression) : "-",
                            number(b.HeaderSize), number(b.BinarySize)});
      // A block of a cut file: listed, marked in a column of its own at the end.
      if (b.Truncated) {
        table.rows.back().push_back("truncated");
      }
    } else if (o.mode == Mode::Key) {
      std::string value;
      int error = RoutineSucceeded;
      const bool have = read_value(stream, b.DataNumber, b.DataChain, o.key, &value, &error);
      if (error != RoutineSucceeded) return reason(error);
      table.rows.push_back({shown, image, have ? printable(value, true) : "-"});
    } else if (b.DataChain == 0 || b.DataNumber == o.image) {
      found = true;
      for (const std::string& key : b.Keys) {
        std::string value;
        int error = RoutineSucceeded;
        const bool have = read_value(stream, b.DataNumber, b.DataChain, key, &value, &error);
        if (error != RoutineSucceeded) return reason(error);
        table.rows.push_back({shown, printable(key, false), have ? printable(value, true) : "-"});
      }
    }
  }
  if (o.mode == Mode::Header && !found && failure.empty()) {
    if (o.chain == 0) return "no general block";
    return "no image " + number(o.image) + " in chain " + number(o.chain);
  }
  return failure;
}

// Reads one file into `table`; prints the error line and returns false when it could not be
// read completely.
bool process(const char* name, const Options& o, Table& table) {
  const std::string shown = printable(name, false);
  std::string failure;
  // Files that cannot be opened at all are reported with the system's reason. The probe does
  // not block: a FIFO is refused, not waited for. Of "FILE::OBJECT" (an object inside an HDF5
  // file) FILE is probed.
  std::string file;
  h5_split_object_name(name, &file, nullptr);
  const int probe = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (probe >= 0) {
    struct stat st;
    if (fstat(probe, &st) == 0 && S_ISDIR(st.st_mode)) {
      failure = std::strerror(EISDIR);
    } else if (fstat(probe, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
      failure = "not a regular file";
    }
    close(probe);
  } else {
    failure = std::strerror(errno);
  }
  if (failure.empty()) {
    QuietStderr quiet(!o.verbose);
    rescue().file = name;
    rescue().quiet = &quiet;
    int err = RoutineSucceeded;
    int status = status_error;
    const int stream = qmr_open_data_file(name, "read", &err, &status);
    if (status != status_success) {
      failure = reason(err);
      if (err == CouldNotOpenFile && qmr_file_format(name) == nullptr) {
        failure = QmrUnknownFormatText;
      }
    } else {
      failure = add_rows(stream, shown, o, table);
      qmr_close_data_file(stream, &err, &status);
      if (status != status_success && failure.empty()) failure = reason(err);
    }
    rescue().file = nullptr;
    rescue().quiet = nullptr;
  }
  if (failure.empty()) return true;
  const char* separator = failure == QmrUnknownFormatText ? "" : ":";
  std::fprintf(stderr, "qmrinfo: %s%s %s\n", printable(name, true).c_str(), separator,
               failure.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  static const option long_options[] = {
      {"image", required_argument, nullptr, 'H'}, {"key", required_argument, nullptr, 'k'},
      {"chain", required_argument, nullptr, 'c'}, {"tabs", no_argument, nullptr, 't'},
      {"no-header", no_argument, nullptr, 'n'},   {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  bool header_given = false;
  bool key_given = false;
  for (;;) {
    const int c = getopt_long(argc, argv, ":H:k:c:tnvh", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'H':
        if (!parse_long(optarg, &o.image)) return usage_error("bad image number: ", optarg);
        header_given = true;
        break;
      case 'k':
        if (optarg[0] == '\0') return usage_error("empty key", "");
        o.key = optarg;
        key_given = true;
        break;
      case 'c':
        if (!parse_long(optarg, &o.chain)) return usage_error("bad chain number: ", optarg);
        o.chain_given = true;
        break;
      case 't':
        o.tabs = true;
        break;
      case 'n':
        o.titles = false;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        help();
        return 0;
      case ':':
        return usage_error("missing value of ", option_word(argv).c_str());
      default:
        return usage_error("unknown option ", option_word(argv).c_str());
    }
  }
  if (header_given && key_given) return usage_error("-H and -k exclude each other", "");
  if (optind >= argc) return usage_error("no file given", "");
  if (header_given) o.mode = Mode::Header;
  if (key_given) o.mode = Mode::Key;
  // -H and -k read the images unless another chain is asked for.
  if (o.mode != Mode::Blocks) o.chain_given = true;

  Table table;
  switch (o.mode) {
    case Mode::Blocks:
      table.right = {false, true, true, false, false, false, false, true, true, false};
      table.rows.push_back({"file", "chain", "image", "dimensions", "datatype", "byteorder",
                            "compression", "headersize", "binarysize"});
      break;
    case Mode::Key:
      table.right = {false, true, false};
      table.rows.push_back({"file", "image", "value"});
      break;
    case Mode::Header:
      table.right = {false, false, false};
      table.rows.push_back({"file", "key", "value"});
      break;
  }
  rescue().table = &table;
  rescue().options = &o;
  std::atexit(library_exit);

  bool all_read = true;
  for (int i = optind; i < argc; ++i) {
    if (!process(argv[i], o, table)) all_read = false;
  }
  print_table(table, o.tabs, o.titles);
  return all_read ? 0 : 1;
}
