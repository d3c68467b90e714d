// Copying blocks between files: the header symbols in their stored form and the binary section
// byte for byte, with the keys that describe the block's place in a file left to the writer.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

void set_error(int* pErrorValue, int value) {
  if (pErrorValue != nullptr) *pErrorValue = value;
}

void set_status(int* pstatus, int value) {
  if (pstatus != nullptr) *pstatus = value;
}

// The key whose continuation `key` is ("Title" for "Title~2"), or `key` itself.
std::string_view base_key(std::string_view key) {
  const std::size_t tilde = key.rfind(Continuation);
  if (tilde == std::string_view::npos || tilde + 1 == key.size()) return key;
  for (std::size_t i = tilde + 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return key;
  }
  return key.substr(0, tilde);
}

// Keys that say where a block stands in its file (format keys, the sequence number, the
// binary size and the key of the block key): the writer sets them anew for the new place.
bool place_key(std::string_view key, const std::string& block_key_key) {
  if (has_qmr_prefix(key, true)) return true;
  const std::string_view base = base_key(key);
  return compare_keys(base, KHeaderID, 1) == 0 || compare_keys(base, KSize, 1) == 0 ||
         compare_keys(base, block_key_key, 1) == 0;
}

// Reads the stored bytes of the binary section of `block` (I): its section in the file, or the
// bytes of its array in its external binary file. False after a message.
bool read_section(DataBlock& block, std::vector<unsigned char>& bytes) {
  const char* const prefix = "ERROR: qmr_copy_block:";
  DataFile& file = *block.Chain->File;
  if (BlockSource* const source = file.Source.get()) {
    // A frame of a view of another format has no stored section: its reader hands out the
    // array in the form the frame's header describes (machine byte order, uncompressed),
    // which the copied header then describes in the new file as well.
    std::vector<QmrLong> dim;
    const std::string* type = search_general(block, "DataType");
    const std::uint64_t item =
        qmr_data_sizeof(qmr_string2datatype(type != nullptr ? type->c_str() : "FloatValue"));
    const std::uint64_t len =
        read_dimensions(block, dim) == 0 ? qmr_dim_product(dim.data()) * item : 0;
    if (len == 0 || len > UINT32_MAX) {
      std::fprintf(stderr, "%s frame %s of %s cannot be copied\n", prefix, block_id(block).c_str(),
                   file.Name.c_str());
      return false;
    }
    try {
      bytes.resize(static_cast<std::size_t>(len));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s frame %s of %s: not enough memory\n", prefix,
                   block_id(block).c_str(), file.Name.c_str());
      return false;
    }
    return source->read_array(block, bytes.data(), bytes.size()) == 0;
  }
  FilePtr external;
  FILE* channel = file.Channel.get();
  std::uint64_t pos = block.BinaryPos;
  std::uint64_t len = block.BinaryLen;
  if (block.Flags.InternalData) {
    std::fprintf(stderr, "%s block %s is held in memory only\n", prefix, block_id(block).c_str());
    return false;
  }
  if (!block.BinaryFileName.empty()) {
    if (!block.BinaryFileFault.empty()) {
      std::fprintf(stderr, "%s %s is not a byte count in the binary file\n", prefix,
                   block.BinaryFileFault.c_str());
      return false;
    }
    external = open_binary_file(block, prefix);
    if (!external) return false;
    channel = external.get();
    pos = block.BinaryFilePos;
    len = block.BinaryFileLen;
    if (len == 0) {
      // No size given: the array's bytes, or for a compressed array all that follows.
      const std::string* compression = search_general(block, "Compression");
      const bool compressed =
          qmr_string2compression(compression != nullptr ? compression->c_str() : "None") !=
          UnCompressed;
      const std::uint64_t size = stream_size(channel);
      if (compressed) {
        len = pos < size ? size - pos : 0;
      } else {
        std::vector<QmrLong> dim;
        const std::string* type = search_general(block, "DataType");
        const std::uint64_t item =
            qmr_data_sizeof(qmr_string2datatype(type != nullptr ? type->c_str() : "FloatValue"));
        len = read_dimensions(block, dim) == 0 ? qmr_dim_product(dim.data()) * item : 0;
      }
    }
  }
  if (channel == nullptr) {
    std::fprintf(stderr, "%s block %s has no file to read\n", prefix, block_id(block).c_str());
    return false;
  }
  // The section may lie where a background write has not yet stored its bytes.
  wait_deferred_write_to(channel);
  const std::uint64_t size = stream_size(channel);
  if (len > UINT32_MAX || pos + len > size) {
    std::fprintf(stderr,
                 "%s %s is truncated: the binary section of block %s holds %llu of its %llu "
                 "bytes\n",
                 prefix, file.Name.c_str(), block_id(block).c_str(),
                 static_cast<unsigned long long>(pos < size ? std::min(len, size - pos) : 0),
                 static_cast<unsigned long long>(len));
    return false;
  }
  bytes.resize(static_cast<std::size_t>(len));
  if (len != 0 && (fseeko(channel, static_cast<off_t>(pos), SEEK_SET) != 0 ||
                   std::fread(bytes.data(), 1, bytes.size(), channel) != bytes.size())) {
    std::fprintf(stderr, "%s reading block %s of %s: %s\n", prefix, block_id(block).c_str(),
                 file.Name.c_str(), std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return true;
}

}  // namespace

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

int qmr_count_blocks(int stream, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  DataFile* file = file_entry(stream);
  if (file == nullptr) {
    set_error(pErrorValue, InvalidStream);
    return 0;
  }
  if (!file->Used) {
    set_error(pErrorValue, NoFileOpen);
    return 0;
  }
  std::size_t count = 0;
  for (const auto& chain : file->ChainList) {
    for (const auto& block : chain->BlockList) {
      if (block.get() != file->GeneralBlock) ++count;
    }
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return static_cast<int>(std::min<std::size_t>(count, INT32_MAX));
}

int qmr_copy_block(int in, QmrLong DataNumber, QmrLong DataChain, int out, QmrLong NewDataNumber,
                   int inherit, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  Settings& set = settings();
  const QmrULong minimum_headersize = set.minimum_headersize_out;
  DataBlock* dst = nullptr;
  try {
    DataFile* out_file = file_entry(out);
    if (file_entry(in) == nullptr || out_file == nullptr || in == out) {
      set_error(pErrorValue, InvalidStream);
      return 0;
    }
    if (!out_file->Used) {
      set_error(pErrorValue, NoFileOpen);
      return 0;
    }
    if (out_file->Flags.ReadOnlyFile) {
      set_error(pErrorValue, FileIsNotWritable);
      return 0;
    }
    // The general block belongs to its file; values of it reach a block through `inherit`.
    if (DataChain == 0) {
      set_error(pErrorValue, MissingKeyDefinition);
      return 0;
    }
    DataBlock* src = nullptr;
    int r = open_read_block(in, DataNumber, DataChain, &src, pErrorValue);
    if (r != 0) return 0;
    DataFile& in_file = *src->Chain->File;
    if (!src->Flags.InternalHeader && (src->Flags.HeaderChanged || src->Flags.DataChanged)) {
      // Changes still in memory go to the file first, so that the copy holds them.
      in_file.ActiveBlock = nullptr;
      if (disk_write_block(src, pErrorValue) != 0) return 0;
      r = open_read_block(in, DataNumber, DataChain, &src, pErrorValue);
      if (r != 0) return 0;
    }

    std::string chain_key;
    std::string block_key;
    if (!find_chainkey(*out_file, DataChain, chain_key) ||
        !find_blockkey(NewDataNumber, DataChain, block_key)) {
      set_error(pErrorValue, MissingKeyDefinition);
      return 0;
    }
    qmrpack::detail::DataChain* chain = search_data_chain(*out_file, chain_key);
    if (chain != nullptr && search_data_block(*chain, block_key) != nullptr) {
      set_error(pErrorValue, CouldNotInsertBlock);
      return 0;
    }

    std::vector<unsigned char> bytes;
    if (!read_section(*src, bytes)) {
      set_error(pErrorValue, ReadDataError);
      return 0;
    }
    // The symbols as stored, without decoding: values keep their escapes and line breaks.
    const std::string old_key = block_key_name(src->Chain->ChainKey);
    const std::string new_key = block_key_name(chain_key);
    std::vector<std::pair<std::string, std::string>> symbols;
    symbols.reserve(src->SymbolList.size());
    for (const auto& symbol : src->SymbolList) {
      if (place_key(symbol->Key, old_key) || place_key(symbol->Key, new_key)) continue;
      symbols.emplace_back(symbol->Key, symbol->Value);
    }
    if (inherit != 0 && in_file.GeneralBlock != nullptr && in_file.GeneralBlock != src) {
      // What a reader of the block found in the general block, under every key (with its
      // continuation keys) that the block itself lacks.
      for (const auto& symbol : in_file.GeneralBlock->SymbolList) {
        if (place_key(symbol->Key, old_key) || place_key(symbol->Key, new_key)) continue;
        if (search_symbol(*src, base_key(symbol->Key)) != nullptr) continue;
        symbols.emplace_back(symbol->Key, symbol->Value);
      }
    }
    // The header keeps its length in a file of blocks on boundaries, unless it grows.
    const bool placed = src->Flags.DiskBlockUsed && !src->Flags.InternalHeader &&
                        in_file.BlockBoundary == out_file->BlockBoundary;
    const QmrULong header_len = placed ? src->TextLen : minimum_headersize;

    if (open_write_block(out, NewDataNumber, DataChain, &dst, pErrorValue) != 0) return 0;
    for (const auto& [key, value] : symbols) {
      if (insert_symbol(*dst, key, value) == nullptr) {
        dst->Flags.BadBlock = true;
        set_error(pErrorValue, CouldNotInsertSymbol);
        return 0;
      }
    }
    dst->DataBuffer = std::move(bytes);
    dst->Data = dst->DataBuffer.data();
    dst->DataBufferLen = dst->DataBuffer.size();
    dst->DataLen = dst->DataBuffer.size();
    // The bytes are stored as they are: no compression of their own.
    dst->DataCompression = 0;
    dst->Flags.ExternalDataAlloc = false;
    dst->Flags.DataExternal = false;
    dst->Flags.DataChanged = true;
    dst->Flags.HeaderChanged = true;

    out_file->ActiveBlock = nullptr;
    set.minimum_headersize_out = header_len;
    const int written = disk_write_block(dst, pErrorValue);
    set.minimum_headersize_out = minimum_headersize;
    if (written != 0) return 0;
  } catch (const std::bad_alloc&) {
    set.minimum_headersize_out = minimum_headersize;
    // A half-made block is not written.
    if (dst != nullptr) dst->Flags.BadBlock = true;
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}
