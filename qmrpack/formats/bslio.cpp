// BSL header files and their frames, and the read-only qmr stream made from them.

#include "qmrpack/formats/bslio.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qmrpack/formats/bslio_internal.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

// Frames are not kept one by one: a memory knows their extents and count, and the
// data record of a frame is computed when it is asked for. A header that announces
// millions of frames thus costs nothing before it is refused.
struct BslMemory {
  std::string MemoryKey;
  std::string FileName;
  std::string Indicator;
  QmrLong Extent1 = 0;
  QmrLong Extent2 = 0;
  QmrLong Frames = 0;
};

struct BslFile {
  std::string Name;
  std::string Path;  // directory of the header file with a trailing "/"
  // The buffer must outlive the stream that uses it: declared before Channel.
  std::unique_ptr<char[]> Buffer;
  FilePtr Channel;
  std::string FirstHeader;
  std::string SecondHeader;
  std::vector<BslMemory> MemoryList;  // memory n at index n - 1
  Bsl_Data_Specification Spec;        // the record handed out by read_bsl_data_spec
};

struct BslState {
  std::array<BslFile, MaxBslFiles> table;
};

BslState& bsl_state() {
  static BslState s;
  return s;
}

// A header file for reading: a regular file, opened without blocking on a FIFO.
BslFile* bsl_entry(int stream) {
  if (stream < 0 || stream >= MaxBslFiles) return nullptr;
  BslFile& file = bsl_state().table[static_cast<std::size_t>(stream)];
  return file.Channel ? &file : nullptr;
}

bool is_space(char c) { return std::strchr(" \t\r\n\f\v", c) != nullptr && c != '\0'; }

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Outcome of reading one line of the header file.
enum class Line { Read, End, Error };

// Reads one line ended by LF. Its text ends at its first CR or LF and holds at most
// BslBufferSize - 1 characters. A last line without a line end is not read.
Line read_line(FILE* channel, std::string& line) {
  line.clear();
  bool ended = false;
  for (;;) {
    const int c = std::getc(channel);
    if (c == EOF) return std::ferror(channel) ? Line::Error : Line::End;
    if (c == '\n') return Line::Read;
    if (c == '\r') ended = true;
    if (!ended && line.size() < static_cast<std::size_t>(BslBufferSize - 1)) {
      line += static_cast<char>(c);
    }
  }
}

// The numbers of an indicator line up to its first word that is not a 32-bit integer.
std::vector<QmrLong> indicator_numbers(const std::string& indicator) {
  std::vector<QmrLong> numbers;
  const char* p = indicator.c_str();
  for (;;) {
    while (*p != '\0' && is_space(*p)) ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || (*end != '\0' && !is_space(*end)) || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX) {
      break;
    }
    numbers.push_back(static_cast<QmrLong>(value));
    p = end;
  }
  return numbers;
}

// A binary file name must name a file in the directory of the header file or below it: the
// header is outside input and must not make the reader open files elsewhere.
bool safe_binary_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Creates the next memory from its indicator and file name lines; false when its frames
// cannot be built.
bool add_memory(BslFile& file, const std::string& indicator, const std::string& name,
                QmrLong* total_frames) {
  const char* const prefix = "ERROR: read_bsl_header:";
  if (file.MemoryList.size() >= static_cast<std::size_t>(BslMaxMemories)) {
    std::fprintf(stderr, "%s %s has more than %d memories\n", prefix, file.Name.c_str(),
                 BslMaxMemories);
    return false;
  }
  const std::vector<QmrLong> numbers = indicator_numbers(indicator);
  if (numbers.size() < static_cast<std::size_t>(BslIndicNumber)) return false;
  const QmrLong e1 = numbers[0];
  const QmrLong e2 = numbers[1];
  const QmrLong frames = numbers[2];
  if (e1 < 1 || e2 < 1 || frames < 0) {
    std::fprintf(stderr, "%s bad extents or frame count in indicator \"%s\" of %s\n", prefix,
                 indicator.c_str(), file.Name.c_str());
    return false;
  }
  // Positions and lengths of frames are 32-bit unsigned.
  const std::uint64_t frame_len =
      4u * static_cast<std::uint64_t>(e1) * static_cast<std::uint64_t>(e2);
  if (frame_len * static_cast<std::uint64_t>(frames) > UINT32_MAX) {
    std::fprintf(stderr, "%s the frames of indicator \"%s\" of %s exceed 4 GiB\n", prefix,
                 indicator.c_str(), file.Name.c_str());
    return false;
  }
  if (frames > BslMaxFrames - *total_frames) {
    std::fprintf(stderr, "%s %s has more than %" PRId32 " frames\n", prefix, file.Name.c_str(),
                 BslMaxFrames);
    return false;
  }
  if (!safe_binary_name(name)) {
    std::fprintf(stderr, "%s binary file name \"%s\" of %s is not a path below its directory\n",
                 prefix, name.c_str(), file.Name.c_str());
    return false;
  }
  *total_frames += frames;
  BslMemory memory;
  char key[16];
  std::snprintf(key, sizeof key, "%zu", file.MemoryList.size() + 1);
  memory.MemoryKey = key;
  memory.FileName = name;
  memory.Indicator = indicator;
  memory.Extent1 = e1;
  memory.Extent2 = e2;
  memory.Frames = frames;
  file.MemoryList.push_back(std::move(memory));
  return true;
}

bool read_bsl_header(BslFile& file) {
  FILE* channel = file.Channel.get();
  std::string line;
  if (read_line(channel, line) != Line::Read) return false;
  file.FirstHeader = trim(line);
  if (read_line(channel, line) != Line::Read) return false;
  file.SecondHeader = trim(line);
  QmrLong total_frames = 0;
  for (;;) {
    Line r = read_line(channel, line);
    if (r == Line::End) return true;
    if (r == Line::Error) return false;
    const std::string indicator = trim(line);
    r = read_line(channel, line);
    if (r == Line::End) return true;
    if (r == Line::Error) return false;
    if (!add_memory(file, indicator, trim(line), &total_frames)) return false;
  }
}

const BslMemory* find_memory(const BslFile& file, QmrLong memory) {
  if (memory < 1 || static_cast<std::size_t>(memory) > file.MemoryList.size()) return nullptr;
  return &file.MemoryList[static_cast<std::size_t>(memory) - 1];
}

// Inserts the blocks of all frames into the qmr file; false on failure.
bool build_model(int bsl, DataFile& file) {
  // A header without any memory has no images: it is not taken for a BSL file.
  QmrLong min_memory = 0;
  QmrLong max_memory = 0;
  if (bsl_memory_range(bsl, &min_memory, &max_memory) != 0) return false;
  const int input_order = settings().bsl_input_byteorder;
  const char* const order = qmr_byteorder2string(input_order != 0 ? input_order : qmr_byteorder());
  for (QmrLong m = min_memory; m <= max_memory; ++m) {
    std::string chain_key;
    if (!find_chainkey(file, m, chain_key)) return false;
    DataChain* chain = insert_data_chain(file, chain_key);
    QmrLong min_frame = 0;
    QmrLong max_frame = 0;
    if (bsl_frame_range(bsl, m, &min_frame, &max_frame) != 0) return false;
    // The array reader resolves external binary files against the directory of the qmr file,
    // which is that of the header file: the blocks get the name as the header gives it.
    const std::string& binary_name = find_memory(*bsl_entry(bsl), m)->FileName;
    for (QmrLong f = min_frame; f <= max_frame; ++f) {
      const Bsl_Data_Specification* spec = read_bsl_data_spec(bsl, m, f);
      if (spec == nullptr) return false;
      char text[32];
      std::snprintf(text, sizeof text, "%" PRId32, f);
      DataBlock* block = insert_data_block(*chain, text);
      block->Flags.InternalHeader = true;
      block->Flags.DataExternal = true;
      block->BinaryFileName = binary_name;
      block->BinaryFilePos = spec->BinaryFilePos;
      block->BinaryFileLen = spec->BinaryFileLen;
      for (unsigned i = 1; i <= 2; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "%s%1u", "Dim_", i);
        std::snprintf(text, sizeof text, "%" PRId32, spec->Dim[i]);
        insert_symbol(*block, key, text);
      }
      insert_symbol(*block, "DataType", "FloatValue");
      insert_symbol(*block, "ByteOrder", order);
      if (spec->RasterConfiguration != 1) {
        std::snprintf(text, sizeof text, "%" PRId32, spec->RasterConfiguration);
        insert_symbol(*block, "DataRasterConfiguration", text);
      }
      insert_symbol(*block, "Compression", "None");
      file.LastBlockInFile = block;
    }
  }
  return true;
}

}  // namespace

bool has_bsl_indicator(const char* fname) {
  if (fname == nullptr) return false;
  FilePtr channel = open_regular_stream(fname);
  if (!channel) return false;
  std::string line;
  for (int i = 0; i < 3; ++i) {
    if (read_line(channel.get(), line) != Line::Read) return false;
  }
  return indicator_numbers(trim(line)).size() >= static_cast<std::size_t>(BslIndicNumber);
}

void bsl_reset_state() {
  for (BslFile& file : bsl_state().table) file = BslFile{};
}

int open_as_bsl_stream(const char* fname, const char* mode, int* pErrorValue) {
  auto set_error = [&](int value) {
    if (pErrorValue != nullptr) *pErrorValue = value;
  };
  if (fname == nullptr || mode == nullptr ||
      (std::strcmp(mode, "old") != 0 && std::strcmp(mode, "read") != 0)) {
    set_error(CannotOpenAsBslFile);
    return -1;
  }
  const int stream = reserve_stream(fname, pErrorValue);
  if (stream < 0) return -1;
  int bsl = -1;
  auto fail = [&](int error) {
    if (bsl >= 0) close_bsl_file(bsl);
    release_stream(stream);
    set_error(error);
    return -1;
  };
  try {
    DataFile& file = *file_entry(stream);
    bsl = open_bsl_file(fname, "read");
    if (bsl < 0) return fail(CannotOpenAsBslFile);
    const char* first = nullptr;
    const char* second = nullptr;
    if (read_bsl_file_headers(bsl, &first, &second) != 0) return fail(CannotOpenAsBslFile);
    insert_string(*file.GeneralBlock, "Title", first);
    insert_string(*file.GeneralBlock, "SubTitle", second);
    if (!build_model(bsl, file)) return fail(CannotOpenAsBslFile);
    close_bsl_file(bsl);
    bsl = -1;

    FilePtr channel = open_regular_stream(fname);
    if (!channel) return fail(CannotOpenAsBslFile);
    if (!attach_read_only_channel(file, std::move(channel))) return fail(CouldNotSetBuffer);
  } catch (const std::bad_alloc&) {
    return fail(CouldNotMallocMemory);
  }
  set_error(RoutineSucceeded);
  return stream;
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

int open_bsl_file(const char* FileName, const char* mode) {
  if (FileName == nullptr || mode == nullptr) return -1;
  // BSL files are never written: every mode that opens an existing file reads it, and "new"
  // (which would truncate it) is refused.
  if (std::strcmp(mode, "read") != 0 && std::strcmp(mode, "old") != 0 &&
      std::strcmp(mode, "any") != 0) {
    return -1;
  }
  BslState& s = bsl_state();
  int stream = 0;
  while (stream < MaxBslFiles && s.table[static_cast<std::size_t>(stream)].Channel) ++stream;
  if (stream == MaxBslFiles) return -1;
  BslFile& file = s.table[static_cast<std::size_t>(stream)];
  try {
    file = BslFile{};
    file.Name = FileName;
    const std::size_t slash = file.Name.rfind('/');
    file.Path = slash == std::string::npos ? std::string("./") : file.Name.substr(0, slash + 1);
    file.Buffer.reset(new char[BslBufferSize]);
    file.Channel = open_regular_stream(FileName);
    if (!file.Channel ||
        std::setvbuf(file.Channel.get(), file.Buffer.get(), _IOFBF, BslBufferSize) != 0 ||
        !read_bsl_header(file)) {
      file = BslFile{};
      return -1;
    }
  } catch (const std::bad_alloc&) {
    file = BslFile{};
    return -1;
  }
  return stream;
}

int close_bsl_file(int stream) {
  BslFile* file = bsl_entry(stream);
  if (file == nullptr) return -1;
  const int result = std::fclose(file->Channel.release()) == 0 ? 0 : -1;
  *file = BslFile{};
  return result;
}

int read_bsl_file_headers(int stream, const char** pFirstHeader, const char** pSecondHeader) {
  const BslFile* file = bsl_entry(stream);
  if (file == nullptr) return -1;
  if (pFirstHeader != nullptr) *pFirstHeader = file->FirstHeader.c_str();
  if (pSecondHeader != nullptr) *pSecondHeader = file->SecondHeader.c_str();
  return 0;
}

int bsl_memory_range(int stream, QmrLong* pMinMemory, QmrLong* pMaxMemory) {
  const BslFile* file = bsl_entry(stream);
  if (file == nullptr || file->MemoryList.empty()) return -1;
  if (pMinMemory != nullptr) *pMinMemory = 1;
  if (pMaxMemory != nullptr) *pMaxMemory = static_cast<QmrLong>(file->MemoryList.size());
  return 0;
}

int bsl_frame_range(int stream, QmrLong memory, QmrLong* pMinFrame, QmrLong* pMaxFrame) {
  const BslFile* file = bsl_entry(stream);
  const BslMemory* m = file != nullptr ? find_memory(*file, memory) : nullptr;
  if (m == nullptr || m->Frames < 1) return -1;
  if (pMinFrame != nullptr) *pMinFrame = 1;
  if (pMaxFrame != nullptr) *pMaxFrame = m->Frames;
  return 0;
}

const Bsl_Data_Specification* read_bsl_data_spec(int stream, QmrLong memory, QmrLong frame) {
  BslFile* file = bsl_entry(stream);
  const BslMemory* m = file != nullptr ? find_memory(*file, memory) : nullptr;
  if (m == nullptr || frame < 1 || frame > m->Frames) return nullptr;
  try {
    Bsl_Data_Specification& spec = file->Spec;
    // The header was refused when the frames did not fit into 32-bit positions.
    const std::uint64_t len =
        4u * static_cast<std::uint64_t>(m->Extent1) * static_cast<std::uint64_t>(m->Extent2);
    spec.BinaryFileName = file->Path + m->FileName;
    spec.BinaryFileLen = static_cast<QmrULong>(len);
    spec.BinaryFilePos = static_cast<QmrULong>(len * static_cast<std::uint64_t>(frame - 1));
    spec.Dim[0] = 2;
    spec.Dim[1] = m->Extent1;
    spec.Dim[2] = m->Extent2;
    spec.DataType = 9;
    spec.ByteOrder = qmr_byteorder();
    spec.RasterConfiguration = 1;
    spec.Compression = 1;
    return &spec;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int open_as_bsl_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus) {
  const int stream = open_as_bsl_stream(fname, mode, pErrorValue);
  if (pstatus != nullptr) *pstatus = stream >= 0 ? status_success : status_error;
  return stream;
}
