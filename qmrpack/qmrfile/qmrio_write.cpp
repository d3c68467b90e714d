// Writing: the layout of a block (format keys, header length, padding, binary section), its
// place in the file, and the count of data blocks in the general block.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

std::uint64_t ceilmod(std::uint64_t n, std::uint64_t b) { return (n + b - 1) / b * b; }

std::string decimal(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  return text;
}

bool write_bytes(FILE* channel, const void* data, std::size_t len, const char* what) {
  if (len != 0 && std::fwrite(data, 1, len, channel) != len) {
    std::perror(what);
    return false;
  }
  return true;
}

bool write_text(FILE* channel, std::string_view text, const char* what) {
  return write_bytes(channel, text.data(), text.size(), what);
}

// pwrite of all `n` bytes at `at`: 0, or the errno of the failure.
int write_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  const auto* from = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd, from + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// A piece of an array stored by the background thread whose pages are still in the page
// cache, with its own descriptor of the file (the file may have been closed meanwhile).
struct StoredPiece {
  std::shared_ptr<const int> fd;
  std::uint64_t at = 0;
  std::size_t len = 0;
};

// Advice only: where write-back cannot be started or pages not dropped, the pieces stay in
// the page cache as with one write. Dirty pages and the pages that a piece shares with bytes
// around it are never dropped.
void start_write_back(int fd, std::uint64_t at, std::size_t len) {
  (void)sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

void drop_piece(const StoredPiece& piece) {
  (void)sync_file_range(
      *piece.fd, static_cast<off_t>(piece.at), static_cast<off_t>(piece.len),
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)posix_fadvise(*piece.fd, static_cast<off_t>(piece.at), static_cast<off_t>(piece.len),
                      POSIX_FADV_DONTNEED);
}

constexpr std::size_t kPiece = std::size_t{8} << 20;
constexpr std::size_t kWindow = 4;  // pieces written back and kept behind the last one started
constexpr std::size_t kAhead = 2 * kWindow;  // pieces stored and not yet dropped, at most

// The thread that starts the write-back of the pieces the background writer stored and drops
// them from the page cache kWindow pieces behind, while the writer copies the next ones (the
// file system takes the copies into one file one at a time: the write-back and dropping would
// otherwise lengthen them). The pieces behind span arrays: the last pieces of an array are
// dropped while the next one is stored, so that the disk writes them while the caller computes
// instead of being waited for at the end of each array. Made on first use, never joined, like
// the writer.
struct PageKeeper {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  pid_t owner = 0;
  std::deque<StoredPiece> stored;  // copied, write-back not yet started
  std::size_t undropped = 0;       // pieces handed over and not yet dropped
  std::deque<StoredPiece> behind;  // only the thread touches these

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !stored.empty(); });
      StoredPiece piece = std::move(stored.front());
      stored.pop_front();
      lock.unlock();
      start_write_back(*piece.fd, piece.at, piece.len);
      std::size_t dropped = 0;
      try {
        behind.push_back(std::move(piece));
      } catch (const std::bad_alloc&) {
        drop_piece(piece);
        ++dropped;
      }
      for (; behind.size() > kWindow; ++dropped) {
        drop_piece(behind.front());
        behind.pop_front();
      }
      lock.lock();
      undropped -= dropped;
      changed.notify_all();
    }
  }
};

PageKeeper& page_keeper() {
  static PageKeeper* const keeper = new PageKeeper;  // never destroyed, like the writer
  return *keeper;
}

// Stores `n` bytes at `at` of `fd` as write_all does, piece by piece, with the pages of the
// pieces already stored handed to the disk and dropped from the page cache a few pieces
// behind: 0, or the errno of the failure. An image written into fresh page-cache pages costs
// what the system charges for fresh memory, which on machines whose free memory is given back
// to a host is many times the copy and varies with what else runs; pages given back right
// after their write-back are taken again by the next pieces. At most kAhead pieces are dirty or
// cached at a time. `dup_fd` is a descriptor of the file of the writer's own, through which the
// page keeper drops the pieces, also after the file is closed; without it (or without the
// keeper's thread) this thread does that itself and drops the last pieces before returning.
int write_recycled(int fd, const std::shared_ptr<const int>& dup_fd, const void* data,
                   std::size_t n, std::uint64_t at) {
  const auto* from = static_cast<const unsigned char*>(data);
  PageKeeper& keeper = page_keeper();
  bool kept = false;
  if (dup_fd) {
    std::lock_guard<std::mutex> lock(keeper.mutex);
    if (!keeper.started) {
      try {
        std::thread([&keeper] { keeper.run(); }).detach();
        keeper.started = true;
        keeper.owner = getpid();
      } catch (const std::system_error&) {
      }
    }
    kept = keeper.started && keeper.owner == getpid();
  }
  if (kept) {
    for (std::size_t begin = 0; begin < n; begin += kPiece) {
      const std::size_t piece = std::min(kPiece, n - begin);
      if (const int failure = write_all(fd, from + begin, piece, at + begin); failure != 0) {
        return failure;
      }
      std::unique_lock<std::mutex> lock(keeper.mutex);
      try {
        keeper.stored.push_back(StoredPiece{dup_fd, at + begin, piece});
        ++keeper.undropped;
        keeper.changed.notify_all();
      } catch (const std::bad_alloc&) {
        // Not kept: its pages stay in the page cache.
      }
      keeper.changed.wait(lock, [&keeper] { return keeper.undropped <= kAhead; });
    }
    return 0;
  }
  std::deque<StoredPiece> behind;
  const auto own = std::make_shared<const int>(fd);
  int failure = 0;
  for (std::size_t begin = 0; begin < n && failure == 0; begin += kPiece) {
    const std::size_t piece = std::min(kPiece, n - begin);
    failure = write_all(fd, from + begin, piece, at + begin);
    if (failure != 0) break;
    start_write_back(fd, at + begin, piece);
    behind.push_back(StoredPiece{own, at + begin, piece});
    if (behind.size() > kWindow) {
      drop_piece(behind.front());
      behind.pop_front();
    }
  }
  // The last pieces too: the next array then starts on pages given back, not on fresh ones.
  for (const StoredPiece& p : behind) drop_piece(p);
  return failure;
}

// One background thread stores one array at a time while the caller goes on; the thread is
// made on first use and lives as long as the process (it is never joined, so that no exit
// path waits for a thread that no longer exists).
struct DeferredWriter {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  pid_t owner = 0;       // the process whose thread runs the jobs
  bool queued = false;   // a job waits or runs
  bool pending = false;  // a job was handed over and not yet collected by finish()
  int fd = -1;
  std::uint64_t pos = 0;
  const unsigned char* bytes = nullptr;
  std::size_t len = 0;
  std::size_t pad = 0;  // spaces written behind the array, up to the end of the section
  DataFile* file = nullptr;
  dev_t device = 0;  // the file written, whichever stream reads it
  ino_t inode = 0;
  int error = 0;
  const void* offer = nullptr;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return queued; });
      const int out = fd;
      const unsigned char* from = bytes;
      const std::size_t n = len;
      const std::uint64_t at = pos;
      const std::string spaces(pad, ' ');
      lock.unlock();
      // A descriptor of its own, so that the pieces can be dropped after the file is closed.
      std::shared_ptr<const int> own;
      const int copy = fcntl(out, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        try {
          own = std::shared_ptr<const int>(new int(copy), [](const int* p) {
            close(*p);
            delete p;
          });
        } catch (const std::bad_alloc&) {
          close(copy);
        }
      }
      // The array, then its padding: the end of the file moves only over bytes that are
      // written, so that a process killed in between leaves a section that reads as cut.
      int failure = 0;
      try {
        failure = write_recycled(out, own, from, n, at);
      } catch (const std::bad_alloc&) {
        // No room to note a piece: written without dropping its pages.
        failure = write_all(out, from, n, at);
      }
      if (failure == 0) failure = write_all(out, spaces.data(), spaces.size(), at + n);
      lock.lock();
      error = failure;
      queued = false;
      changed.notify_all();
    }
  }
};

DeferredWriter& deferred() {
  static DeferredWriter* const writer = new DeferredWriter;  // never destroyed: see above
  return *writer;
}

// Waits for the running job and moves its failure to its file. Called with the lock held.
void collect(DeferredWriter& d, std::unique_lock<std::mutex>& lock) {
  // A child made by fork has no writer thread: a job of the parent is the parent's, and the
  // child writes its own arrays itself.
  const bool forked = d.started && d.owner != getpid();
  if (forked) {
    d.queued = false;
  } else {
    d.changed.wait(lock, [&d] { return !d.queued; });
  }
  if (!d.pending) return;
  if (!forked && d.error != 0 && d.file != nullptr && d.file->DeferredError == 0) {
    d.file->DeferredError = d.error;
  }
  d.pending = false;
  d.bytes = nullptr;
  d.file = nullptr;
  d.error = 0;
}

// Hands `len` bytes at `bytes` for position `pos` of `file`, followed by `pad` spaces, to the
// background thread when they were offered and their room in the file can be reserved; false
// when the caller must write them itself.
bool start_deferred_write(DataFile& file, FILE* channel, std::uint64_t pos,
                          const unsigned char* bytes, std::size_t len, std::size_t pad) {
  constexpr std::size_t kMinDeferred = std::size_t{1} << 20;
  DeferredWriter& d = deferred();
  std::unique_lock<std::mutex> lock(d.mutex);
  if (d.offer == nullptr || d.offer != bytes || len < kMinDeferred ||
      (d.started && d.owner != getpid())) {
    return false;
  }
  d.offer = nullptr;
  const int fd = fileno(channel);
  struct stat st {};
  // pwrite ignores its position on a descriptor opened for appending.
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (fd < 0 || flags < 0 || (flags & O_APPEND) != 0 || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return false;
  }
  collect(d, lock);
  // Reserved blocks make a lack of space appear here, where the write still fails as it
  // always did, and not later in the background. The room is reserved without moving the end
  // of the file: until the array has reached the file, the block reads as cut (as after a
  // crash), never as a whole block with the zeros of reserved room in it.
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos), static_cast<off_t>(len + pad)) !=
      0) {
    return false;
  }
  // Bytes still buffered in the stream go to the file before the background write starts.
  if (std::fflush(channel) != 0) return false;
  if (!d.started) {
    try {
      std::thread([&d] { d.run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    d.started = true;
    d.owner = getpid();
    std::atexit([] { qmr_wait_deferred_writes(); });
  }
  d.fd = fd;
  d.pos = pos;
  d.bytes = bytes;
  d.len = len;
  d.pad = pad;
  d.file = &file;
  d.device = st.st_dev;
  d.inode = st.st_ino;
  d.error = 0;
  d.queued = true;
  d.pending = true;
  d.changed.notify_all();
  return true;
}

}  // namespace

std::string block_key_name(const std::string& chain_key) {
  std::string upper_key;
  for (char c : chain_key) {
    upper_key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const std::size_t at = upper_key.find(".PSD");
  if (at != std::string::npos && at + 4 == chain_key.size()) return chain_key.substr(0, at);
  return chain_key;
}

int pad_spaces(FILE* channel, int padwidth, QmrULong padlen) {
  std::string chunk;
  chunk.reserve(4096);
  auto flush_chunk = [&]() {
    const bool ok =
        chunk.empty() || std::fwrite(chunk.data(), 1, chunk.size(), channel) == chunk.size();
    chunk.clear();
    return ok;
  };
  QmrULong n = 0;
  int column = 0;
  if (padwidth >= 0) {
    while (padlen >= 2 && n < padlen - 2) {
      if (column < padwidth) {
        chunk += ' ';
        ++n;
        ++column;
      } else {
        chunk += "\r\n";
        n += 2;
        column = 0;
      }
      if (chunk.size() >= 4000 && !flush_chunk()) return -1;
    }
  }
  while (n < padlen) {
    chunk += ' ';
    ++n;
    if (chunk.size() >= 4096 && !flush_chunk()) return -1;
  }
  return flush_chunk() ? 0 : -1;
}

std::uint64_t netto_header_length(const DataBlock& block) {
  std::uint64_t n = std::strlen(header_begin) + std::strlen(header_end);
  for (const auto& symbol : block.SymbolList) {
    n += symbol->Key.size() + symbol->Value.size() + std::strlen(symbol_separator) +
         std::strlen(symbol_terminator);
  }
  return n;
}

int update_symbol(DataBlock& block, std::string_view key, std::string_view value,
                  Symbol** psymbol) {
  Symbol* symbol = search_symbol(block, key);
  *psymbol = symbol;
  if (symbol == nullptr) return -1;
  // The stored length stays: the new text is cut or padded with spaces to it.
  std::string text(value.substr(0, symbol->Value.size()));
  text.resize(symbol->Value.size(), ' ');
  block.SymbolList.set_value(*symbol, text);
  return 0;
}

int rewrite_symbol(const Symbol& symbol, FILE* channel) {
  if (fseeko(channel, static_cast<off_t>(symbol.ValPos), SEEK_SET) != 0) {
    std::perror("rewrite_symbol->fseek");
    return -1;
  }
  // The value up to a NUL, as a C string of it would be written.
  std::string_view value = symbol.Value;
  value = value.substr(0, value.find('\0'));
  if (std::fwrite(value.data(), 1, value.size(), channel) != value.size() ||
      std::fflush(channel) != 0) {
    std::perror("rewrite_symbol->fputs");
    return -1;
  }
  return 0;
}

int sync_data_block(DataBlock& block) {
  DataFile& file = *block.Chain->File;
  const Settings& set = settings();
  const bool general = &block == file.GeneralBlock;

  std::uint64_t binary_len =
      ceilmod(block.RawLen != 0 ? block.RawLen : block.DataLen, file.BlockBoundary);
  if (block.Flags.DiskBlockFixed) {
    // The binary section of a block on disk cannot grow.
    if (binary_len > block.BinaryLen) return -1;
    binary_len = block.BinaryLen;
  }
  if (binary_len > UINT32_MAX) return -1;
  block.BinaryLen = static_cast<QmrULong>(binary_len);

  if (general) {
    if (set.write_headersize) insert_symbol_root(block, KHeaderSize, Undetermined);
    if (const std::string* boundary = search_string(block, KBlockBoundary)) {
      QmrULong value = 0;
      file.BlockBoundary = parse_ulong32(*boundary, &value) && value != 0 ? value : 1;
    } else {
      insert_symbol_root(block, KBlockBoundary, decimal(file.BlockBoundary));
    }
    insert_symbol_root(block, KDataBlocks, Undetermined);
    insert_symbol_root(block, KDataFormatVersion, qmr_dataformat_version());
  } else {
    if (set.write_headersize) insert_symbol_root(block, KHeaderSize, Undetermined);
    insert_symbol_root(block, KBinarySize, decimal(block.BinaryLen));
    std::size_t unused = 0;
    insert_symbol_root(block, KDataBlockID, str2val(block_id(block), &unused));
    insert_string(block, block_key_name(block.Chain->ChainKey), block.BlockKey);
  }

  if (!block.Flags.DiskBlockFixed) block.SequenceNumber = file.NextSequenceNumber;
  char header_id[48];
  std::snprintf(header_id, sizeof header_id, "EH:%06lu:%06lu:%06lu",
                static_cast<unsigned long>(block.SequenceNumber), 0UL, 0UL);
  insert_string(block, KHeaderID, header_id);
  insert_string(block, KSize, decimal(block.BinaryLen));

  const std::uint64_t net = netto_header_length(block);
  std::uint64_t text_len =
      ceilmod(std::max<std::uint64_t>(set.minimum_headersize_out, net), file.BlockBoundary);
  if (block.Flags.DiskBlockFixed) {
    // Nor can its header.
    if (text_len > block.TextLen) return -1;
    text_len = block.TextLen;
  }
  if (text_len > UINT32_MAX) return -1;
  block.TextLen = static_cast<QmrULong>(text_len);

  std::uint64_t returned = 0;
  if (set.write_headersize) {
    const std::string size = decimal(block.TextLen);
    block.SymbolList.set_value(*search_symbol(block, KHeaderSize), size);
    returned = std::strlen(Undetermined) - size.size();
  }
  block.PadLen = static_cast<QmrULong>(block.TextLen - net + returned);
  return 0;
}

int finish_deferred_write(DataFile* file, const char* what) {
  DeferredWriter& d = deferred();
  {
    std::unique_lock<std::mutex> lock(d.mutex);
    collect(d, lock);
  }
  if (file == nullptr || file->DeferredError == 0) return 0;
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(file->DeferredError));
  file->DeferredError = 0;
  return -1;
}

void wait_deferred_write_to(FILE* channel) {
  DeferredWriter& d = deferred();
  struct stat st {};
  const int fd = channel != nullptr ? fileno(channel) : -1;
  std::unique_lock<std::mutex> lock(d.mutex);
  if (!d.pending) return;
  // A file that cannot be told apart is waited for.
  if (fd < 0 || fstat(fd, &st) != 0 || (st.st_dev == d.device && st.st_ino == d.inode)) {
    collect(d, lock);
  }
}

int flush_data_block(DataBlock& block) {
  if (block.Flags.InternalHeader || (!block.Flags.HeaderChanged && !block.Flags.DataChanged)) {
    return 0;
  }
  DataFile& file = *block.Chain->File;
  FILE* channel = file.Channel.get();
  if (channel == nullptr) {
    errno = EBADF;
    std::perror("flush_data_block->fseek");
    return -1;
  }
  // Blocks are stored one after the other: an array still being written in the background
  // ends first, and its failure is this write's.
  if (finish_deferred_write(&file, "flush_data_block->fwrite") != 0) return -1;

  std::uint64_t pos = block.TextPos;
  if (!block.Flags.DiskBlockFixed) {
    const DataBlock* last = file.LastBlockInFile;
    pos = last != nullptr ? std::uint64_t{last->TextPos} + last->TextLen + last->BinaryLen : 0;
  }
  if (pos + block.TextLen + block.BinaryLen > UINT32_MAX) {
    errno = EFBIG;
    std::perror("flush_data_block->get_block_pos");
    return -1;
  }
  block.TextPos = static_cast<QmrULong>(pos);
  if (fseeko(channel, static_cast<off_t>(pos), SEEK_SET) != 0) {
    std::perror("flush_data_block->fseek");
    return -1;
  }

  if (!write_text(channel, header_begin, "flush_data_block->header_begin")) return -1;
  pos += std::strlen(header_begin);
  for (Symbol* symbol : keyorder_ordersymbols(block)) {
    symbol->KeyPos = static_cast<QmrULong>(pos);
    if (!write_text(channel, symbol->Key, "flush_data_block->Key") ||
        !write_text(channel, symbol_separator, "flush_data_block->symbol_separator")) {
      return -1;
    }
    pos += symbol->Key.size() + std::strlen(symbol_separator);
    symbol->ValPos = static_cast<QmrULong>(pos);
    if (!write_text(channel, symbol->Value, "flush_data_block->Value") ||
        !write_text(channel, symbol_terminator, "flush_data_block->symbol_terminator")) {
      return -1;
    }
    pos += symbol->Value.size() + std::strlen(symbol_terminator);
  }
  if (pad_spaces(channel, PAD_WIDTH, block.PadLen) != 0) {
    std::perror("flush_data_block->pad_spaces");
    return -1;
  }
  if (!write_text(channel, header_end, "flush_data_block->header_end")) return -1;
  assert(pos + block.PadLen + std::strlen(header_end) ==
         std::uint64_t{block.TextPos} + block.TextLen);
  block.Flags.HeaderChanged = false;

  if (block.Flags.DataChanged && !block.Flags.InternalData) {
    block.BinaryPos = block.TextPos + block.TextLen;
    block.BinaryFileName.clear();
    block.BinaryFilePos = block.BinaryPos;
    block.BinaryFileLen = block.BinaryLen;
    const unsigned char* bytes = block.RawLen != 0 ? block.Raw.data() : block.Data;
    const std::size_t len = block.RawLen != 0 ? block.RawLen : block.DataLen;
    const std::size_t pad = block.BinaryLen - len;
    if (start_deferred_write(file, channel, block.BinaryPos, bytes, len, pad)) {
      // The background thread stores the array and its padding. Nothing is written behind
      // them before they are whole: every later write into the file waits for them first.
      if (fseeko(channel, static_cast<off_t>(std::uint64_t{block.BinaryPos} + block.BinaryLen),
                 SEEK_SET) != 0) {
        std::perror("flush_data_block->fseek");
        return -1;
      }
    } else {
      if (!write_bytes(channel, bytes, len, "flush_data_block->fwrite")) return -1;
      if (pad_spaces(channel, -1, static_cast<QmrULong>(pad)) != 0) {
        std::perror("flush_data_block->pad_spaces");
        return -1;
      }
    }
    block.Flags.DataChanged = false;
  }
  // Flushed in every case, so that a failing write is reported here and not lost at closing.
  if (std::fflush(channel) != 0) {
    std::perror("flush_data_block->fflush");
    return -1;
  }

  if (block.SequenceNumber == file.NextSequenceNumber) {
    file.LastBlockInFile = &block;
    ++file.NextSequenceNumber;
  }
  block.Flags.DiskBlockUsed = true;
  block.Flags.DiskBlockFixed = true;
  return 0;
}

int update_general(DataBlock& block) {
  DataFile& file = *block.Chain->File;
  DataBlock* general = file.GeneralBlock;
  const long count = static_cast<long>(file.NextSequenceNumber) - 2;
  char text[24];
  std::snprintf(text, sizeof text, "%ld", count);
  Symbol* symbol = nullptr;
  // A general block without the key has no count to keep.
  if (update_symbol(*general, KDataBlocks, text, &symbol) != 0) return 0;
  if (!general->Flags.InternalHeader && symbol->ValPos > 0) {
    if (rewrite_symbol(*symbol, file.Channel.get()) != 0) return -1;
  }
  if (!file.Flags.TemporaryFile && file.Channel && fseeko(file.Channel.get(), 0, SEEK_END) != 0) {
    std::perror("update_general->fseek");
    return -1;
  }
  return 0;
}

int put_data_block(DataBlock& block) {
  if (block.Flags.BadBlock || (!block.Flags.HeaderChanged && !block.Flags.DataChanged)) return 0;
  DataFile& file = *block.Chain->File;
  if (&block == file.GeneralBlock && file.Flags.NoGeneralHeader) return 0;
  if (sync_data_block(block) != 0 || flush_data_block(block) != 0 ||
      (!file.Flags.NoGeneralHeader && update_general(block) != 0)) {
    block.Flags.BadBlock = true;
    return -1;
  }
  return 0;
}

int put_compressed_block(DataBlock& block, int* pErrorValue) {
  int result = 0;
  const bool changed = block.Flags.HeaderChanged || block.Flags.DataChanged;
  if (changed && !block.Flags.InternalData &&
      (block.DataCompression == GzipCompression || block.DataCompression == ZCompression)) {
    const char* const prefix = "ERROR: put_compressed_block";
    try {
      block.Raw.resize(block.DataLen);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s malloc\n", prefix);
      result = -1;
    }
    int errval = 0;
    // The compressed data must fit into the room of the uncompressed data.
    if (result == 0 && cmpr_deflate(block.Raw.data(), block.DataLen, block.Data, block.DataLen,
                                    block.DataCompression, &block.RawLen, &errval) != 0) {
      std::fprintf(stderr, "%s cmpr_deflate (errval=%d)\n", prefix, errval);
      result = -1;
    }
    if (result != 0) {
      // The data are released with the block: a later write would store the header alone.
      block.Flags.BadBlock = true;
      if (pErrorValue != nullptr) *pErrorValue = RoutineFailed;
    }
  }
  if (result == 0 && put_data_block(block) != 0) {
    if (pErrorValue != nullptr) *pErrorValue = WriteDataError;
    result = -1;
  }
  block.Raw.clear();
  block.Raw.shrink_to_fit();
  block.RawLen = 0;
  return result;
}

int disk_write_block(DataBlock* block, int* pErrorValue) {
  if (pErrorValue != nullptr) *pErrorValue = RoutineSucceeded;
  if (block == nullptr) return 0;
  const int result = put_compressed_block(*block, pErrorValue);
  const bool general = block == block->Chain->File->GeneralBlock;
  if (!block->Flags.InternalHeader && !general) {
    free_symbol_list(*block);
    block->Flags.HeaderExternal = true;
  }
  if (!block->Flags.InternalData && !general) {
    block->DataBuffer.clear();
    block->DataBuffer.shrink_to_fit();
    block->Data = nullptr;
    block->DataBufferLen = 0;
    block->DataLen = 0;
    block->DataType = 0;
    block->DataValueOffset = 0;
    block->DataByteOrder = 0;
    block->DataRasterConfiguration = 0;
    block->DataCompression = 0;
    block->DataDim.clear();
    block->Flags.DataExternal = true;
    block->Flags.ExternalDataAlloc = false;
    block->Flags.ExternalDimAlloc = false;
  }
  return result;
}

}  // namespace qmrpack::detail

void qmr_defer_array_write(const void* array) {
  qmrpack::detail::DeferredWriter& d = qmrpack::detail::deferred();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.offer = array;
}

int qmr_deferred_write_uses(const void* array) {
  qmrpack::detail::DeferredWriter& d = qmrpack::detail::deferred();
  std::lock_guard<std::mutex> lock(d.mutex);
  return array != nullptr && d.queued && d.bytes == array ? 1 : 0;
}

void qmr_wait_deferred_writes() { (void)qmrpack::detail::finish_deferred_write(nullptr, ""); }
