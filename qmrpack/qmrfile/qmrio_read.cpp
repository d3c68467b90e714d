// Reading: the header scanner, the search for header ends, the general block, the location
// of blocks when a file is opened, and headers read on demand.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

bool is_white(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A character for messages about a byte that was read (EOF has none).
int shown(int c) { return c == EOF ? ' ' : c; }

// Where the binary section of a block ends, or 0 when that lies beyond what a 32-bit file
// position reaches or (unless `past_end` is allowed) beyond the end of the file.
std::uint64_t binary_end(const ByteSource& src, std::uint64_t binary_pos, QmrULong binary_len,
                         bool past_end) {
  const std::uint64_t end = binary_pos + binary_len;
  if (binary_pos > UINT32_MAX || end > UINT32_MAX || (!past_end && end > src.size())) return 0;
  return end;
}

// The block boundary given by a header value; values that do not name one count as 1.
QmrULong boundary_value(const std::string& text) {
  QmrULong value = 0;
  if (!parse_ulong32(text, &value) || value == 0) return 1;
  return value;
}

// Binary length from the "Dim_" keys and "DataType"; false when it exceeds 32 bits.
bool dimension_length(DataBlock& block, QmrULong* length) {
  std::uint64_t product = 0;
  char key[32];
  for (int n = 1; n <= QmrMaxDimensions; ++n) {
    std::snprintf(key, sizeof key, "Dim_%d", n);
    const std::string* value = search_string(block, key);
    if (value == nullptr) break;
    int errval = 0;
    const NumLong extent = num_str2long(value->c_str(), nullptr, &errval);
    if (errval != NumSuccess || extent <= 0) {
      product = 0;
      break;
    }
    product = (n == 1 ? 1 : product) * static_cast<std::uint64_t>(extent);
    if (product > UINT32_MAX) return false;
  }
  if (product != 0) {
    const std::string* type = search_string(block, "DataType");
    product *= type != nullptr ? data_type_size(*type) : data_type_size("FloatValue");
  }
  if (product > UINT32_MAX) return false;
  *length = static_cast<QmrULong>(product);
  return true;
}

// External binary file of a header into `block`; false when its position is missing. A
// position or size that is not a 32-bit byte count does not become 0 (that would read other
// data): the block keeps the fault, and reading its array fails with it.
bool external_binary(DataBlock& header, DataBlock& block) {
  const std::string* name = search_string(header, KBinaryFileName);
  if (name == nullptr) return true;
  const std::string* position = search_string(header, KBinaryFilePosition);
  if (position == nullptr) return false;
  const std::string* size = search_string(header, KBinaryFileSize);
  block.BinaryFileName = *name;
  block.BinaryFileFault.clear();
  QmrULong value = 0;
  block.BinaryFilePos = 0;
  if (parse_ulong32(*position, &value)) {
    block.BinaryFilePos = value;
  } else {
    block.BinaryFileFault = std::string(KBinaryFilePosition) + " = " + *position;
  }
  block.BinaryFileLen = 0;
  if (size != nullptr) {
    if (parse_ulong32(*size, &value)) {
      block.BinaryFileLen = value;
    } else if (block.BinaryFileFault.empty()) {
      block.BinaryFileFault = std::string(KBinaryFileSize) + " = " + *size;
    }
  }
  return true;
}

void unaligned_binary(DataFile& file, std::uint64_t binary_pos, QmrULong binary_len,
                      const char* line_end) {
  if (binary_len != 0) {
    std::fprintf(stderr, "WARNING: The binary section of this block starts at position %lu.\n",
                 static_cast<unsigned long>(binary_pos));
    std::fprintf(stderr, "         This is not a multiple of the block boundary %lu%s",
                 static_cast<unsigned long>(file.BlockBoundary), line_end);
  }
  std::fprintf(stderr, "\nINFO: Reading the file %s with block boundary 1.\n\n", file.Name.c_str());
  file.BlockBoundary = 1;
}

std::uint64_t file_size(FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

ByteSource::ByteSource(FILE* file) : file_(file), size_(file_size(file)) {
  const off_t pos = ftello(file);
  pos_ = pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

ByteSource::ByteSource(int fd, std::size_t window) : fd_(fd), capacity_(window) {
  struct stat st;
  size_ = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  buffer_.reset(new unsigned char[capacity_]);
}

bool ByteSource::refill(std::uint64_t pos) {
  length_ = 0;
  start_ = pos;
  if (pos >= size_) return false;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - pos));
  while (length_ < want) {
    const ssize_t n =
        pread(fd_, buffer_.get() + length_, want - length_, static_cast<off_t>(pos + length_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length_ += static_cast<std::size_t>(n);
  }
  return length_ != 0;
}

int ByteSource::refill_get() {
  if (!refill(pos_)) return EOF;
  return buffer_[pos_++ - start_];
}

const unsigned char* ByteSource::span(std::uint64_t pos, std::size_t n) {
  if (file_ != nullptr || pos + n > size_ || n > capacity_) return nullptr;
  if (pos < start_ || pos + n > start_ + length_) {
    if (!refill(pos) || length_ < n) return nullptr;
  }
  return buffer_.get() + (pos - start_);
}

void ByteSource::unget(int c) {
  if (c == EOF) return;
  if (file_ != nullptr) std::ungetc(c, file_);
  --pos_;
}

bool ByteSource::seek(std::uint64_t pos) {
  if (file_ != nullptr) {
    if (pos > static_cast<std::uint64_t>(INT64_MAX) ||
        fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0) {
      return false;
    }
  }
  pos_ = pos;
  return true;
}

int check_start(ByteSource& src) {
  int c = src.get();
  if (c == '\r') c = src.get();
  if (c == '\n') c = src.get();
  if (c == '{') return 0;
  if (c == EOF) return -1;
  if (c == '\0') return -2;
  return 1;
}

int check_end(ByteSource& src) {
  int c = src.get();
  if (c == EOF || c == '\0') return -1;
  if (c != '}') return 1;
  c = src.get();
  if (c == '\r') c = src.get();
  if (c == '\n') return 0;
  if (c == EOF || c == '\0') return -1;
  src.unget(c);
  return 1;
}

int search_end(ByteSource& src, std::uint64_t start, QmrULong block_boundary) {
  if (block_boundary >= 4) {
    if (!src.reads_stream()) {
      // A windowed source: the probes are looked at in place.
      for (std::uint64_t end = start + block_boundary;; end += block_boundary) {
        const unsigned char* probe = src.span(end - 4, 4);
        if (probe == nullptr) return -1;
        if (std::memchr(probe, 0, 4) != nullptr) return -1;
        if (std::memcmp(probe, header_end, 4) == 0) return src.seek(end) ? 0 : -2;
      }
    }
    for (std::uint64_t end = start + block_boundary;; end += block_boundary) {
      if (!src.seek(end - 4)) {
        std::perror("search_end->fseek");
        return -2;
      }
      char bytes[4];
      for (char& b : bytes) {
        const int c = src.get();
        if (c == EOF || c == '\0') return -1;
        b = static_cast<char>(c);
      }
      if (std::memcmp(bytes, header_end, 4) == 0) {
        if (!src.seek(end)) {
          std::perror("search_end->fseek");
          return -2;
        }
        return 0;
      }
    }
  }
  if (!src.seek(start)) {
    std::perror("search_end->fseek");
    return -2;
  }
  for (;;) {
    const int r = check_end(src);
    if (r == 0) return 0;
    if (r < 0) return -1;
  }
}

int get_key(std::string& key, ByteSource& src, std::uint64_t* key_pos) {
  int prev = 0;
  for (;;) {
    key.clear();
    int c = 0;
    for (;;) {
      c = src.get();
      if (c == EOF || c == '\0') return -1;
      if (c == '#' && prev == '\n') {
        // A comment line: skipped with its line end.
        for (;;) {
          c = src.get();
          if (c == EOF || c == '\0') return -1;
          if (c == '\n') break;
          if (c == '\r') {
            src.get();
            break;
          }
        }
        prev = '\n';
        continue;
      }
      if (!is_white(c) && c != ';') break;
      prev = c;
    }
    if (c == '}') {
      src.unget(c);
      if (check_end(src) == 0) return 1;
      std::fprintf(stderr, "\nERROR: position %ld, end marker \xb4%c\xb4 not followed by eol\n",
                   static_cast<long>(src.tell()), '}');
      return -1;
    }
    *key_pos = src.tell() - 1;
    bool symbol = true;
    while (c != '=') {
      if (c == ';' || c == '\r' || c == '\n') {
        // Text without "=": not a symbol.
        symbol = false;
        prev = c;
        break;
      }
      if (c == '}' || c == EOF || c == '\0') {
        std::fprintf(stderr, "\nERROR: position %ld, '%c' read, separator '%c' not found\n",
                     static_cast<long>(src.tell()), shown(c), '=');
        return -1;
      }
      if (key.size() < static_cast<std::size_t>(QmrMaxKeyLen))
        key += is_white(c) ? ' ' : static_cast<char>(c);
      c = src.get();
    }
    if (!symbol) continue;
    if (!key.empty() && key.back() == ' ') key.pop_back();
    return 0;
  }
}

int get_val(std::string& val, ByteSource& src, std::uint64_t* val_pos) {
  val.clear();
  int c = src.get();
  while (is_white(c)) c = src.get();
  *val_pos = src.tell() - (c == EOF ? 0 : 1);
  while (c != ';') {
    if (c == EOF || c == '\0') {
      std::fprintf(stderr, "\nERROR: position %ld,'%c' read, terminator '%c' not found\n",
                   static_cast<long>(src.tell()), shown(c), ';');
      return -1;
    }
    if (val.size() < static_cast<std::size_t>(QmrMaxValLen)) val += static_cast<char>(c);
    c = src.get();
  }
  if (!val.empty() && is_white(static_cast<unsigned char>(val.back()))) val.pop_back();
  return 0;
}

namespace {

// Memory that the symbols of one header may take before the header is known to end well: a
// header that grows beyond it is first read to its end without keeping anything, so that an
// unterminated or broken one of any size fails in this much memory, and only a header that
// ends well is then read again and kept.
constexpr std::size_t kHeaderBudget = std::size_t{24} << 20;
std::size_t g_header_budget = kHeaderBudget;
// What keeping a symbol costs besides its texts: its record, its index entry (with the room
// of partly filled runs) and the length prefixes of its texts.
constexpr std::size_t kSymbolCost = sizeof(Symbol) + 2 * sizeof(std::uint32_t) + 2;

enum class Scan { Keep, KeepAll, Check };

// One pass of get_symbol_list from the current position. With Scan::Check nothing is kept;
// otherwise the symbols that `keep` accepts (all without it) are inserted, and with Scan::Keep
// the pass gives 1 once they would take more than the budget.
int scan_symbols(DataBlock& block, ByteSource& src, int level, Scan mode,
                 bool (*keep)(std::string_view)) {
  std::string key;
  std::string val;
  std::size_t held = 0;
  for (;;) {
    std::uint64_t key_pos = 0;
    const int r = get_key(key, src, &key_pos);
    if (r == 1) return 0;
    if (r < 0) return -1;
    if (level == 0 && !has_qmr_prefix(key, true)) return src.seek(key_pos) ? 0 : -1;
    std::uint64_t val_pos = 0;
    if (get_val(val, src, &val_pos) != 0) return -1;
    if (mode == Scan::Check || (keep != nullptr && !keep(key))) continue;
    // Positions beyond 32 bits cannot be rewritten: they stay unknown.
    const QmrULong kpos = key_pos <= UINT32_MAX ? static_cast<QmrULong>(key_pos) : 0;
    const QmrULong vpos = val_pos <= UINT32_MAX ? static_cast<QmrULong>(val_pos) : 0;
    const std::size_t before = block.SymbolList.size();
    // A key that occurs again keeps its first spelling and takes the later value and place.
    Symbol* symbol = insert_symbol(block, key, val);
    symbol->KeyPos = kpos;
    symbol->ValPos = vpos;
    held += val.size() + (block.SymbolList.size() != before ? key.size() + kSymbolCost : 0);
    if (mode == Scan::Keep && keep == nullptr && held > g_header_budget) return 1;
  }
}

}  // namespace

void set_header_budget_for_tests(std::size_t bytes) {
  g_header_budget = bytes != 0 ? bytes : kHeaderBudget;
}

int get_symbol_list(DataBlock& block, ByteSource& src, int level, bool (*keep)(std::string_view)) {
  const std::uint64_t start = src.tell();
  free_symbol_list(block);
  int r = scan_symbols(block, src, level, Scan::Keep, keep);
  if (r == 1) {
    // A large header is kept only once it has been read to its end without error.
    free_symbol_list(block);
    r = scan_symbols(block, src, level, Scan::Check, nullptr);
    if (r == 0) r = src.seek(start) ? scan_symbols(block, src, level, Scan::KeepAll, nullptr) : -1;
  }
  // A header that fails keeps nothing: no caller uses the symbols read before the failure.
  if (r != 0) free_symbol_list(block);
  return r;
}

int read_general_block(DataFile& file, ByteSource& src) {
  DataBlock& general = *file.GeneralBlock;
  if (!src.seek(0)) return -1;
  const std::uint64_t text_pos = 0;
  const int start = check_start(src);
  bool empty = start == -1;
  if (!empty && start != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "This file is not a %s file", "QMR");
    print_file_error(stderr, file, text_pos, text);
    return -1;
  }
  const std::uint64_t brace_pos = src.tell() - 1;
  free_symbol_list(general);
  if (!empty && get_symbol_list(general, src, 1) != 0) {
    print_file_error(stderr, file, text_pos, "Error reading header values");
    return -1;
  }
  const std::string* version = search_string(general, KDataFormatVersion);
  if (version == nullptr) {
    file.Flags.NoGeneralHeader = true;
    if (empty || search_symbol(general, KDataBlockID) != nullptr) {
      file.Version = {2, 0};
    } else {
      file.Version = {1, 0};
      file.BlockBoundary = 1;
    }
    free_symbol_list(general);
    insert_symbol(general, std::string(KDataKeyPrefix) + "1", "Image.Psd");
    general.Flags.InternalHeader = true;
    general.Flags.InternalData = true;
    return src.seek(0) ? 0 : -1;
  }
  // The file has a general block on disk: it is kept up to date whatever the setting for
  // new files says.
  // A version without a number is fatal; a caller that must not end (an interpreter that
  // loaded the library) has the opening fail instead.
  if (settings().exit_on_fatal_error != 0) {
    file.Version = parse_version(version->c_str());
  } else if (!try_parse_version(version->c_str(), &file.Version)) {
    return -1;
  }
  file.Flags.NoGeneralHeader = false;
  general.Flags.InternalHeader = file.Flags.TemporaryFile;
  general.Flags.InternalData = file.Flags.TemporaryFile;
  if (const std::string* boundary = search_string(general, KBlockBoundary)) {
    file.BlockBoundary = boundary_value(*boundary);
  }
  QmrULong binary_len = 0;
  if (const std::string* size = search_string(general, KBinarySize)) {
    if (!parse_ulong32(*size, &binary_len)) {
      print_file_error(stderr, file, text_pos, "Cannot find start of next block");
      return -1;
    }
  }
  if (!external_binary(general, general)) {
    std::fprintf(stderr, "ERROR: %s requires %s\n", KBinaryFileName, KBinaryFilePosition);
    return -1;
  }
  int r = search_end(src, brace_pos, file.BlockBoundary);
  if (r == -1) r = search_end(src, brace_pos, 1);
  if (r != 0) {
    print_file_error(stderr, file, text_pos, "Header end marker not found");
    return -1;
  }
  const std::uint64_t binary_pos = src.tell();
  const std::uint64_t end = binary_end(src, binary_pos, binary_len, false);
  if (end == 0) {
    print_file_error(stderr, file, text_pos, "Cannot find start of next block");
    return -1;
  }
  general.TextPos = 0;
  general.TextLen = static_cast<QmrULong>(binary_pos - text_pos);
  general.BinaryPos = static_cast<QmrULong>(binary_pos);
  general.BinaryLen = binary_len;
  general.Flags.DiskBlockUsed = true;
  general.Flags.DiskBlockFixed = true;
  general.Flags.HeaderExternal = false;
  file.LastBlockInFile = &general;
  if (binary_pos % file.BlockBoundary != 0) unaligned_binary(file, binary_pos, binary_len, ".\n");
  if (!src.seek(end)) {
    std::perror("read_general_block->fseek");
    return -1;
  }
  return 0;
}

namespace {

// The keys (and their continuation keys) that locating a block looks at; the others of its
// header are not kept, so that locating costs the same small memory whatever the headers of
// the blocks hold.
bool location_key(std::string_view key) {
  std::string reduced;
  for (char c : key.substr(0, key.find(Continuation))) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isgraph(u)) reduced += static_cast<char>(std::tolower(u));
  }
  static const char* const kWanted[] = {"qmr_datablockid",
                                        "qmr_binarysize",
                                        "qmr_binaryfilename",
                                        "qmr_binaryfileposition",
                                        "qmr_binaryfilesize",
                                        "image",
                                        "headerid",
                                        "size",
                                        "datatype"};
  for (const char* wanted : kWanted) {
    if (reduced == wanted) return true;
  }
  return reduced.size() > 4 && reduced.compare(0, 4, "dim_") == 0 &&
         std::all_of(reduced.begin() + 4, reduced.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int locate_block(DataFile& file, ByteSource& src, DataBlock** pblock) {
  *pblock = nullptr;
  const std::uint64_t text_pos = src.tell();
  const int start = check_start(src);
  if (start == -1) return 1;
  if (start != 0) {
    print_file_warning(stderr, file, text_pos, "Expecting EOF or header start");
    return 2;
  }
  const std::uint64_t brace_pos = src.tell() - 1;
  const bool old_version = compare_versions(file.Version, {2, 0}) < 0;
  DataBlock scratch;
  if (get_symbol_list(scratch, src, old_version ? 1 : 0, location_key) != 0) {
    print_file_warning(
        stderr, file, text_pos,
        old_version ? "Error reading header values V1.xx" : "Error reading header values");
    return 2;
  }

  std::string id;
  if (const std::string* value = search_string(scratch, KDataBlockID)) {
    id = *value;
  } else if (const std::string* image = search_string(scratch, "Image")) {
    id = *image + ".Image.Psd";
  } else if (const std::string* header_id = search_string(scratch, KHeaderID)) {
    const std::size_t colon = header_id->find(':');
    const long number =
        colon == std::string::npos ? 0 : std::strtol(header_id->c_str() + colon + 1, nullptr, 10);
    char text[48];
    std::snprintf(text, sizeof text, "%ld.%s", number, "Image.Psd");
    id = text;
  } else {
    std::fprintf(stderr, "WARNING: Missing block ID, using sequence number\n");
    char text[48];
    std::snprintf(text, sizeof text, "%lu.%s",
                  static_cast<unsigned long>(file.NextSequenceNumber - 1), "Image.Psd");
    id = text;
  }
  const std::size_t dot = id.find('.');
  const std::string block_key = id.substr(0, dot);
  const std::string chain_key = dot == std::string::npos ? std::string() : id.substr(dot + 1);

  // A block without "QMR_BinarySize" among its leading keys (made by hand: the writer always
  // puts it there) is read on for "Size", or for the dimensions and the data type that give
  // the length; a block whose data lie in an external file has no binary section here.
  const bool read_on = !old_version && search_symbol(scratch, KBinarySize) == nullptr &&
                       search_symbol(scratch, KBinaryFileName) == nullptr;
  DataBlock rest;
  if (read_on && get_symbol_list(rest, src, 1, location_key) != 0) free_symbol_list(rest);
  DataBlock& sizes = read_on ? rest : scratch;

  QmrULong binary_len = 0;
  bool length_ok = true;
  if (const std::string* size = search_string(scratch, KBinarySize)) {
    length_ok = parse_ulong32(*size, &binary_len);
  } else if (const std::string* old_size = search_string(sizes, KSize)) {
    length_ok = parse_ulong32(*old_size, &binary_len);
  } else {
    length_ok = dimension_length(sizes, &binary_len);
  }

  DataBlock external;
  if (!external_binary(scratch, external)) {
    std::fprintf(stderr, "ERROR: The key \"%s\" requires the key \"%s\"\n", KBinaryFileName,
                 KBinaryFilePosition);
    print_file_warning(stderr, file, text_pos, "Missing binary file position");
    return 2;
  }

  int r = search_end(src, brace_pos, file.BlockBoundary);
  if (r == -1) r = search_end(src, brace_pos, 1);
  if (r == -2) return -1;
  if (r != 0) {
    print_file_warning(stderr, file, text_pos, "Header end marker not found");
    return 2;
  }
  const std::uint64_t binary_pos = src.tell();
  // A binary section beyond 32-bit positions leaves no start for a next block; the block
  // itself is not usable either. One that runs past the end of the file (a cut file) is
  // located all the same: reading its array reports the truncation.
  const std::uint64_t end = length_ok ? binary_end(src, binary_pos, binary_len, true) : 0;
  if (end == 0) {
    print_file_warning(stderr, file, text_pos, "Cannot find start of next block");
    return 2;
  }
  if (binary_pos % file.BlockBoundary != 0) unaligned_binary(file, binary_pos, binary_len, "\n");

  DataChain* chain = insert_data_chain(file, chain_key);
  DataBlock* block = insert_data_block(*chain, block_key);
  block->TextPos = static_cast<QmrULong>(text_pos);
  block->TextLen = static_cast<QmrULong>(binary_pos - text_pos);
  block->BinaryPos = static_cast<QmrULong>(binary_pos);
  block->BinaryLen = binary_len;
  block->BinaryFileName = external.BinaryFileName;
  block->BinaryFilePos = external.BinaryFilePos;
  block->BinaryFileLen = external.BinaryFileLen;
  block->BinaryFileFault = external.BinaryFileFault;
  free_symbol_list(*block);
  block->Flags.DiskBlockUsed = true;
  block->Flags.DiskBlockFixed = true;
  block->Flags.HeaderExternal = true;
  block->Flags.DataExternal = true;
  block->Flags.HeaderChanged = false;
  block->Flags.DataChanged = false;
  block->Flags.ExternalDimAlloc = false;
  block->Flags.ExternalDataAlloc = false;
  block->Flags.BadBlock = false;
  file.LastBlockInFile = block;
  *pblock = block;
  if (!src.seek(end)) {
    print_file_warning(stderr, file, end, "Cannot find start of next block");
    return 2;
  }
  return 0;
}

int get_data_header(DataBlock& block) {
  if (!block.Flags.HeaderExternal) return 0;
  if (BlockSource* source = block.Chain->File->Source.get()) {
    free_symbol_list(block);
    if (source->read_header(block) != 0) {
      free_symbol_list(block);
      return -1;
    }
    block.Flags.HeaderExternal = false;
    block.Flags.HeaderChanged = false;
    return 0;
  }
  FILE* channel = block.Chain->File->Channel.get();
  if (channel == nullptr) {
    errno = EBADF;
    std::perror("get_data_header->fseek");
    return -1;
  }
  ByteSource src(channel);
  if (!src.seek(block.TextPos)) {
    std::perror("get_data_header->fseek");
    return -1;
  }
  if (check_start(src) != 0) {
    std::perror("get_data_header->check_start");
    return -1;
  }
  free_symbol_list(block);
  if (get_symbol_list(block, src, 1) != 0) {
    std::perror("get_data_header->get_symbol_list");
    free_symbol_list(block);
    return -1;
  }
  block.Flags.DiskBlockUsed = true;
  block.Flags.DiskBlockFixed = true;
  block.Flags.HeaderExternal = false;
  block.Flags.HeaderChanged = false;
  return 0;
}

}  // namespace qmrpack::detail
