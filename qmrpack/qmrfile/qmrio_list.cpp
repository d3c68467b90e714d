// Block lists: what an open file holds, block by block, in the numbers that address the
// blocks, with their sizes in the file, the description of their arrays and their keys.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

void set_error(int* pErrorValue, int value) {
  if (pErrorValue != nullptr) *pErrorValue = value;
}

void set_status(int* pstatus, int value) {
  if (pstatus != nullptr) *pstatus = value;
}

// A decimal 32-bit number making up all of `text`.
bool whole_number(const std::string& text, QmrLong* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  *value = static_cast<QmrLong>(n);
  return true;
}

// The chain number that addresses `chain`: the numbers a chain key can stand for are tried,
// and the first whose key leads back to the chain wins. False when there is none.
bool chain_number(DataFile& file, const DataChain& chain, QmrLong* number) {
  std::vector<QmrLong> candidates = {0, 1, -1};
  const std::size_t dot = chain.ChainKey.rfind('.');
  QmrLong n = 0;
  if (dot != std::string::npos && whole_number(chain.ChainKey.substr(dot + 1), &n)) {
    candidates.push_back(n);
    candidates.push_back(static_cast<QmrLong>(-static_cast<std::int64_t>(n)));
  }
  if (file.GeneralBlock != nullptr) {
    const std::string prefix = KDataKeyPrefix;
    for (const auto& symbol : file.GeneralBlock->SymbolList) {
      if (symbol->Key.view().compare(0, prefix.size(), prefix) == 0 &&
          whole_number(std::string(symbol->Key.view().substr(prefix.size())), &n)) {
        candidates.push_back(n);
      }
    }
  }
  std::string key;
  for (const QmrLong candidate : candidates) {
    if (find_chainkey(file, candidate, key) && search_data_chain(file, key) == &chain) {
      *number = candidate;
      return true;
    }
  }
  return false;
}

// The keys of `block` in file order, without the continuation keys that search_string joins
// to their base key.
std::vector<std::string> block_keys(const DataBlock& block) {
  std::vector<const Symbol*> list;
  list.reserve(block.SymbolList.size());
  for (Symbol* symbol : block.SymbolList) list.push_back(symbol);
  std::vector<bool> piece(list.size(), false);
  std::string ckey;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (piece[i]) continue;
    for (unsigned depth = 1; i + depth < list.size(); ++depth) {
      if (!continuation_key(ckey, list[i]->Key, depth) ||
          compare_keys(list[i + depth]->Key, ckey, 1) != 0) {
        break;
      }
      piece[i + depth] = true;
    }
  }
  std::vector<const Symbol*> symbols;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!piece[i]) symbols.push_back(list[i]);
  }
  // The list is kept in key order; position 0 means "not in the file".
  std::stable_sort(symbols.begin(), symbols.end(), [](const Symbol* a, const Symbol* b) {
    const QmrULong pa = a->KeyPos != 0 ? a->KeyPos : UINT32_MAX;
    const QmrULong pb = b->KeyPos != 0 ? b->KeyPos : UINT32_MAX;
    return pa < pb;
  });
  std::vector<std::string> keys;
  keys.reserve(symbols.size());
  for (const Symbol* symbol : symbols) keys.push_back(symbol->Key);
  return keys;
}

// The description of an array as get_binary_array takes it from the header.
void describe(DataBlock& block, QmrBlockInfo& info) {
  const std::string* type = search_general(block, "DataType");
  const std::string* order = search_general(block, "ByteOrder");
  const std::string* compression = search_general(block, "Compression");
  info.DataType = qmr_string2datatype(type != nullptr ? type->c_str() : "FloatValue");
  info.ByteOrder = qmr_string2byteorder(order != nullptr ? order->c_str() : "HighByteFirst");
  info.Compression = qmr_string2compression(compression != nullptr ? compression->c_str() : "None");
  std::vector<QmrLong> dim;
  if (read_dimensions(block, dim) == 0) {
    dim.pop_back();  // the terminating 0
    info.Dim = std::move(dim);
  }
  // Blocks of temporary files and blocks not yet written have sizes but no place in the file.
  const bool placed = block.Flags.DiskBlockUsed;
  info.HeaderSize = placed ? block.TextLen : 0;
  if (!block.BinaryFileName.empty()) {
    info.BinarySize = block.BinaryFileLen;
  } else {
    info.BinarySize = placed ? block.BinaryLen : 0;
  }
  if (placed && block.BinaryFileName.empty()) {
    const DataFile& file = *block.Chain->File;
    struct stat st;
    if (file.Channel && fstat(fileno(file.Channel.get()), &st) == 0) {
      const std::uint64_t end = std::uint64_t{block.BinaryPos} + block.BinaryLen;
      info.Truncated = end > static_cast<std::uint64_t>(st.st_size);
    }
  }
  info.Keys = block_keys(block);
}

struct Entry {
  DataBlock* block;
  QmrLong chain;
  QmrLong number;
};

// Chains in the order 0, 1, -1, 2, -2, ...
bool chain_before(QmrLong a, QmrLong b) {
  const std::int64_t ma = a < 0 ? -static_cast<std::int64_t>(a) : a;
  const std::int64_t mb = b < 0 ? -static_cast<std::int64_t>(b) : b;
  if (ma != mb) return ma < mb;
  return a > b;
}

// Whether the blocks found when `file` was opened reach its end. The next block would start
// where the last one ends; the scanner stopped there for good only at the end of the file.
bool blocks_reach_end(const DataFile& file) {
  std::uint64_t end = 0;
  for (const auto& chain : file.ChainList) {
    for (const auto& block : chain->BlockList) {
      // Frames of a BSL file: the stream is the BSL header, not a file of blocks.
      if (block->Flags.InternalHeader && block.get() != file.GeneralBlock) return true;
      if (block->Flags.DiskBlockUsed) {
        end = std::max<std::uint64_t>(end, std::uint64_t{block->BinaryPos} + block->BinaryLen);
      }
    }
  }
  ByteSource src(file.Channel.get());
  return src.seek(end) && check_start(src) == -1;
}

}  // namespace

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

int qmr_list_blocks(int stream, std::vector<QmrBlockInfo>* pBlocks, int* pErrorValue,
                    int* pstatus) {
  set_status(pstatus, status_error);
  if (pBlocks != nullptr) pBlocks->clear();
  DataFile* file = file_entry(stream);
  if (file == nullptr) {
    set_error(pErrorValue, InvalidStream);
    return 0;
  }
  if (!file->Used) {
    set_error(pErrorValue, NoFileOpen);
    return 0;
  }
  try {
    std::vector<Entry> entries;
    for (const auto& chain : file->ChainList) {
      QmrLong chain_no = 0;
      if (!chain_number(*file, *chain, &chain_no)) continue;
      for (const auto& block : chain->BlockList) {
        QmrLong number = 0;
        if (chain_no != 0 && !whole_number(block->BlockKey, &number)) continue;
        if (block.get() == file->GeneralBlock && file->Flags.NoGeneralHeader &&
            std::none_of(block->SymbolList.begin(), block->SymbolList.end(),
                         [](const auto& s) { return !has_qmr_prefix(s->Key, true); })) {
          continue;
        }
        entries.push_back({block.get(), chain_no, number});
      }
    }
    std::stable_sort(entries.begin(), entries.end(), [file](const Entry& a, const Entry& b) {
      const bool ga = a.block == file->GeneralBlock;
      const bool gb = b.block == file->GeneralBlock;
      if (ga != gb) return ga;
      const bool pa = a.block->Flags.DiskBlockUsed;
      const bool pb = b.block->Flags.DiskBlockUsed;
      if (pa != pb) return pa;
      if (pa) return a.block->TextPos < b.block->TextPos;
      if (a.chain != b.chain) return chain_before(a.chain, b.chain);
      return a.number < b.number;
    });

    for (const Entry& e : entries) {
      DataBlock* block = nullptr;
      const int r = open_read_block(stream, e.number, e.chain, &block, pErrorValue);
      if (r < 0) return 0;
      // A number that leads to another block (a block key such as "007") does not address it.
      if (r == 1 || block != e.block) continue;
      if (pBlocks != nullptr) {
        QmrBlockInfo info;
        info.DataChain = e.chain;
        info.DataNumber = e.number;
        describe(*block, info);
        pBlocks->push_back(std::move(info));
      }
    }
    const bool cut =
        pBlocks != nullptr && std::any_of(pBlocks->begin(), pBlocks->end(),
                                          [](const QmrBlockInfo& info) { return info.Truncated; });
    // A view of another format has no blocks in its file.
    if (cut ||
        (file->Flags.ReadOnlyFile && file->Channel && !file->Source && !blocks_reach_end(*file))) {
      set_error(pErrorValue, ErrorLocatingBlocks);
      return 1;
    }
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}

int qmr_files_read(int stream, std::vector<std::string>* pNames, int* pErrorValue, int* pstatus) {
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
  try {
    std::vector<std::string> names;
    if (file->Source) {
      file->Source->files_read(names);
    } else if (!file->Flags.TemporaryFile) {
      names.push_back(file->Name);
    }
    // External binary files resolve against the directory of the file, as the array reader
    // resolves them.
    const std::string directory = directory_of(file->Name);
    for (const auto& chain : file->ChainList) {
      for (const auto& block : chain->BlockList) {
        const std::string& name = block->BinaryFileName;
        if (name.empty()) continue;
        names.push_back(directory + name);
        if (name.find('.') == std::string::npos) names.push_back(directory + name + ".");
      }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (pNames != nullptr) *pNames = std::move(names);
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}
