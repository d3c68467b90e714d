// The order of the symbols in written headers: format keys first, then the keys that the
// pattern table names, in table order, then the rest.

#include <cctype>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

// Builds a list of symbol pointers in output order and leaves the block's own SymbolList as it is.
// The patterns sit in one function-local static table, filled from these defaults on first use,
// replaced through qmr_keyorder_set_table and refilled by keyorder_reset_state. Keys and patterns
// both go through keyorder_strcolup before keyorder_wildcmp sees them, so matching ignores case.
const char* const keyorder_DefaultTable[] = {
    "ByteOrder",
    "DataType",
    "DataRasterConfiguration",
    "Dim_*",
    "Title",
    "Time",
    "Intensity*",
    "ExposureTime",
    "Dummy",
    "DDummy",
    "Offset_*",
    "Center_*",
    "BSize_*",
    "PSize_*",
    "Sample*",
    "WaveLength",
    "DetectorRotation_*",
    "Projection*",
    "Raster*",
    "AxisType_*",
    "Norm*",
    "Attenuator*",
    "Detector*",
    "Experiment*",
    "Gestion*",
    "Machine*",
    "Monitor*",
    "Msensi*",
    "Optics*",
    "Proposal*",
    "Psic*",
    "Session*",
    "Pslit*",
    "Slit*",
    "Station*",
    "History-*",
    "HS32*",
    "H*",
    nullptr,
};

std::vector<std::string> default_table() {
  std::vector<std::string> table;
  for (const char* const* p = keyorder_DefaultTable; *p != nullptr; ++p) table.emplace_back(*p);
  return table;
}

// The table in force (keyorder_KeyOrderTable).
std::vector<std::string>& key_order_table() {
  static std::vector<std::string> table = default_table();
  return table;
}

// At most 64 characters, printable graphic ones only, in upper case.
std::string keyorder_strcolup(std::string_view text) {
  std::string out;
  // The cut counts raw characters, so those dropped below still use up room: "Dim 1" becomes
  // "DIM1".
  const std::size_t n = std::min<std::size_t>(text.size(), QmrMaxKeyLen);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isgraph(c)) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// A '*' matches any run of characters up to the first occurrence of the character that
// follows it in the pattern.
bool keyorder_wildcmp(const std::string& key, const std::string& pattern) {
  // There is no backtracking: "A*B" matches "AXB" but not "AXBYB", since '*' stops at the first
  // 'B' and "YB" is left over.
  std::size_t k = 0;
  std::size_t p = 0;
  bool mismatch = false;
  while (k < key.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) {
        k = key.size();
        break;
      }
      if (key[k] != pattern[p]) {
        const std::size_t next = key.find(pattern[p], k);
        k = next == std::string::npos ? key.size() : next;
        // p still points at the character that was not found, so the check after the loop reports
        // the mismatch.
        if (k == key.size()) break;
      }
    }
    if (p >= pattern.size() || key[k] != pattern[p]) mismatch = true;
    ++k;
    if (p < pattern.size()) ++p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  if (p < pattern.size()) mismatch = true;
  return !mismatch;
}

}  // namespace

// Returns 0 for a match and 1 otherwise; the result gives no ordering.
int keyorder_compare(std::string_view key, std::string_view pattern) {
  return keyorder_wildcmp(keyorder_strcolup(key), keyorder_strcolup(pattern)) ? 0 : 1;
}

std::vector<Symbol*> keyorder_ordersymbols(const DataBlock& block) {
  std::vector<Symbol*> list;
  list.reserve(block.SymbolList.size());
  for (Symbol* symbol : block.SymbolList) list.push_back(symbol);
  std::vector<Symbol*> order;
  order.reserve(list.size());
  std::vector<bool> read(list.size(), false);
  std::size_t i = 0;
  // Takes only the leading run with an upper-case "QMR_"; from the first other key on, symbols go
  // through the patterns.
  for (; i < list.size() && has_qmr_prefix(list[i]->Key, false); ++i) {
    order.push_back(list[i]);
    read[i] = true;
  }
  // Each key reduced once, not once per pattern.
  std::vector<std::string> reduced_keys(list.size());
  for (std::size_t j = i; j < list.size(); ++j) reduced_keys[j] = keyorder_strcolup(list[j]->Key);
  // Patterns form the outer loop, so the first one that matches places a key: "DetectorRotation_1"
  // goes with "DetectorRotation_*" before "Detector*" is tried. Keys under one pattern keep their
  // list order.
  for (const std::string& pattern : key_order_table()) {
    const std::string reduced = keyorder_strcolup(pattern);
    for (std::size_t j = i; j < list.size(); ++j) {
      if (read[j] || !keyorder_wildcmp(reduced_keys[j], reduced)) continue;
      order.push_back(list[j]);
      read[j] = true;
    }
  }
  for (std::size_t j = i; j < list.size(); ++j) {
    if (!read[j]) order.push_back(list[j]);
  }
  return order;
}

void keyorder_reset_state() { key_order_table() = default_table(); }

}  // namespace qmrpack::detail

// A null table restores the defaults. Otherwise the array must end with nullptr; its strings are
// copied, so the caller keeps ownership. With no patterns in it, symbols come out in list order.
void qmr_keyorder_set_table(const char* const* table) {
  auto& current = qmrpack::detail::key_order_table();
  if (table == nullptr) {
    current = qmrpack::detail::default_table();
    return;
  }
  try {
    std::vector<std::string> copy;
    for (const char* const* p = table; *p != nullptr; ++p) copy.emplace_back(*p);
    // Replacing the table only once the copy is complete keeps the old one whole if an allocation
    // fails midway.
    current = std::move(copy);
  } catch (const std::bad_alloc&) {
    // Without memory the table in force stays.
  }
}

void qmr_keyorder_print_table(FILE* out) {
  unsigned i = 0;
  for (const std::string& pattern : qmrpack::detail::key_order_table()) {
    // The label is fixed text; the entries come from the table in force, which may not be the
    // default one.
    std::fprintf(out, "keyorder_DefaultTable[%u] = %s\n", i++, pattern.c_str());
  }
}
