// The file table: opening and closing files, the chains and blocks of each file, the active
// block, error texts and file messages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio_formats.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

struct State {
  std::array<DataFile, QmrMaxFiles> table;
  Settings settings;
  // Largest file that a compressed file may inflate to: the positions of a qmr file reach
  // 4 GiB.
  std::uint64_t inflate_limit = kMaxInflatedFile;
};

// Bytes read at once while the blocks of a file are located.
constexpr std::size_t kScanWindow = 256 * 1024;

State& state() {
  static State s;
  return s;
}

// An anonymous temporary file (it has no name, so that it disappears with its stream however
// the process ends), in $TMPDIR when that is set, else in the system's directory.
FilePtr anonymous_temporary() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && env[0] != '\0' ? env : P_tmpdir;
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = dir + "/qmrXXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return FilePtr(std::tmpfile());
  FilePtr file(fdopen(fd, "w+b"));
  if (!file) close(fd);
  return file;
}

// The writer's lock on a file about to be written, then (with `truncate`) the file emptied.
// A file that another process (or another stream) writes is refused at once with a line.
bool take_writer_lock(int fd, const char* fname, const char* prefix, bool truncate) {
  struct stat st;
  // The null device is written by anyone.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (lock_for_writing(fd) == LockResult::Busy) {
    std::fprintf(stderr, "%s %s is being written by another process\n", prefix, fname);
    return false;
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    std::fprintf(stderr, "%s %s: %s\n", prefix, fname, std::strerror(errno));
    return false;
  }
  return true;
}

void set_error(int* pErrorValue, int value) {
  if (pErrorValue != nullptr) *pErrorValue = value;
}

void set_status(int* pstatus, int value) {
  if (pstatus != nullptr) *pstatus = value;
}

// Releases an entry: everything it holds is freed and the stream closed.
int free_data_file(DataFile& file) {
  // An array of the file still being written in the background ends before the file closes.
  int result = finish_deferred_write(&file, "qmr_close_data_file->fwrite");
  file.ChainList.clear();
  if (file.Channel) {
    if (std::fclose(file.Channel.release()) != 0) result = -1;
  }
  file = DataFile{};
  return result;
}

DataBlock* new_general_block(DataFile& file) {
  DataChain* chain = insert_data_chain(file, "General");
  DataBlock* block = insert_data_block(*chain, "All");
  insert_symbol(*block, std::string(KDataKeyPrefix) + "1", "Image.Psd");
  if (file.Flags.NoGeneralHeader || file.Flags.TemporaryFile) {
    block->Flags.InternalHeader = true;
    block->Flags.InternalData = true;
  }
  file.GeneralBlock = block;
  file.ActiveBlock = block;
  return block;
}

bool check_mode(const DataFile& file, const char* mode) {
  const bool writable = !file.Flags.ReadOnlyFile;
  if (std::strcmp(mode, "read") == 0) return true;
  if (std::strcmp(mode, "old") == 0) return writable && file.Flags.ExistingFile;
  if (std::strcmp(mode, "new") == 0) return writable && !file.Flags.ExistingFile;
  if (std::strcmp(mode, "any") == 0) return writable;
  return false;
}

// Takes the first free entry, reset and named `fname`; null with NoMoreStreamsAvailable.
DataFile* take_entry(const char* fname, int* pstream, int* pErrorValue) {
  State& s = state();
  int stream = 0;
  while (stream < QmrMaxFiles && s.table[static_cast<std::size_t>(stream)].Used) ++stream;
  if (stream == QmrMaxFiles) {
    set_error(pErrorValue, NoMoreStreamsAvailable);
    return nullptr;
  }
  DataFile& file = s.table[static_cast<std::size_t>(stream)];
  file = DataFile{};
  file.Used = true;
  file.Name = fname;
  file.Version = parse_version("2.42");
  *pstream = stream;
  return &file;
}

// Whether anything from the current position of `src` on reads as a header end ("}", an
// optional CR, LF), NUL bytes or not: only a header that nothing ends is cut by the file's end.
bool ends_somewhere(ByteSource& src) {
  int state = 0;  // 1 after "}", 2 after "}" CR
  for (int c; (c = src.get()) != EOF;) {
    if (c == '\n' && state != 0) return true;
    state = c == '}' ? 1 : (c == '\r' && state == 1) ? 2 : 0;
  }
  return false;
}

// The identifier of a header that the file cuts short, from its first line as the writer
// puts it there ("QMR_DataBlockID = 5.Image.Psd ;"); "" when that line is not whole.
std::string cut_header_id(ByteSource& src, std::uint64_t brace) {
  std::string line;
  // The line after the one of the "{".
  if (!src.seek(brace + 1) || src.get() != '\r' || src.get() != '\n') return line;
  for (int c; line.size() < 256 && (c = src.get()) != EOF && c != '\n';) {
    line += static_cast<char>(c);
  }
  const std::string prefix = std::string(KDataBlockID) + " = ";
  if (line.size() < prefix.size() + 3 || line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - 3, 3, " ;\r") != 0) {
    return std::string();
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - 3);
}

// Whether the first header of the file is cut by its end (it begins and nothing ends it); the
// file is then cut back to nothing, with the line of replace_cut_block. False (nothing done)
// otherwise, and after a message when the file cannot be cut.
bool first_header_cut(DataFile& file, ByteSource& src) {
  std::string id;
  if (!src.seek(0) || check_start(src) != 0) return false;
  const std::uint64_t brace = src.tell() - 1;
  if (ends_somewhere(src)) return false;
  id = cut_header_id(src, brace);
  if (std::fflush(file.Channel.get()) != 0 || ftruncate(fileno(file.Channel.get()), 0) != 0) {
    std::fprintf(stderr, "ERROR: open_as_qmr_file: %s: cannot cut the file back to %lu: %s\n",
                 file.Name.c_str(), 0UL, std::strerror(errno));
    return false;
  }
  std::fprintf(stderr,
               "WARNING: %s ends inside block %s: the block is replaced, writing from byte %lu\n",
               file.Name.c_str(), id.empty() ? "(no ID)" : id.c_str(), 0UL);
  // The general block is made anew, as for a new file.
  file.GeneralBlock->SymbolList.clear();
  insert_symbol(*file.GeneralBlock, std::string(KDataKeyPrefix) + "1", "Image.Psd");
  return true;
}

// A writer of a file whose last block is cut (the writing process was killed, or the system
// went down) replaces that block: it is taken out of the model and the file is cut back to its
// start, so that the next block is written there and nothing of the cut block stays behind a
// shorter new one. A block is cut when the file ends inside its binary section, or inside its
// header (the location stopped at a header that begins at `unusable_at` (I, null: none) and has
// no end in the file). Whole blocks of the same image that the cut block follows directly (the
// data block of a cut variance block) belong to the image that was not written whole, and go
// with it. Reading keeps the cut block and reports it. `before_last` (I) is the block located
// before the last one (null: none). False after a message when the file cannot be cut.
bool replace_cut_block(DataFile& file, DataBlock* before_last, ByteSource& src,
                       const std::uint64_t* unusable_at) {
  std::vector<DataBlock*> tail;
  std::uint64_t start = 0;
  std::string block_key;
  std::string chain_key;
  DataBlock* previous = nullptr;
  DataBlock* last_located = file.LastBlockInFile;
  if (last_located != nullptr && last_located != file.GeneralBlock &&
      last_located->BinaryFileName.empty() &&
      std::uint64_t{last_located->BinaryPos} + last_located->BinaryLen > src.size()) {
    tail.push_back(last_located);
    start = last_located->TextPos;
    block_key = last_located->BlockKey;
    chain_key = last_located->Chain->ChainKey;
    previous = before_last;
  } else if (unusable_at != nullptr) {
    if (!src.seek(*unusable_at) || check_start(src) != 0) return true;
    const std::uint64_t brace = src.tell() - 1;
    if (ends_somewhere(src)) return true;  // damaged, but not cut: left as it is
    const std::string id = cut_header_id(src, brace);
    const std::size_t dot = id.find('.');
    if (dot != std::string::npos) {
      block_key = id.substr(0, dot);
      chain_key = id.substr(dot + 1);
    }
    start = *unusable_at;
    previous = last_located;
  } else {
    return true;
  }
  if (previous != nullptr && previous != file.GeneralBlock && !block_key.empty() &&
      previous->BlockKey == block_key && previous->Chain->ChainKey != chain_key &&
      previous->BinaryFileName.empty() &&
      std::uint64_t{previous->BinaryPos} + previous->BinaryLen == start) {
    tail.insert(tail.begin(), previous);
    start = previous->TextPos;
  }
  // The new end of the file is the end of the block before the replaced ones.
  DataBlock* last = nullptr;
  for (const auto& chain : file.ChainList) {
    for (const auto& block : chain->BlockList) {
      DataBlock* b = block.get();
      if (b == file.GeneralBlock || !b->Flags.DiskBlockFixed ||
          std::find(tail.begin(), tail.end(), b) != tail.end() || b->TextPos >= start) {
        continue;
      }
      if (last == nullptr || b->TextPos > last->TextPos) last = b;
    }
  }
  if (last == nullptr && !file.Flags.NoGeneralHeader) last = file.GeneralBlock;
  const std::uint64_t end =
      last != nullptr ? std::uint64_t{last->TextPos} + last->TextLen + last->BinaryLen : 0;
  if (end != start) return true;  // blocks that do not follow each other: left as they are
  if (std::fflush(file.Channel.get()) != 0 ||
      ftruncate(fileno(file.Channel.get()), static_cast<off_t>(start)) != 0) {
    std::fprintf(stderr, "ERROR: open_as_qmr_file: %s: cannot cut the file back to %lu: %s\n",
                 file.Name.c_str(), static_cast<unsigned long>(start), std::strerror(errno));
    return false;
  }
  const std::string cut_id =
      block_key.empty() ? std::string("(no ID)") : block_key + "." + chain_key;
  std::fprintf(stderr,
               "WARNING: %s ends inside block %s: the block is replaced, writing from byte %lu\n",
               file.Name.c_str(), cut_id.c_str(), static_cast<unsigned long>(start));
  for (DataBlock* block : tail) {
    auto& list = block->Chain->BlockList;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [block](const std::unique_ptr<DataBlock>& b) { return b.get() == block; }),
        list.end());
    --file.NextSequenceNumber;
  }
  file.LastBlockInFile = last;
  if (file.ActiveBlock != file.GeneralBlock) file.ActiveBlock = file.GeneralBlock;
  // The count of data blocks in the general block on disk no longer holds the replaced ones.
  if (!file.Flags.NoGeneralHeader && update_general(*file.GeneralBlock) != 0) return false;
  return true;
}

int open_as_qmr_file(const char* fname, const char* mode, int* pErrorValue) {
  State& s = state();
  int stream = -1;
  DataFile* entry = take_entry(fname, &stream, pErrorValue);
  if (entry == nullptr) return -1;
  DataFile& file = *entry;
  file.Flags.NoGeneralHeader = s.settings.write_general_block == 0;

  auto fail = [&](int error) {
    free_data_file(file);
    set_error(pErrorValue, error);
    return -1;
  };

  const int cmpr_type = cmpr_checkfiletype(fname);
  const bool compressed = cmpr_type > 1;
  const char* const prefix = "ERROR: open_as_qmr_file:";
  // A file that cannot be opened is reported by its error value alone, as it always was;
  // one that is refused (not a regular file, or locked by another writer) gets a line too.
  auto refused = [&](const std::string& why) {
    if (errno == EINVAL || errno == EISDIR) {
      std::fprintf(stderr, "%s %s: %s\n", prefix, fname, why.c_str());
    }
    return fail(CouldNotOpenFile);
  };
  std::string why;
  if (std::strcmp(mode, "old") == 0 || std::strcmp(mode, "any") == 0) {
    if (compressed) {
      std::fprintf(stderr, "%s: The file opening mode of %s does not allow compression\n", prefix,
                   fname);
      return fail(CouldNotOpenFile);
    }
    int fd = open_regular(fname, O_RDWR, &why);
    file.Flags.ExistingFile = fd >= 0;
    if (fd < 0 && errno == ENOENT && std::strcmp(mode, "any") == 0) {
      fd = open_regular(fname, O_RDWR | O_CREAT, &why);
    }
    if (fd < 0) return refused(why);
    if (!take_writer_lock(fd, fname, prefix, false)) {
      close(fd);
      return fail(CouldNotOpenFile);
    }
    file.Channel.reset(fdopen(fd, "r+b"));
    if (!file.Channel) close(fd);
  } else if (std::strcmp(mode, "new") == 0) {
    if (compressed) {
      // The named file is written when the file is closed; it is opened and locked now, so
      // that a second writer is refused before either has written anything.
      const bool existed = access(fname, F_OK) == 0;
      const int fd = open_regular(fname, O_RDWR | O_CREAT, &why);
      if (fd < 0) return refused(why);
      if (!take_writer_lock(fd, fname, prefix, false)) {
        close(fd);
        return fail(CouldNotOpenFile);
      }
      file.Target.reset(fd);
      file.Channel = anonymous_temporary();
      file.Flags.CompressBeforeClosing = true;
      if (!file.Channel) {
        if (!existed) unlink(fname);
        return fail(CouldNotOpenFile);
      }
    } else {
      const int fd = open_regular(fname, O_RDWR | O_CREAT, &why);
      if (fd < 0) return refused(why);
      // Truncated only once the lock is held: a refused writer leaves the file as it was.
      if (!take_writer_lock(fd, fname, prefix, true)) {
        close(fd);
        return fail(CouldNotOpenFile);
      }
      file.Channel.reset(fdopen(fd, "w+b"));
      if (!file.Channel) close(fd);
    }
  } else if (std::strcmp(mode, "read") == 0) {
    file.Flags.ExistingFile = true;
    file.Flags.ReadOnlyFile = true;
    const int fd = open_regular(fname, O_RDONLY, &why);
    if (compressed) {
      FilePtr input(fd >= 0 ? fdopen(fd, "rb") : nullptr);
      if (!input) {
        if (fd >= 0) close(fd);
        if (errno == EINVAL || errno == EISDIR) return refused(why);
        std::fprintf(stderr, "%s fopen(%s,\"rb\")\n", prefix, fname);
        return fail(CouldNotOpenFile);
      }
      FilePtr temporary = anonymous_temporary();
      int errval = 0;
      bool limited = false;
      if (!temporary ||
          cmpr_inflatefile_limited(temporary.get(), input.get(), cmpr_type, s.inflate_limit,
                                   nullptr, &errval, &limited) != 0) {
        if (limited) {
          std::fprintf(stderr,
                       "%s %s inflates to more than %llu bytes, more than a qmr file holds\n",
                       prefix, fname, static_cast<unsigned long long>(s.inflate_limit));
        } else {
          std::fprintf(stderr, "%s cmpr_inflatefile errval=%d (%s)\n", prefix, errval,
                       cmpr_errval2string(errval));
        }
        return fail(CompressionError);
      }
      std::rewind(temporary.get());
      file.Channel = std::move(temporary);
    } else {
      if (fd < 0) return refused(why);
      file.Channel.reset(fdopen(fd, "rb"));
      if (!file.Channel) close(fd);
    }
  } else if (std::strcmp(mode, "temp") == 0) {
    file.Flags.TemporaryFile = true;
  }

  if (!file.Flags.TemporaryFile) {
    if (!file.Channel) return fail(CouldNotOpenFile);
    file.Buffer.reset(new (std::nothrow) char[QmrBufferSize]);
    if (!file.Buffer) return fail(CouldNotMallocMemory);
    if (std::setvbuf(file.Channel.get(), file.Buffer.get(), _IOFBF, QmrBufferSize) != 0) {
      return fail(CouldNotSetBuffer);
    }
  }

  if (new_general_block(file) == nullptr) return fail(ErrorCreatingGeneralBlock);

  bool located = false;
  if (file.Flags.ExistingFile) {
    // The scan of an existing file reads large windows: one system call serves many blocks.
    auto src = std::make_unique<ByteSource>(fileno(file.Channel.get()), kScanWindow);
    if (read_general_block(file, *src) != 0) {
      // A first header that the file cuts short (a writer killed inside it) is replaced by a
      // writer as a later one is: the file is emptied and written anew.
      if (file.Flags.ReadOnlyFile || !first_header_cut(file, *src)) {
        return fail(ErrorReadingGeneralBlock);
      }
      src = std::make_unique<ByteSource>(fileno(file.Channel.get()), kScanWindow);
      if (read_general_block(file, *src) != 0) return fail(ErrorReadingGeneralBlock);
    }
    if (!file.Flags.NoGeneralHeader) {
      file.LastBlockInFile = file.GeneralBlock;
      file.GeneralBlock->SequenceNumber = file.NextSequenceNumber++;
    }
    DataBlock* before_last = file.LastBlockInFile;
    std::uint64_t unusable_at = 0;
    bool unusable = false;
    for (;;) {
      DataBlock* block = nullptr;
      DataBlock* previous = file.LastBlockInFile;
      const std::uint64_t at = src->tell();
      const int r = locate_block(file, *src, &block);
      if (r < 0) return fail(ErrorLocatingBlocks);
      if (r == 2) {
        unusable = true;
        unusable_at = at;
      }
      if (r != 0) break;
      block->SequenceNumber = file.NextSequenceNumber++;
      before_last = previous;
    }
    located = file.LastBlockInFile != nullptr;
    if (!file.Flags.ReadOnlyFile &&
        !replace_cut_block(file, before_last, *src, unusable ? &unusable_at : nullptr)) {
      return fail(CouldNotOpenFile);
    }
  } else {
    file.GeneralBlock->Flags.HeaderChanged = true;
  }

  if (std::strcmp(mode, "old") == 0 && !located) {
    return fail(CouldNotFindHeader);
  }
  set_error(pErrorValue, RoutineSucceeded);
  return stream;
}

// Checks shared by open_read_block and open_write_block; the file or null.
DataFile* checked_file(int stream, int* pErrorValue) {
  DataFile* file = file_entry(stream);
  if (file == nullptr) {
    set_error(pErrorValue, InvalidStream);
    return nullptr;
  }
  if (!file->Used) {
    set_error(pErrorValue, NoFileOpen);
    return nullptr;
  }
  return file;
}

void mark_temporary(const DataFile& file, DataBlock& block) {
  if (!file.Flags.TemporaryFile) return;
  block.Flags.InternalHeader = true;
  block.Flags.InternalData = true;
  block.Flags.HeaderExternal = false;
  block.Flags.DataExternal = false;
}

const char* error_name(int value) {
  static const char* const names[] = {
      "RoutineSucceeded",
      "CouldNotMallocMemory",
      "CouldNotFreeHeaders",
      "CouldNotGetBinaryArray",
      "NoMoreStreamsAvailable",
      "InvalidStream",
      "CouldNotOpenFile",
      "EndOfFileDetected",
      "CompressionError",
      "CouldNotFindHeader",
      "CouldNotFindSymbol",
      nullptr,
      "BadDataBlock",
      "CouldNotFindKeyword",
      "WriteDataError",
      "ReadDataError",
      "NoFileOpen",
      "NotORVADataFile",
      "NoDataBlocksFound",
      "ExternalData",
      "FileIsNotWritable",
      "FileIsNotOpened",
      "IncompatibleOpeningModes",
      "CouldNotCloseFile",
      "CouldNotCloseBlock",
      "CouldNotInsertChain",
      "CouldNotInsertBlock",
      "CouldNotInsertSymbol",
      "MissingKeyDefinition",
      "GeneralBlockNotFirst",
      "ErrorCreatingGeneralBlock",
      "ErrorReadingGeneralBlock",
      "ErrorLocatingBlocks",
      "CouldNotSetBuffer",
      "NumberConversionFailed",
      "DataConversionFailed",
      "DataBufferTooSmall",
      "MissingArrayDimensions",
      "NotNdData",
      "Not2dData",
      "CouldNotWriteDimension",
      "CouldNotReadDimension",
      "CouldNotWriteBinary",
      "CannotReOpenGeneralBlock",
      "CannotOpenAsBslFile",
      "CouldNotInsertElement",
      "CouldNotDeleteString",
      "CouldNotFindHeaderKey",
      "CouldNotCreateHeader",
      "CouldNotReadGeneralHeader",
      "CouldNotReadHeader",
  };
  if (value == -1) return "RoutineFailed";
  if (value < 0 || value >= static_cast<int>(std::size(names))) return nullptr;
  return names[value];
}

void print_file_message(FILE* out, const char* kind, const DataFile& file, std::uint64_t position,
                        const char* error) {
  std::fprintf(out, "\n   %s FILE %s\n", "QMR", kind);
  if (error != nullptr && error[0] != '\0') std::fprintf(out, "   %s\n", error);
  std::fprintf(out, "   File name    : %s\n", file.Name.c_str());
  std::fprintf(out, "   File position: %lu (%#lx)\n", static_cast<unsigned long>(position),
               static_cast<unsigned long>(position));
  if (file.LastBlockInFile != nullptr) {
    std::fprintf(out, "   Last block ID: %s\n", block_id(*file.LastBlockInFile).c_str());
  } else {
    std::fprintf(out, "   Last block ID: (no block read)\n");
  }
  std::fprintf(out, "\n");
}

}  // namespace

void FileCloser::operator()(FILE* file) const { std::fclose(file); }

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

void set_inflate_limit_for_tests(std::uint64_t limit) { state().inflate_limit = limit; }

Settings& settings() { return state().settings; }

DataFile* file_entry(int stream) {
  if (stream < 0 || stream >= QmrMaxFiles) return nullptr;
  return &state().table[static_cast<std::size_t>(stream)];
}

void qmrio_reset_state() {
  for (DataFile& file : state().table) free_data_file(file);
  state().settings = Settings{};
  state().inflate_limit = kMaxInflatedFile;
  disable_openat2_for_tests(false);
  set_header_budget_for_tests(0);
  keyorder_reset_state();
  history_reset_state();
  values_reset_state();
}

int reserve_stream(const char* fname, int* pErrorValue) {
  int stream = -1;
  DataFile* file = take_entry(fname, &stream, pErrorValue);
  if (file == nullptr) return -1;
  file->Flags.NoGeneralHeader = true;
  if (new_general_block(*file) == nullptr) {
    free_data_file(*file);
    set_error(pErrorValue, ErrorCreatingGeneralBlock);
    return -1;
  }
  return stream;
}

void release_stream(int stream) {
  if (DataFile* file = file_entry(stream)) free_data_file(*file);
}

DataChain* search_data_chain(DataFile& file, std::string_view key) {
  for (auto& chain : file.ChainList) {
    if (compare_keys(key, chain->ChainKey, 1) == 0) return chain.get();
  }
  return nullptr;
}

DataChain* insert_data_chain(DataFile& file, std::string_view key) {
  key = key.substr(0, QmrMaxKeyLen);
  auto at = file.ChainList.begin();
  for (; at != file.ChainList.end(); ++at) {
    const int c = compare_keys(key, (*at)->ChainKey, 1);
    if (c == 0) return at->get();
    if (c < 0) break;
  }
  auto chain = std::make_unique<DataChain>();
  chain->ChainKey.assign(key);
  chain->File = &file;
  return file.ChainList.insert(at, std::move(chain))->get();
}

DataBlock* search_data_block(DataChain& chain, std::string_view key) {
  auto& list = chain.BlockList;
  auto at = std::lower_bound(list.begin(), list.end(), key, [](const auto& block, auto k) {
    return compare_keys(block->BlockKey, k, 2) < 0;
  });
  if (at != list.end() && compare_keys((*at)->BlockKey, key, 2) == 0) return at->get();
  return nullptr;
}

DataBlock* insert_data_block(DataChain& chain, std::string_view key) {
  key = key.substr(0, QmrMaxKeyLen);
  auto& list = chain.BlockList;
  // Blocks mostly arrive in ascending order: try the end first.
  auto at = list.end();
  if (!list.empty() && compare_keys(list.back()->BlockKey, key, 2) >= 0) {
    at = std::lower_bound(list.begin(), list.end(), key, [](const auto& block, auto k) {
      return compare_keys(block->BlockKey, k, 2) < 0;
    });
    if (at != list.end() && compare_keys((*at)->BlockKey, key, 2) == 0) return at->get();
  }
  auto block = std::make_unique<DataBlock>();
  block->BlockKey.assign(key);
  block->Chain = &chain;
  return list.insert(at, std::move(block))->get();
}

bool find_chainkey(DataFile& file, QmrLong chain, std::string& out) {
  if (chain == 0) {
    out = "General";
    return true;
  }
  char key[32];
  std::snprintf(key, sizeof key, "%s%" PRId32, KDataKeyPrefix, chain);
  if (file.GeneralBlock != nullptr) {
    if (const std::string* value = search_string(*file.GeneralBlock, key)) {
      out = *value;
      return !out.empty() && out.size() <= static_cast<std::size_t>(QmrMaxKeyLen);
    }
  }
  const std::int64_t n = chain;
  char text[64];
  if (n == 1) {
    std::snprintf(text, sizeof text, "%s.%s", "Image", "Psd");
  } else if (n == -1) {
    std::snprintf(text, sizeof text, "%s.%s", "Image", "Error");
  } else if (n > 1) {
    std::snprintf(text, sizeof text, "%s.%s.%" PRId64, "Image", "Psd", n);
  } else {
    std::snprintf(text, sizeof text, "%s.%s.%" PRId64, "Image", "Error", -n);
  }
  out = text;
  return true;
}

bool find_blockkey(QmrLong number, QmrLong chain, std::string& out) {
  if (chain == 0) {
    out = "All";
    return true;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%" PRId32, number);
  out = text;
  return true;
}

std::string block_id(const DataBlock& block) {
  std::string id = block.BlockKey;
  id += '.';
  if (block.Chain != nullptr) id += block.Chain->ChainKey;
  return id;
}

int open_read_block(int stream, QmrLong DataNumber, QmrLong DataChain, DataBlock** pblock,
                    int* pErrorValue) {
  *pblock = nullptr;
  DataFile* file = checked_file(stream, pErrorValue);
  if (file == nullptr) return -1;
  std::string chain_key;
  std::string block_key;
  if (!find_chainkey(*file, DataChain, chain_key) ||
      !find_blockkey(DataNumber, DataChain, block_key)) {
    set_error(pErrorValue, MissingKeyDefinition);
    return -1;
  }
  qmrpack::detail::DataChain* chain = search_data_chain(*file, chain_key);
  DataBlock* block = chain != nullptr ? search_data_block(*chain, block_key) : nullptr;
  if (block == nullptr) {
    set_error(pErrorValue, CouldNotFindHeader);
    return 1;
  }
  mark_temporary(*file, *block);
  if (block != file->ActiveBlock) {
    if (disk_write_block(file->ActiveBlock, pErrorValue) != 0) return -1;
    file->ActiveBlock = nullptr;
    if (block->Flags.HeaderExternal && get_data_header(*block) != 0) {
      set_error(pErrorValue, ReadDataError);
      return -1;
    }
    file->ActiveBlock = block;
  }
  *pblock = block;
  set_error(pErrorValue, RoutineSucceeded);
  return 0;
}

int open_write_block(int stream, QmrLong DataNumber, QmrLong DataChain, DataBlock** pblock,
                     int* pErrorValue) {
  *pblock = nullptr;
  DataFile* file = checked_file(stream, pErrorValue);
  if (file == nullptr) return -1;
  if (DataChain == 0 && file->ActiveBlock != file->GeneralBlock) {
    set_error(pErrorValue, GeneralBlockNotFirst);
    return -1;
  }
  std::string chain_key;
  std::string block_key;
  if (!find_chainkey(*file, DataChain, chain_key) ||
      !find_blockkey(DataNumber, DataChain, block_key)) {
    set_error(pErrorValue, MissingKeyDefinition);
    return -1;
  }
  qmrpack::detail::DataChain* chain = insert_data_chain(*file, chain_key);
  DataBlock* block = insert_data_block(*chain, block_key);
  mark_temporary(*file, *block);
  if (block != file->ActiveBlock) {
    if (disk_write_block(file->ActiveBlock, pErrorValue) != 0) {
      file->ActiveBlock = nullptr;
      return -1;
    }
    file->ActiveBlock = block;
  }
  *pblock = block;
  set_error(pErrorValue, RoutineSucceeded);
  return 0;
}

int close_read_block(DataBlock* /*block*/, int* pErrorValue) {
  set_error(pErrorValue, RoutineSucceeded);
  return 0;
}

int close_write_block(DataBlock* /*block*/, int* pErrorValue) {
  set_error(pErrorValue, RoutineSucceeded);
  return 0;
}

void set_block_data(DataBlock& block, const void* data, std::size_t len, QmrLong compression) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  block.DataBuffer.assign(bytes, bytes + len);
  block.Data = block.DataBuffer.data();
  block.DataBufferLen = len;
  block.DataLen = len;
  block.DataCompression = compression;
  block.Flags.ExternalDataAlloc = false;
  block.Flags.DataExternal = false;
  block.Flags.DataChanged = true;
}

void print_file_error(FILE* out, const DataFile& file, std::uint64_t position, const char* error) {
  print_file_message(out, "ERROR", file, position, error);
}

void print_file_warning(FILE* out, const DataFile& file, std::uint64_t position,
                        const char* error) {
  print_file_message(out, "WARNING", file, position, error);
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

int qmr_maxfiles() { return QmrMaxFiles; }
int qmr_maxkeylen() { return QmrMaxKeyLen; }
int qmr_maxvallen() { return QmrMaxValLen; }
int qmr_maxlinlen() { return QmrMaxLinLen; }
int qmr_maxdatachains() { return QmrMaxDataChains; }
int qmr_buffersize() { return QmrBufferSize; }
int qmr_maxdimensions() { return QmrMaxDimensions; }
const char* qmr_dataformat_version() { return "2.42"; }
int qmr_byteorder() { return std::endian::native == std::endian::little ? 1 : 2; }

int qmr_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  if (fname == nullptr || mode == nullptr) {
    set_error(pErrorValue, CouldNotOpenFile);
    return -1;
  }
  try {
    const bool check_type = std::strcmp(mode, "old") == 0 || std::strcmp(mode, "read") == 0;
    if (check_type && cmpr_checkfiletype(fname) <= 1) {
      // Opened without blocking: a FIFO or a device is refused instead of waited for.
      std::string why;
      const int fd = open_regular(fname, O_RDONLY, &why);
      // "FILE::OBJECT" names an object inside a file of a foreign format (HDF5).
      if (fd < 0 && errno == ENOENT) {
        if (const QmrFormat* format = qmr_format_of_name(fname)) {
          const int stream = format->OpenStream(fname, mode, pErrorValue);
          if (stream >= 0) set_status(pstatus, status_success);
          return stream;
        }
      }
      FilePtr probe(fd >= 0 ? fdopen(fd, "rb") : nullptr);
      if (!probe) {
        if (fd >= 0) {
          close(fd);
        } else if (errno == EINVAL || errno == EISDIR) {
          std::fprintf(stderr, "ERROR: qmr_open_data_file: %s: %s\n", fname, why.c_str());
        }
        set_error(pErrorValue, CouldNotOpenFile);
        return -1;
      }
      ByteSource src(probe.get());
      const int start = check_start(src);
      if (start != 0 && start != -1) {
        // Not a qmr file: the first format of the table that takes it opens it.
        const QmrFormat* format = qmr_format_of_file(probe.get());
        probe.reset();
        if (format == nullptr) {
          std::fprintf(stderr, "ERROR: qmr_open_data_file: %s: not a qmr file\n", fname);
          set_error(pErrorValue, CouldNotOpenFile);
          return -1;
        }
        const int stream = format->OpenStream(fname, mode, pErrorValue);
        if (stream >= 0) set_status(pstatus, status_success);
        return stream;
      }
    }
    const int stream = open_as_qmr_file(fname, mode, pErrorValue);
    if (stream >= 0) set_status(pstatus, status_success);
    return stream;
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return -1;
  }
}

int qmr_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus) {
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  if (fname == nullptr) return -1;
  for (int stream = 0; stream < QmrMaxFiles; ++stream) {
    const DataFile& file = *file_entry(stream);
    if (!file.Used || file.Name != fname) continue;
    if (mode == nullptr || !check_mode(file, mode)) {
      set_error(pErrorValue, IncompatibleOpeningModes);
      set_status(pstatus, status_error);
    }
    return stream;
  }
  return -1;
}

void qmr_close_data_file(int stream, int* pErrorValue, int* pstatus) {
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  DataFile* file = file_entry(stream);
  if (file == nullptr || !file->Used) return;
  try {
    int error = RoutineSucceeded;
    DataBlock* active = file->ActiveBlock;
    file->ActiveBlock = nullptr;
    if (disk_write_block(active, &error) != 0) {
      set_error(pErrorValue, error);
      set_status(pstatus, status_error);
      return;
    }
    if (file->Flags.CompressBeforeClosing) {
      const char* const prefix = "ERROR: qmr_close_data_file";
      const char* name = file->Name.c_str();
      const int cmpr_type = cmpr_checkfiletype(name);
      auto fail = [&](int value) {
        set_error(pErrorValue, value);
        set_status(pstatus, status_error);
      };
      if (cmpr_type <= 1) {
        std::fprintf(stderr, "%s >>%s<< is not the name of a compressed file\n", prefix, name);
        return fail(CompressionError);
      }
      if (file->Flags.ReadOnlyFile) {
        std::fprintf(stderr, "%s File is read-only %s\n", prefix, name);
        return fail(FileIsNotWritable);
      }
      // The named file was opened and locked when the stream was opened.
      const int fd = file->Target ? dup(file->Target.get()) : -1;
      FilePtr output(fd >= 0 && ftruncate(fd, 0) == 0 ? fdopen(fd, "w+b") : nullptr);
      if (!output) {
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "%s fopen(%s,\"wb+\")\n", prefix, name);
        return fail(CouldNotOpenFile);
      }
      std::rewind(file->Channel.get());
      int errval = 0;
      if (cmpr_deflatefile(output.get(), file->Channel.get(), cmpr_type, nullptr, &errval) != 0 ||
          std::fclose(output.release()) != 0) {
        std::fprintf(stderr, "%s cmpr_deflatefile errval=%d (%s)\n", prefix, errval,
                     cmpr_errval2string(errval));
        return fail(CompressionError);
      }
    }
    if (free_data_file(*file) != 0) {
      set_error(pErrorValue, CouldNotCloseFile);
      set_status(pstatus, status_error);
    }
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    set_status(pstatus, status_error);
  }
}

std::string qmr_report_data_error(int ErrorValue) {
  char text[512];
  if (const char* name = error_name(ErrorValue)) {
    std::snprintf(text, sizeof text, "\n%s\n", name);
  } else {
    std::snprintf(text, sizeof text, "\n%s : %d\n", "UnknownErrorValue", ErrorValue);
  }
  return text;
}
