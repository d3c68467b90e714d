#pragma once
// Internals of the qmr file library shared by its .cpp files and its tests: the records of the
// file table (files, chains, blocks, symbols), the settings, the key comparison and value
// encoding, the header scanner, the block writer and the key order of written headers.
//
// Conventions of the internal routines: those returning int give 0 on success and -1 on
// failure unless said otherwise; texts are std::string; memory exhaustion surfaces as
// std::bad_alloc, which the public functions turn into CouldNotMallocMemory.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qmrpack/qmrfile/qmrio.h"

namespace qmrpack::detail {

/// Block boundary of written files.
inline constexpr QmrULong BLOCK_BOUNDARY = 512;
/// Width of the padding lines in headers (without their CR LF).
inline constexpr int PAD_WIDTH = 78;
/// Longest encoded piece of a string stored under one key (then quotes may add 2).
inline constexpr std::size_t QmrMaxPieceLen = 1021;
/// Value of "QMR_DataBlocks" and "QMR_HeaderSize" before they are known; its 12 characters
/// are the room that the final numbers are written into.
inline constexpr const char* Undetermined = "Undetermined";
/// Separator of continuation keys ("Title~1").
inline constexpr char Continuation = '~';

inline constexpr const char* header_begin = "{\r\n";
inline constexpr const char* header_end = "\r\n}\n";
inline constexpr const char* symbol_separator = " = ";
inline constexpr const char* symbol_terminator = " ;\r\n";

// Format keys.
inline constexpr const char* KDataFormatVersion = "QMR_DataFormatVersion";
inline constexpr const char* KDataBlocks = "QMR_DataBlocks";
inline constexpr const char* KBlockBoundary = "QMR_BlockBoundary";
inline constexpr const char* KDataKeyPrefix = "QMR_DataKey-";
inline constexpr const char* KDataBlockID = "QMR_DataBlockID";
inline constexpr const char* KBinarySize = "QMR_BinarySize";
inline constexpr const char* KHeaderSize = "QMR_HeaderSize";
inline constexpr const char* KBinaryFileName = "QMR_BinaryFileName";
inline constexpr const char* KBinaryFilePosition = "QMR_BinaryFilePosition";
inline constexpr const char* KBinaryFileSize = "QMR_BinaryFileSize";
inline constexpr const char* KHeaderID = "HeaderID";
inline constexpr const char* KSize = "Size";

/// Settings of the writer (set through the header-value interface).
struct Settings {
  QmrULong minimum_headersize_out = 8192;
  int write_headersize = 1;
  int write_general_block = 0;
  int max_line_width = 0;
  // Output of arrays (qmr_write_data, qmr_write_data_raw): stored type (0: the caller's),
  // offset subtracted before storing, compression (0: none).
  int data_type_out = 0;
  QmrLong data_value_offset_out = 0;
  int data_compression_out = 0;
  /// Byte order of BSL frames (0: from the file).
  int bsl_input_byteorder = 0;
  /// Whether a format version without a number ends the process (else the opening fails).
  int exit_on_fatal_error = 1;
};

/// The settings in force.
Settings& settings();

struct DataBlock;
struct DataChain;
struct DataFile;

class SymbolTable;

/// Longest order form of a key (order_form).
inline constexpr std::size_t kMaxOrderForm = 1 + QmrMaxKeyLen + 1 + 4;

/// The key or the stored value of a symbol: a view of text that the symbol table of its block
/// holds, read like a std::string_view. The table replaces the text through its set_value. A
/// view taken from it stays valid while no value of the table is replaced and no symbol is
/// removed: either may have the table move its texts to reclaim the room of replaced ones.
class SymbolText {
 public:
  SymbolText() = default;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const char* data() const;
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const SymbolText& a, std::string_view b) { return a.view() == b; }

 private:
  friend class SymbolTable;
  // The length, one byte when below 255 (else 255 and four bytes), then the text.
  const unsigned char* text_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const SymbolText& text);

/// One header symbol. Value holds the stored (encoded) form; String the decoded string of a
/// base symbol with its continuation keys, made when the string is stored or read (most
/// symbols of a header read from a file never need it).
struct Symbol {
  SymbolText Key;
  SymbolText Value;
  QmrULong KeyPos = 0;  // file positions of key and value; 0 when unknown
  QmrULong ValPos = 0;
  std::unique_ptr<std::string> String;

 private:
  friend class SymbolTable;
  // Neighbours in the list order (record numbers of the table; npos at the ends).
  std::uint32_t prev_ = 0;
  std::uint32_t next_ = 0;
};

/// The symbols of a block in their list order, with an index by key, so that finding and
/// inserting a key costs log n whatever the size of the header. The list is kept in key order
/// (compare mode 1), except for keys put at its head (the format keys when a block is
/// written): while such keys are out of order, inserting among them walks the list as a
/// sorted list from its head would.
///
/// The table is laid out for large headers: the symbols are records of a few chunks, linked
/// in list order by their numbers; their texts are length-prefixed runs in a few text chunks;
/// the index is a sorted sequence of record numbers cut into short runs. A symbol with short
/// texts thus takes some 60 bytes besides its texts.
class SymbolTable {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Symbol*;
    using difference_type = std::ptrdiff_t;
    using pointer = Symbol* const*;
    using reference = Symbol*;

    iterator() = default;
    Symbol* operator*() const { return table_->record(at_); }
    iterator& operator++() {
      at_ = table_->next_of(at_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    friend class SymbolTable;
    iterator(const SymbolTable* table, std::uint32_t at) : table_(table), at_(at) {}
    const SymbolTable* table_ = nullptr;
    std::uint32_t at_ = npos;
  };
  using const_iterator = iterator;

  SymbolTable() = default;
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;
  ~SymbolTable();

  iterator begin() const { return {this, head_}; }
  iterator end() const { return {this, npos}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// The symbol whose key equals `key` in compare mode 1, or end().
  iterator find(std::string_view key) const;
  /// The symbol whose key equals `key` in compare mode 1, or a new symbol of key `key` (with
  /// no value) inserted in front of the first symbol, from the head, whose key is greater;
  /// the second member is true for a new one.
  std::pair<iterator, bool> find_or_insert(std::string_view key);
  /// Puts a new symbol of key `key` (which is not in the list) and value `value` at the head.
  iterator push_front(std::string_view key, std::string_view value);
  /// Gives `symbol` (of this table) the value `value`.
  void set_value(Symbol& symbol, std::string_view value);
  iterator erase(iterator at);
  void clear();

 private:
  static constexpr std::uint32_t npos = UINT32_MAX;
  // Record chunks grow from 16 records to kLargestChunk, then stay at that size.
  static constexpr unsigned kFirstChunkBits = 4;
  static constexpr unsigned kGrowingChunks = 9;
  static constexpr std::uint32_t kLargestChunk = std::uint32_t{1}
                                                 << (kFirstChunkBits + kGrowingChunks - 1);
  static constexpr std::uint32_t kGrowingRecords = ((std::uint32_t{1} << kGrowingChunks) - 1)
                                                   << kFirstChunkBits;
  struct FreeBytes {
    void operator()(unsigned char* bytes) const { ::operator delete(bytes); }
  };
  using Bytes = std::unique_ptr<unsigned char, FreeBytes>;

  Symbol* record(std::uint32_t n) const;
  std::uint32_t next_of(std::uint32_t n) const;
  std::uint32_t new_record();
  void link_before(std::uint32_t n, std::uint32_t next);
  void unlink(std::uint32_t n);
  // Texts.
  const unsigned char* store_text(std::string_view text);
  void release_text(SymbolText& text);
  void reclaim_text_room();
  // Index: the position of the first record whose key does not order before the key of
  // order form `form`.
  struct Place {
    std::size_t run = 0;
    std::size_t at = 0;
  };
  Place lower_bound(std::string_view form) const;
  std::uint32_t at_place(Place place) const;
  void index_insert(Place place, std::uint32_t n);
  void index_erase(std::uint32_t n);

  std::vector<Bytes> record_chunks_;
  std::uint32_t records_ = 0;  // records made, live or free
  std::uint32_t free_ = npos;  // free records, linked by next_
  std::uint32_t head_ = npos;
  std::uint32_t tail_ = npos;
  std::size_t size_ = 0;
  std::vector<Bytes> text_chunks_;
  std::size_t text_used_ = 0;  // of the last text chunk
  std::size_t text_room_ = 0;  // size of the last text chunk
  std::size_t text_live_ = 0;  // bytes of the texts in use
  std::size_t text_dead_ = 0;  // bytes of replaced texts
  // The index: runs of record numbers, each sorted by the order form of their keys, the runs
  // in that order too. Each run keeps the form of its last key, so that the run of a key is
  // found without looking at the records.
  struct Run {
    std::vector<std::uint32_t> ids;
    std::uint8_t last_len = 0;
    char last[kMaxOrderForm];
    std::string_view last_form() const { return {last, last_len}; }
  };
  void refresh(Run& run) const;
  std::vector<Run> runs_;
  // Whether the "QMR_" keys, and the other keys, still stand in key order.
  bool format_keys_sorted_ = true;
  bool other_keys_sorted_ = true;
};

/// A text that orders as `key` does in compare mode 1 (bytewise comparison of two forms has
/// the sign of compare_keys) and is equal for keys that compare equal.
std::string order_form(std::string_view key);
/// The sign of the bytewise comparison of order_form(key) with `form`.
int compare_to_form(std::string_view key, std::string_view form);
/// order_form into `out` (room for kMaxOrderForm); its length.
std::size_t order_form_into(std::string_view key, char* out);

struct BlockFlags {
  bool InternalHeader = false;
  bool InternalData = false;
  bool DiskBlockUsed = false;
  bool DiskBlockFixed = false;
  bool HeaderExternal = false;
  bool HeaderChanged = false;
  bool DataExternal = true;
  bool DataChanged = false;
  bool ExternalDimAlloc = false;
  bool ExternalDataAlloc = false;
  bool BadBlock = false;
};

struct DataBlock {
  std::string BlockKey;
  // The frame of the file's Source that the block shows (1 ...); 0 for blocks of a file.
  QmrLong SourceFrame = 0;
  QmrULong TextPos = 0;
  QmrULong BinaryPos = 0;
  QmrULong TextLen = 0;
  QmrULong BinaryLen = 0;
  QmrULong PadLen = 0;
  std::string BinaryFileName;
  QmrULong BinaryFilePos = 0;
  QmrULong BinaryFileLen = 0;
  // "key = value" of an external file position or size that is no byte count; reading the
  // array fails with it.
  std::string BinaryFileFault;
  // Data points into DataBuffer, or into a caller's array when ExternalDataAlloc is set.
  std::vector<unsigned char> DataBuffer;
  const unsigned char* Data = nullptr;
  std::size_t DataBufferLen = 0;
  std::size_t DataLen = 0;
  QmrLong DataByteOrder = 0;
  QmrLong DataRasterConfiguration = 0;
  QmrLong DataCompression = 0;
  QmrLong DataType = 0;
  QmrLong DataValueOffset = 0;
  std::vector<QmrLong> DataDim;    // N, the N extents, 0; empty when there are none
  std::vector<unsigned char> Raw;  // compressed copy of Data while the block is written
  std::size_t RawLen = 0;
  BlockFlags Flags;
  QmrULong SequenceNumber = 0;
  SymbolTable SymbolList;
  DataChain* Chain = nullptr;
};

struct DataChain {
  std::string ChainKey;
  std::vector<std::unique_ptr<DataBlock>> BlockList;  // sorted numerically (compare mode 2)
  DataFile* File = nullptr;
};

struct FileFlags {
  bool ExistingFile = false;
  bool ReadOnlyFile = false;
  bool TemporaryFile = false;
  bool CompressBeforeClosing = false;
  bool NoGeneralHeader = false;
};

struct FormatVersion {
  std::uint16_t Major = 0;
  std::uint16_t Minor = 0;
};

struct FileCloser {
  void operator()(FILE* file) const;
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

/// A file descriptor owned by one record, closed with it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The blocks of a stream that views a file of another format (the frames of an HDF5 image
/// stack) read only: their headers and arrays are made on demand, when a block is opened for
/// reading and when its array is loaded. The blocks are marked HeaderExternal and DataExternal
/// and carry their SourceFrame.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  /// Fills the empty symbol list of `block` (IO); 0, or -1 after one line on standard error.
  virtual int read_header(DataBlock& block) = 0;
  /// Stores the array of `block` (I) in the form its header describes (machine byte order,
  /// raster configuration 1, uncompressed) into `target` (O) of exactly `len` bytes; 0, or -1
  /// after one line on standard error.
  virtual int read_array(const DataBlock& block, unsigned char* target, std::size_t len) = 0;
  /// Whether read_array_as makes the arrays of this view as machine type `mtype` (I).
  virtual bool reads_as(int /*mtype*/) const { return false; }
  /// read_array with the values stored as machine type `mtype` (I, one that reads_as accepts),
  /// each the value that qmr_machine2machine makes of the stored one, into `target` (O) of
  /// exactly `len` bytes: the view converts while it makes the values instead of a pass over
  /// the whole array after them. 0, or -1 after one line on standard error.
  virtual int read_array_as(const DataBlock& /*block*/, int /*mtype*/, unsigned char* /*target*/,
                            std::size_t /*len*/) {
    return -1;
  }
  /// Appends to `names` (IO) the paths of the files that the view reads its blocks from: the
  /// viewed file and every file that it leads to (linked data files). Blocks that carry an
  /// external binary file name need not be named: the file library adds those itself.
  virtual void files_read(std::vector<std::string>& names) const = 0;
};

/// Largest file that a compressed qmr file may inflate to: positions are 32-bit, so a qmr
/// file ends at 4 GiB.
inline constexpr std::uint64_t kMaxInflatedFile = std::uint64_t{1} << 32;

/// Lowers the limit of inflated files (for tests; qmrio_reset_state restores it).
void set_inflate_limit_for_tests(std::uint64_t limit);

struct DataFile {
  bool Used = false;
  std::string Name;
  // The stream buffer must outlive the stream: Buffer is declared before Channel so that it
  // is destroyed after it.
  std::unique_ptr<char[]> Buffer;
  FilePtr Channel;
  // The named file of a compressed file being written: opened (and locked) when the stream is
  // opened, filled when it is closed.
  OwnedFd Target;
  FormatVersion Version;
  QmrULong BlockBoundary = BLOCK_BOUNDARY;
  FileFlags Flags;
  DataBlock* GeneralBlock = nullptr;
  DataBlock* ActiveBlock = nullptr;
  QmrULong NextSequenceNumber = 1;
  DataBlock* LastBlockInFile = nullptr;
  std::vector<std::unique_ptr<DataChain>> ChainList;  // sorted (compare mode 1)
  // errno of a failed background write of one of its arrays, reported with the file's next
  // write or its closing.
  int DeferredError = 0;
  // What the blocks of a read-only view of another format come from; null for qmr files.
  std::unique_ptr<BlockSource> Source;
};

/// The file table; entry i is stream i.
DataFile* file_entry(int stream);

/// Takes the first free stream for a read-only view of another format (BSL, HDF5), named
/// `fname` (I), without a general header on disk and with its general block created. Returns
/// the stream, or -1 with NoMoreStreamsAvailable or ErrorCreatingGeneralBlock.
int reserve_stream(const char* fname, int* pErrorValue);

/// Releases stream `stream` without writing anything.
void release_stream(int stream);

/// Closes all files without writing anything and restores the default settings and key order
/// (for test fixtures).
void qmrio_reset_state();

// ---- keys and values -------------------------------------------------------------------

/// Orders two keys: <0, 0 or >0. Mode 0 bytes, 1 without regard to case, 2 numerically.
/// "QMR_" keys come first, continuation keys right after their base key; only printable
/// graphic characters of the first 64 count. Another mode ends the process.
int compare_keys(std::string_view key1, std::string_view key2, int sortmode);

/// 1 when `key` begins with "QMR_" (case ignored when `anycase`), else 0.
bool has_qmr_prefix(std::string_view key, bool anycase);

/// The key of continuation depth `depth` of `base` into `out`; false when it cannot be
/// formed (a base key holding '~' has no continuation keys; nor has one whose continuation
/// key would be longer than 64 characters).
bool continuation_key(std::string& out, std::string_view base, unsigned depth);

/// Encodes the leading part of `s` that fits into 1021 characters (escapes count 2, line ends
/// 4) and quotes it when needed. `consumed` (O) receives the number of characters taken.
std::string str2val(std::string_view s, std::size_t* consumed);

/// str2val with at most `limit` encoded characters (escapes 2, line ends 4) before quoting.
std::string str2val_upto(std::string_view s, std::size_t limit, std::size_t* consumed);

/// Breaks the stored value `val` of a key of length `keylen` into lines of `width`.
std::string breakval(const std::string& val, std::size_t keylen, int width);

/// Decodes a stored value.
std::string val2str(std::string_view val);

/// Parses a version text ("%lu.%lu" from its first digit); a text without a number ends the
/// process with -1.
FormatVersion parse_version(const char* text);
/// As parse_version, but a string without any number gives false (message printed, no exit).
bool try_parse_version(const char* text, FormatVersion* version);
/// "major.minor" with the minor in two digits.
std::string version_string(FormatVersion version);
/// <0, 0, >0 as a is older, equal, newer than b.
int compare_versions(FormatVersion a, FormatVersion b);

/// Size in bytes of the stored data type named `name`; 0 for an unknown name.
std::size_t data_type_size(std::string_view name);

/// Reads a decimal unsigned number that fits 32 bits (leading and trailing white space
/// allowed); false otherwise.
bool parse_ulong32(std::string_view text, QmrULong* value);

// ---- the model ---------------------------------------------------------------------------

DataChain* insert_data_chain(DataFile& file, std::string_view key);
DataChain* search_data_chain(DataFile& file, std::string_view key);
DataBlock* insert_data_block(DataChain& chain, std::string_view key);
DataBlock* search_data_block(DataChain& chain, std::string_view key);

/// Stores `value` (stored form) under `key` (cut to 64 characters with a warning); an
/// existing symbol gets the new value and keeps its positions.
Symbol* insert_symbol(DataBlock& block, std::string_view key, std::string_view value);
/// Removes a symbol with `key` and puts a new one at the head of the list.
Symbol* insert_symbol_root(DataBlock& block, std::string_view key, std::string_view value);
Symbol* search_symbol(DataBlock& block, std::string_view key);
/// Removes the symbol with `key`; false when there is none.
bool remove_symbol(DataBlock& block, std::string_view key);
/// Removes the symbol at `at` of the list; the symbol after it.
SymbolTable::iterator delete_symbol(DataBlock& block, SymbolTable::iterator at);
void free_symbol_list(DataBlock& block);

/// Stores `string` under `base_key` and as many continuation keys as it needs, encoded;
/// deletes continuation keys left over from a longer earlier value. Returns the base symbol.
Symbol* insert_string(DataBlock& block, std::string_view base_key, std::string_view string);
/// The decoded string of `key` and its continuation keys, or null when `key` is missing.
const std::string* search_string(DataBlock& block, std::string_view key);
/// Removes `key` and the continuation keys right after it; false when `key` is missing.
bool remove_string(DataBlock& block, std::string_view key);
/// search_string in the block, then (unless the key begins with "QMR_") in the general block.
const std::string* search_general(DataBlock& block, std::string_view key);

/// Chain key of chain number `chain` ("General", "QMR_DataKey-n" of the general block, or
/// the default); false when it cannot be formed.
bool find_chainkey(DataFile& file, QmrLong chain, std::string& out);
/// Block key: "All" for chain 0, else the number.
bool find_blockkey(QmrLong number, QmrLong chain, std::string& out);
/// The key that carries the block key in a block of chain `chain_key` (I): the chain key
/// without a final ".Psd"; only the first ".Psd" counts, so "Image.Psd.2" keeps its name.
std::string block_key_name(const std::string& chain_key);
/// "blockkey.chainkey" of a block.
std::string block_id(const DataBlock& block);

/// Makes `block` the file's active block for reading: 0, 1 (no such block: CouldNotFindHeader)
/// or -1 (error).
int open_read_block(int stream, QmrLong DataNumber, QmrLong DataChain, DataBlock** pblock,
                    int* pErrorValue);
/// Makes the block (inserted when missing) the file's active block for writing: 0 or -1.
int open_write_block(int stream, QmrLong DataNumber, QmrLong DataChain, DataBlock** pblock,
                     int* pErrorValue);
int close_read_block(DataBlock* block, int* pErrorValue);
int close_write_block(DataBlock* block, int* pErrorValue);

/// Makes the block hold a copy of `len` bytes as its (changed) data, for writing.
void set_block_data(DataBlock& block, const void* data, std::size_t len, QmrLong compression);

/// File messages: "QMR FILE ERROR" / "QMR FILE WARNING" with name, position and last block.
void print_file_error(FILE* out, const DataFile& file, std::uint64_t position, const char* error);
void print_file_warning(FILE* out, const DataFile& file, std::uint64_t position, const char* error);

// ---- opening files -------------------------------------------------------------------------

/// Opens `path` (I) with the open(2) `flags` without blocking (a FIFO would block the open or
/// its reads) and keeps it only when it is a regular file, the null device, or (when `flags`
/// open it for writing) the full device.
/// Returns the descriptor in blocking mode, or -1 with `why` (O) the reason in a few words.
int open_regular(const std::string& path, int flags, std::string* why);

/// open_regular of `name` (I) for reading, as a stream; null when it cannot be opened.
FilePtr open_regular_stream(const std::string& name);

/// Makes `channel` (I, an open stream of the viewed file) the channel of the read-only view
/// `file` (IO) of another format, with the stream buffer of qmr files. False when the buffer
/// cannot be set.
bool attach_read_only_channel(DataFile& file, FilePtr channel);

/// Opens `name` (I) from a header for reading, resolved beneath `directory` (I, "" for the
/// current one): absolute names, ".." and symbolic links that lead out of it are refused, and
/// only regular files are kept (opened without blocking). The descriptor or -1 with `why`.
int open_beneath(const std::string& directory, const std::string& name, std::string* why);

/// Makes open_beneath check the resolved path instead of asking the kernel to resolve the name
/// beneath the directory, as on kernels without openat2 (for tests).
void disable_openat2_for_tests(bool disabled);

enum class LockResult { Locked, Busy, Unsupported };

/// Takes the writer's advisory lock on the whole open file `fd`; it belongs to the open file
/// and lasts until its last descriptor is closed. Busy when another open file holds it;
/// Unsupported when the file system keeps no locks.
LockResult lock_for_writing(int fd);

// ---- reading -----------------------------------------------------------------------------

/// The bytes that the header scanner reads: a stdio stream, or a file descriptor read in
/// large windows with pread (used while a file is opened: locating thousands of blocks then
/// costs a system call per window instead of several per block). Positions are counted by the
/// source itself.
class ByteSource {
 public:
  explicit ByteSource(FILE* file);
  ByteSource(int fd, std::size_t window);

  int get() {
    if (file_ != nullptr) {
      const int c = getc_unlocked(file_);
      if (c != EOF) ++pos_;
      return c;
    }
    // Unsigned: a position before the window gives a large difference as well.
    if (pos_ - start_ < length_) return buffer_[pos_++ - start_];
    return refill_get();
  }
  void unget(int c);
  bool seek(std::uint64_t pos);
  std::uint64_t tell() const { return pos_; }
  /// Length of the file.
  std::uint64_t size() const { return size_; }
  /// Whether the bytes come through a stdio stream.
  bool reads_stream() const { return file_ != nullptr; }
  /// The `n` bytes at `pos` (n at most the window) when the source reads windows and the
  /// bytes are in the file, else null.
  const unsigned char* span(std::uint64_t pos, std::size_t n);

 private:
  int refill_get();
  bool refill(std::uint64_t pos);

  FILE* file_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> buffer_;  // bytes of the file from start_ on
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

int check_start(ByteSource& src);
int check_end(ByteSource& src);
int search_end(ByteSource& src, std::uint64_t start, QmrULong block_boundary);
int get_key(std::string& key, ByteSource& src, std::uint64_t* key_pos);
int get_val(std::string& val, ByteSource& src, std::uint64_t* val_pos);
/// Reads the symbols of a header, from the current position of `src` (IO) to the header end
/// (`level` 0: up to the first key without "QMR_"), into `block` (IO), whose symbols are
/// replaced; with `keep`, only the keys that it accepts are kept. 0, or -1 with no symbols
/// kept. A header is held only once it is known to end well whenever its symbols would take
/// more than a fixed budget, so that a broken one fails in bounded memory.
int get_symbol_list(DataBlock& block, ByteSource& src, int level,
                    bool (*keep)(std::string_view) = nullptr);
/// Sets the budget of get_symbol_list to `bytes` (0: the default), for tests.
void set_header_budget_for_tests(std::size_t bytes);
int read_general_block(DataFile& file, ByteSource& src);
int locate_block(DataFile& file, ByteSource& src, DataBlock** pblock);
int get_data_header(DataBlock& block);

// ---- writing -----------------------------------------------------------------------------

int disk_write_block(DataBlock* block, int* pErrorValue);
int put_compressed_block(DataBlock& block, int* pErrorValue);
int put_data_block(DataBlock& block);
int sync_data_block(DataBlock& block);
int flush_data_block(DataBlock& block);
int update_general(DataBlock& block);
int pad_spaces(FILE* channel, int padwidth, QmrULong padlen);

/// Waits for the background write of an array, if one runs. When a background write of
/// `file` (null: of no file in particular) has failed, prints what failed as `what` and returns
/// -1 (once), else 0.
int finish_deferred_write(DataFile* file, const char* what);

/// Waits for the background write of an array when it stores into the file of `channel` (I)
/// (any stream of it); a write into another file goes on.
void wait_deferred_write_to(FILE* channel);
std::uint64_t netto_header_length(const DataBlock& block);
int update_symbol(DataBlock& block, std::string_view key, std::string_view value, Symbol** psymbol);
int rewrite_symbol(const Symbol& symbol, FILE* channel);

// ---- binary arrays -------------------------------------------------------------------------

/// Item count of the dimension array `dim` (I): 0 without dimensions, with an extent <= 0, or
/// when the product does not fit size_t.
std::size_t qmr_dim_product(const QmrLong* dim);
/// Copies `dim` (I) into the caller's `buffer` (O) of `n` dimensions (elements 0 ... n):
/// buffer[0] = n, the first extents, 1 for missing ones. False (nothing written) when an
/// extent beyond n is not 1 or n is out of range.
bool copydim(QmrLong* buffer, QmrLong n, const std::vector<QmrLong>& dim);
/// The "Dim_" keys of the block (or the general block) as a dimension array; -1 when "Dim_1"
/// is missing or a value does not evaluate to an extent >= 0.
int read_dimensions(DataBlock& block, std::vector<QmrLong>& dim);
/// The directory part of the file name `name` (I) with its final '/', or "" for the current
/// directory.
std::string directory_of(const std::string& name);
/// Whether `name` (I), an external binary file named in a header, stays below the directory of
/// the qmr file (not absolute, no "..").
bool binary_name_allowed(const std::string& name);
/// The length of the file of `file` (I); 0 when it cannot be told.
std::uint64_t stream_size(FILE* file);
/// Opens the external binary file of `block` (I) for reading, beneath the directory of its qmr
/// file (a name without '.' is also tried with a '.' appended); null after a message on
/// standard error that begins with `prefix` (I).
FilePtr open_binary_file(const DataBlock& block, const char* prefix);
/// Loads the stored array of the active block into its buffer or into `buffer` (IO, `buflen`
/// bytes); 0 or -1 (message on standard error, block unchanged but for released buffers). A
/// view of another format whose reader makes machine type `mtype` (I, 0: none) itself loads
/// the array as that type, which the conversion to `mtype` then leaves as it is.
int get_binary_array(DataBlock& block, void* buffer, std::size_t buflen, bool must_use_buffer,
                     int mtype = 0);
/// Loads the array when it is not in memory (CouldNotGetBinaryArray), as get_binary_array
/// with `mtype` (I), and copies the dimensions into `dim` (IO, capacity dim[0]) when given
/// (NotNdData).
int read_data_array(DataBlock& block, void* buffer, std::size_t buflen, bool must_use_buffer,
                    QmrLong* dim, int* pErrorValue, int mtype = 0);
/// Converts the loaded array to machine type `mtype` in machine byte order and normal raster
/// orientation, in place or into `buffer` (O). Error values: ExternalData,
/// MissingArrayDimensions, DataConversionFailed, CouldNotMallocMemory.
int renorm_data_array(DataBlock& block, void* buffer, std::size_t buflen, int mtype,
                      int* pErrorValue);

// ---- header values -------------------------------------------------------------------------

/// Releases the named header lists and clears the debug level.
void values_reset_state();

// ---- key order ---------------------------------------------------------------------------

/// The block's symbols in the order in which they are written.
std::vector<Symbol*> keyorder_ordersymbols(const DataBlock& block);
/// 0 when `key` matches the wildcard `pattern`, else 1.
int keyorder_compare(std::string_view key, std::string_view pattern);
void keyorder_reset_state();

// ---- history lines -----------------------------------------------------------------------

/// Deletes all history blocks (for test fixtures; qmrio_reset_state calls it).
void history_reset_state();

}  // namespace qmrpack::detail
