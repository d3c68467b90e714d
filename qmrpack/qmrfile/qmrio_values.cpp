// Header values addressed by stream, image number and chain: strings, lines, numbers; keys
// deleted; blocks tested; image number ranges; the writer's settings; named header lists;
// version and debug level.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/geometry/raster.h"
#include "qmrpack/qmrfile/cmpr.h"
#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

struct HeaderElement {
  std::string Key;
  std::string Value;
};

// Elements hold one entry for a key, because insert_element overwrites the value of a key already
// there. A list belongs to the process and not to a stream, so it can be read from one file and
// written to another.
struct HeaderList {
  std::string Key;
  std::vector<HeaderElement> Elements;  // sorted by key (compare mode 1)
};

struct ValuesState {
  // The helpers hand out pointers and references into this vector. Inserting or erasing a list can
  // move the others, so a HeaderList pointer must not be kept across such a change.
  std::vector<HeaderList> lists;  // sorted by name (compare mode 1)
  int debug = 0;
};

ValuesState& values_state() {
  // Built on first use, so it is ready even when a call comes from the constructor of another
  // static object.
  static ValuesState s;
  return s;
}

void set_error(int* pErrorValue, int value) {
  if (pErrorValue != nullptr) *pErrorValue = value;
}

void set_status(int* pstatus, int value) {
  if (pstatus != nullptr) *pstatus = value;
}

HeaderList* find_list(const char* key) {
  for (HeaderList& list : values_state().lists) {
    if (compare_keys(key, list.Key, 1) == 0) return &list;
  }
  return nullptr;
}

HeaderList& insert_list(const char* key) {
  auto& lists = values_state().lists;
  // Walks to the first name that does not sort before the key. With names A and C, the key B stops
  // at C and is inserted in front of it, which keeps the order without a later sort.
  auto at = lists.begin();
  while (at != lists.end() && compare_keys(key, at->Key, 1) > 0) ++at;
  if (at != lists.end() && compare_keys(key, at->Key, 1) == 0) return *at;
  return *lists.insert(at, HeaderList{key, {}});
}

void insert_element(HeaderList& list, const std::string& key, const std::string& value) {
  auto& elements = list.Elements;
  // The elements are sorted: a binary search, and keys that arrive in order go to the end.
  auto at = std::lower_bound(
      elements.begin(), elements.end(), key,
      [](const HeaderElement& e, const std::string& k) { return compare_keys(e.Key, k, 1) < 0; });
  // lower_bound gives the first element not below the key, so one comparison tells whether the key
  // exists. An existing value is replaced, so the last insertion wins; qmr_read_header relies on
  // this.
  if (at != elements.end() && compare_keys(key, at->Key, 1) == 0) {
    at->Value = value;
    return;
  }
  elements.insert(at, HeaderElement{key, value});
}

// A key of the form base "~" n (n > 0): a piece of the value of its base key.
bool is_continuation(const std::string& key) {
  // The last tilde counts. "Title~2" is a continuation, while "~2" (no base), "Title~" (no
  // digits), "Title~2x" and "Title~0" are keys of their own.
  const std::size_t tilde = key.rfind(Continuation);
  if (tilde == std::string::npos || tilde == 0 || tilde + 1 == key.size()) return false;
  for (std::size_t i = tilde + 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
  }
  // strtoul stays at its largest value on overflow, so a very long run of digits still counts as
  // positive.
  return std::strtoul(key.c_str() + tilde + 1, nullptr, 10) > 0;
}

// Adds the decoded values of the block's symbols (without "QMR_" keys) to the list.
void add_block_symbols(HeaderList& list, DataBlock& block) {
  // The keys are copied first, so that the walk over SymbolList has ended before search_string is
  // given the block. Continuation pieces are left out because their text is part of the value of
  // the base key.
  std::vector<std::string> keys;
  for (const auto& symbol : block.SymbolList) {
    if (has_qmr_prefix(symbol->Key, false) || is_continuation(symbol->Key)) continue;
    keys.push_back(symbol->Key);
  }
  for (const std::string& key : keys) {
    if (const std::string* value = search_string(block, key)) insert_element(list, key, *value);
  }
}

// The value of `keyword` for reading: 0 found, else the result to return (error value set).
int find_value(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
               const std::string** value, int* pErrorValue) {
  // The result is -1 when *value is set. It is 0 when open_read_block gives 1 or the keyword is
  // null or not found, and 1 for other failures to open. Callers pass on a result of 0 or more, so
  // a return of 1 from a reader does not by itself mean that a value was read.
  DataBlock* block = nullptr;
  const int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
  if (r == 1) return 0;
  if (r != 0) return 1;
  *value = keyword != nullptr ? search_general(*block, keyword) : nullptr;
  if (*value == nullptr) {
    set_error(pErrorValue, CouldNotFindSymbol);
    return 0;
  }
  return -1;
}

// Opens the block for writing with its header in memory: a block on disk is read first, so
// that writing it back keeps the values already there.
DataBlock* block_for_writing(int stream, QmrLong DataNumber, QmrLong DataChain, int* pErrorValue) {
  DataBlock* block = nullptr;
  // A negative result ends the attempt. A positive one does not, so that open_write_block still
  // gets its turn when there is nothing to read. Chain 0 skips the read.
  if (DataChain != 0 && open_read_block(stream, DataNumber, DataChain, &block, pErrorValue) < 0) {
    return nullptr;
  }
  if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) return nullptr;
  return block;
}

int write_value(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                const char* value, int* pErrorValue, int* pstatus) {
  // The status starts as an error, so that the early returns below need not set it; the path that
  // reaches the end overwrites it.
  set_status(pstatus, status_error);
  try {
    DataBlock* block = block_for_writing(stream, DataNumber, DataChain, pErrorValue);
    if (block == nullptr) return 0;
    if (keyword == nullptr || value == nullptr ||
        insert_string(*block, keyword, value) == nullptr) {
      set_error(pErrorValue, CouldNotInsertSymbol);
      return 0;
    }
    // The value is so far changed in memory alone. flush_data_block returns at once for a block
    // with neither HeaderChanged nor DataChanged, so without this flag the new value would not
    // cause a write.
    block->Flags.HeaderChanged = true;
    set_error(pErrorValue, RoutineSucceeded);
    set_status(pstatus, status_success);
    return 1;
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
}

int write_float(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword, float Value,
                const char* unit, int* pErrorValue, int* pstatus) {
  constexpr int kFloatText = 65;
  char text[kFloatText];
  int errval = 0;
  // The number is converted before the block is opened, so a failed conversion leaves the block as
  // it was.
  if (num_double2str(text, kFloatText, Value, unit, QmrNDigitsFloat, &errval) == nullptr ||
      errval != NumSuccess) {
    set_error(pErrorValue, NumberConversionFailed);
    set_status(pstatus, status_error);
    return 0;
  }
  return write_value(stream, DataNumber, DataChain, keyword, text, pErrorValue, pstatus);
}

// Stream and chain checks shared by qmr_test_header and qmr_search_minmax_number; the chain
// (or null when the file has none of that key) and true, or false with the error value set.
bool find_chain(int stream, QmrLong chain_number, qmrpack::detail::DataChain** chain,
                int* pErrorValue) {
  DataFile* file = file_entry(stream);
  if (file == nullptr) {
    set_error(pErrorValue, InvalidStream);
    return false;
  }
  if (!file->Used) {
    set_error(pErrorValue, NoFileOpen);
    return false;
  }
  std::string chain_key;
  if (!find_chainkey(*file, chain_number, chain_key)) {
    set_error(pErrorValue, MissingKeyDefinition);
    return false;
  }
  *chain = search_data_chain(*file, chain_key);
  // True with a null chain is a valid outcome: the stream and the key are good but the file has no
  // such chain. qmr_test_header answers that with 0 and success, qmr_search_minmax_number with
  // CouldNotFindHeader.
  return true;
}

QmrLong block_number(const std::string& key) {
  // Reads the leading number of the key; text without one gives 0. Values outside 32 bits are held
  // at the limits, so "3000000000" becomes 2147483647 instead of wrapping to a negative number.
  const long long n = std::strtoll(key.c_str(), nullptr, 10);
  if (n < INT32_MIN) return INT32_MIN;
  if (n > INT32_MAX) return INT32_MAX;
  return static_cast<QmrLong>(n);
}

}  // namespace

void values_reset_state() {
  values_state().lists.clear();
  values_state().debug = 0;
}

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

// ---- reading -------------------------------------------------------------------------------

int qmr_read_header_string(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                           const char** String, int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  try {
    const std::string* value = nullptr;
    const int r = find_value(stream, DataNumber, DataChain, keyword, &value, pErrorValue);
    if (r >= 0) return r;
    // The caller gets a pointer into the stored string, not a copy. It must not be freed, and it
    // should be copied if it is needed after the header is changed or released. On failure *String
    // is left untouched.
    if (String != nullptr) *String = value->c_str();
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 1;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}

int qmr_read_header_line(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                         char* Value, int* pErrorValue, int* pstatus) {
  const char* text = nullptr;
  const int found =
      qmr_read_header_string(stream, DataNumber, DataChain, keyword, &text, pErrorValue, pstatus);
  if (text != nullptr && Value != nullptr) {
    // Longer text is cut, so Value needs room for QmrMaxLinLen characters and the NUL after them.
    const std::size_t n = std::min<std::size_t>(std::strlen(text), QmrMaxLinLen);
    std::memcpy(Value, text, n);
    Value[n] = '\0';
  }
  return found;
}

int qmr_read_header_float(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          float* Value, int* pErrorValue, int* pstatus) {
  const char* text = nullptr;
  const int found =
      qmr_read_header_string(stream, DataNumber, DataChain, keyword, &text, pErrorValue, pstatus);
  // The text is tested and not `found`, because `found` can be 1 after a failed read. The pointer
  // stays null unless a value was really read.
  if (text == nullptr) return found;
  int errval = 0;
  const double value = num_str2double(text, nullptr, &errval);
  if (Value != nullptr) *Value = static_cast<float>(value);
  // When the text is no valid number, Value has already been overwritten and the return value is
  // still 1. The error value and the status are what tell the caller.
  if (errval != NumSuccess) {
    set_error(pErrorValue, NumberConversionFailed);
    set_status(pstatus, status_error);
  }
  return found;
}

int qmr_read_header_long(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                         QmrLong* Value, int* pErrorValue, int* pstatus) {
  const char* text = nullptr;
  const int found =
      qmr_read_header_string(stream, DataNumber, DataChain, keyword, &text, pErrorValue, pstatus);
  if (text == nullptr) return found;
  int errval = 0;
  const QmrLong value = num_str2long(text, nullptr, &errval);
  // As for floats, the converter's result is stored before its error is looked at, so *Value has a
  // meaning only when the status is success.
  if (Value != nullptr) *Value = value;
  if (errval != NumSuccess) {
    set_error(pErrorValue, NumberConversionFailed);
    set_status(pstatus, status_error);
  }
  return found;
}

// ---- writing -------------------------------------------------------------------------------

int qmr_write_header_string(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                            const char* Value, int* pErrorValue, int* pstatus) {
  return write_value(stream, DataNumber, DataChain, keyword, Value, pErrorValue, pstatus);
}

int qmr_write_header_line(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          const char* Value, int* pErrorValue, int* pstatus) {
  return write_value(stream, DataNumber, DataChain, keyword, Value, pErrorValue, pstatus);
}

int qmr_write_header_float(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                           float Value, int* pErrorValue, int* pstatus) {
  return write_float(stream, DataNumber, DataChain, keyword, Value, "", pErrorValue, pstatus);
}

int qmr_write_header_unit(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          float Value, const char* unit, int* pErrorValue, int* pstatus) {
  return write_float(stream, DataNumber, DataChain, keyword, Value, unit, pErrorValue, pstatus);
}

int qmr_write_header_long(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                          QmrLong Value, int* pErrorValue, int* pstatus) {
  // The longest text is "-2147483648", 11 characters and a NUL, so 24 bytes are enough.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId32, Value);
  return write_value(stream, DataNumber, DataChain, keyword, text, pErrorValue, pstatus);
}

int qmr_delete_key(int stream, QmrLong DataNumber, QmrLong DataChain, const char* keyword,
                   int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  // Keys with the reserved prefix are refused before the block is opened, so such a call changes
  // nothing.
  if (keyword == nullptr || has_qmr_prefix(keyword, false)) {
    set_error(pErrorValue, CouldNotDeleteString);
    return 0;
  }
  try {
    DataBlock* block = nullptr;
    const int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    // A result of 1 counts as success: there is nothing to delete, and returning here keeps
    // open_write_block from being called for that block.
    if (r == 1) {
      set_error(pErrorValue, RoutineSucceeded);
      set_status(pstatus, status_success);
      return 1;
    }
    if (r != 0) return 0;
    // The read above comes first so that the header is in memory; the block is then opened for
    // writing and the key taken out of the complete list.
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) return 0;
    remove_string(*block, keyword);
    block->Flags.HeaderChanged = true;
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}

// ---- blocks --------------------------------------------------------------------------------

int qmr_test_header(int stream, QmrLong DataNumber, QmrLong DataChain, int* pErrorValue,
                    int* pstatus) {
  set_status(pstatus, status_error);
  try {
    qmrpack::detail::DataChain* chain = nullptr;
    if (!find_chain(stream, DataChain, &chain, pErrorValue)) return 0;
    std::string block_key;
    if (!find_blockkey(DataNumber, DataChain, block_key)) {
      set_error(pErrorValue, MissingKeyDefinition);
      return 0;
    }
    set_error(pErrorValue, RoutineSucceeded);
    set_status(pstatus, status_success);
    // Looks in the lists in memory without opening the block. A 0 with status success means that
    // the block is absent; a 0 with status error means that the question could not be answered.
    return chain != nullptr && search_data_block(*chain, block_key) != nullptr ? 1 : 0;
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
}

int qmr_search_minmax_number(int stream, QmrLong DataChain, QmrLong* MinNumber, QmrLong* MaxNumber,
                             int* pErrorValue, int* pstatus) {
  // The defaults form an empty range: a loop from -1 up to -2 runs zero times, so a caller that
  // ignores the error visits no image.
  if (MinNumber != nullptr) *MinNumber = -1;
  if (MaxNumber != nullptr) *MaxNumber = -2;
  set_status(pstatus, status_error);
  try {
    qmrpack::detail::DataChain* chain = nullptr;
    if (!find_chain(stream, DataChain, &chain, pErrorValue)) return 0;
    if (chain == nullptr) {
      set_error(pErrorValue, CouldNotFindHeader);
      return 0;
    }
    if (chain->BlockList.empty()) {
      set_error(pErrorValue, NoDataBlocksFound);
      return 0;
    }
    // The list is kept in numeric order.
    if (MinNumber != nullptr) *MinNumber = block_number(chain->BlockList.front()->BlockKey);
    // The first and last entries are enough because of that order: keys 1, 2, 10 give 1 and 10,
    // where an order by text would end with 2.
    if (MaxNumber != nullptr) *MaxNumber = block_number(chain->BlockList.back()->BlockKey);
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}

// ---- named header lists ------------------------------------------------------------------

int qmr_new_header(const char* header_key) {
  if (header_key == nullptr) return 0;
  try {
    // An existing list of that name is emptied and reused, so the call also serves to start
    // afresh.
    insert_list(header_key).Elements.clear();
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int qmr_read_header(int stream, QmrLong DataNumber, QmrLong DataChain, const char* header_key,
                    int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  if (header_key == nullptr) {
    set_error(pErrorValue, CouldNotCreateHeader);
    return 0;
  }
  HeaderList* list = nullptr;
  try {
    DataBlock* block = nullptr;
    const int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) return 0;
    // The error value set while opening is replaced by a general one here, whereas a result of 1
    // above keeps its own.
    if (r != 0) {
      set_error(pErrorValue, CouldNotReadHeader);
      return 1;
    }
    // The list is created if needed but not emptied, so several reads into one name add up. Call
    // qmr_new_header first to get the values of a single block.
    list = &insert_list(header_key);
    DataBlock* general = block->Chain->File->GeneralBlock;
    // The general block goes first, so that the block's own values replace the inherited ones: a
    // key with 1 in the general block and 2 in this one ends as 2. The second test avoids adding
    // the general block twice.
    if (general != nullptr && general != block) add_block_symbols(*list, *general);
    add_block_symbols(*list, *block);
  } catch (const std::bad_alloc&) {
    // A list filled halfway would look complete, so it is emptied, including what earlier reads
    // had put there. Its name stays.
    if (list != nullptr) list->Elements.clear();
    set_error(pErrorValue, CouldNotCreateHeader);
    return 1;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}

int qmr_write_header(int stream, QmrLong DataNumber, QmrLong DataChain, const char* header_key,
                     int* pErrorValue, int* pstatus) {
  set_status(pstatus, status_error);
  // Unlike reading, writing does not create a list: an unknown or null name is an error, found
  // before the block is opened.
  HeaderList* list = header_key != nullptr ? find_list(header_key) : nullptr;
  if (list == nullptr) {
    set_error(pErrorValue, CouldNotFindHeaderKey);
    return 0;
  }
  try {
    DataBlock* block = block_for_writing(stream, DataNumber, DataChain, pErrorValue);
    if (block == nullptr) return 0;
    for (const HeaderElement& element : list->Elements) {
      if (insert_string(*block, element.Key, element.Value) == nullptr) {
        set_error(pErrorValue, CouldNotInsertSymbol);
        return 0;
      }
    }
    block->Flags.HeaderChanged = true;
  } catch (const std::bad_alloc&) {
    set_error(pErrorValue, CouldNotMallocMemory);
    return 0;
  }
  set_error(pErrorValue, RoutineSucceeded);
  set_status(pstatus, status_success);
  return 1;
}

int qmr_free_header(const char* header_key) {
  auto& lists = values_state().lists;
  // A null name frees the whole set. A name that is not found still returns 1.
  if (header_key == nullptr) {
    lists.clear();
    return 1;
  }
  for (auto at = lists.begin(); at != lists.end(); ++at) {
    if (compare_keys(header_key, at->Key, 1) == 0) {
      lists.erase(at);
      // Erasing makes the iterator unusable, so the loop must end here. One match is enough, since
      // insert_list keeps names unique.
      break;
    }
  }
  return 1;
}

// ---- settings ------------------------------------------------------------------------------

int qmr_general_block(int writetodisk) {
  settings().write_general_block = writetodisk;
  return 0;
}

int qmr_headersize(int writetodisk) {
  // When set, sync_data_block adds a header size key with a placeholder, then fills in the real
  // length once it is known and gives the characters saved to the padding.
  settings().write_headersize = writetodisk;
  return 0;
}

int qmr_set_minimumheadersize(QmrLong n) {
  // A negative n would turn into a huge unsigned length, so it becomes 0, meaning no minimum.
  // sync_data_block takes the larger of this and the real header length and rounds it up to the
  // block boundary: a minimum of 1000, a header of 600 and a boundary of 512 give 1024.
  settings().minimum_headersize_out = n > 0 ? static_cast<QmrULong>(n) : 0;
  return 0;
}

int qmr_set_max_line_width(int width) {
  settings().max_line_width = width;
  return 0;
}

int qmr_set_datatype(int type) {
  settings().data_type_out = type;
  return 0;
}

int qmr_set_datavalueoffset(QmrLong offset) {
  settings().data_value_offset_out = offset;
  return 0;
}

int qmr_set_datacompression(int c) {
  settings().data_compression_out = c;
  return 0;
}

int qmr_set_bsl_input_byteorder(int order) {
  settings().bsl_input_byteorder = order;
  return 0;
}

int qmr_exit_on_fatal_error(int on) {
  // Returns the earlier setting, unlike the setters above that return 0, so a caller can switch it
  // for a while and put it back.
  const int previous = settings().exit_on_fatal_error;
  settings().exit_on_fatal_error = on != 0 ? 1 : 0;
  return previous;
}

// ---- version and debug ---------------------------------------------------------------------

const char* qmrio_version() { return "qmrio : V2.42 2012-08-30 (vorn release 4.61)"; }

void qmrio_debug(int level) {
  // The level is kept here for qmrio_debug_level and also passed to the compression, raster and
  // number modules, so one call sets them together.
  values_state().debug = level;
  cmpr_debug(level);
  raster_debug(level);
  numio_debug(level);
}

int qmrio_debug_level() { return values_state().debug; }
