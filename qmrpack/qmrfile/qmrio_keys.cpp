// Keys and values: the key comparison that orders every list, the encoding of values,
// symbols and string symbols with their continuation keys, versions.

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

bool is_white(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Character classes of the "C" locale, which the library always runs in.
bool is_graph(char c) { return c > ' ' && c < 127; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Continuation depth: 0 without '~', the number after it when that is a positive integer
// with nothing behind it, -1 otherwise. `tilde` receives where the '~' is.
long key_depth(std::string_view key, std::size_t* tilde) {
  const std::size_t t = key.find(Continuation);
  *tilde = t;
  if (t == std::string_view::npos) return 0;
  const std::string_view digits = key.substr(t + 1);
  if (digits.empty() || digits.size() > 9) return -1;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? value : -1;
}

// The characters of a key that take part in comparisons: at most the first 64, up to the
// '~' of a continuation key, printable graphic ones only.
class ReducedKey {
 public:
  ReducedKey(std::string_view key, long depth, std::size_t tilde, bool to_upper)
      : key_(key.substr(0, std::min<std::size_t>(key.size(), QmrMaxKeyLen))), upper_(to_upper) {
    if (depth > 0 && tilde < key_.size()) key_ = key_.substr(0, tilde);
  }
  // The next character, or 0 at the end.
  char next() {
    while (pos_ < key_.size()) {
      const char c = key_[pos_++];
      if (is_graph(c)) return upper_ ? upper(c) : c;
    }
    return 0;
  }
  // All characters into `buffer` (room for 64); returns their number.
  std::size_t copy(char* buffer) {
    std::size_t n = 0;
    for (char c; (c = next()) != 0;) buffer[n++] = c;
    return n;
  }

 private:
  std::string_view key_;
  std::size_t pos_ = 0;
  bool upper_;
};

// Signed integer comparison of reduced keys: the sign taken off, leading zeros removed, the
// shorter text padded on the left with '0'.
int compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view& s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    const std::size_t nz = s.find_first_not_of('0');
    s = nz == std::string_view::npos ? std::string_view("0") : s.substr(nz);
    return negative;
  };
  const bool neg_a = strip(a);
  const bool neg_b = strip(b);
  if (neg_a != neg_b) return neg_a ? -1 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  int r = 0;
  for (std::size_t i = 0; i < n && r == 0; ++i) {
    const auto ca = static_cast<unsigned char>(i + a.size() < n ? '0' : a[i + a.size() - n]);
    const auto cb = static_cast<unsigned char>(i + b.size() < n ? '0' : b[i + b.size() - n]);
    r = (ca > cb) - (ca < cb);
  }
  return neg_a ? -r : r;
}

// The stored form of the next piece of `rest` under `key`: encoded, quoted and broken into
// lines. Soft line breaks take room that the reader counts (it keeps 2048 characters of a
// value, breaks included): with narrow lines the piece is made shorter until its stored form
// fits, so that every value written reads back whole.
std::string stored_piece(std::string_view rest, const std::string& key, std::size_t* consumed) {
  const std::size_t keylen = std::min<std::size_t>(key.size(), QmrMaxKeyLen);
  const int width = settings().max_line_width;
  auto piece = [&](std::size_t limit, std::size_t* taken) {
    return breakval(str2val_upto(rest, limit, taken), keylen, width);
  };
  std::string value = piece(QmrMaxPieceLen, consumed);
  if (value.size() <= static_cast<std::size_t>(QmrMaxValLen)) return value;
  // The largest limit whose piece fits; 4 always does (a line end, the costliest unit, counts
  // 4, so some text is always taken).
  std::size_t good = 4;
  std::size_t bad = QmrMaxPieceLen;
  while (bad - good > 1) {
    const std::size_t mid = good + (bad - good) / 2;
    std::size_t taken = 0;
    if (piece(mid, &taken).size() <= static_cast<std::size_t>(QmrMaxValLen)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  value = piece(good, consumed);
  assert(value.size() <= static_cast<std::size_t>(QmrMaxValLen) && *consumed > 0);
  return value;
}

void warn_key_length(const char* who, std::string_view key) {
  const std::string k(key);
  std::fprintf(stderr, "\nWARNING%s: The length %zu | %lu of %10s... exceeds %d\n", who, k.size(),
               static_cast<unsigned long>(k.size()), k.c_str(), QmrMaxKeyLen);
}

}  // namespace

bool has_qmr_prefix(std::string_view key, bool anycase) {
  if (key.size() < 4) return false;
  if (!anycase) return key.substr(0, 4) == "QMR_";
  return upper(key[0]) == 'Q' && upper(key[1]) == 'M' && upper(key[2]) == 'R' && key[3] == '_';
}

int compare_keys(std::string_view key1, std::string_view key2, int sortmode) {
  if (sortmode < 0 || sortmode > 2) {
    std::fprintf(stderr, "ERROR: Unknown sortmode\n");
    std::exit(-1);
  }
  const bool q1 = has_qmr_prefix(key1, true);
  const bool q2 = has_qmr_prefix(key2, true);
  if (q1 != q2) return q1 ? -1 : 1;
  std::size_t t1 = 0;
  std::size_t t2 = 0;
  const long d1 = key_depth(key1, &t1);
  const long d2 = key_depth(key2, &t2);
  ReducedKey r1(key1, d1, t1, sortmode > 0);
  ReducedKey r2(key2, d2, t2, sortmode > 0);
  int r = 0;
  if (sortmode == 2) {
    char b1[QmrMaxKeyLen];
    char b2[QmrMaxKeyLen];
    const std::size_t n1 = r1.copy(b1);
    const std::size_t n2 = r2.copy(b2);
    r = compare_numeric(std::string_view(b1, n1), std::string_view(b2, n2));
  } else {
    for (;;) {
      const auto c1 = static_cast<unsigned char>(r1.next());
      const auto c2 = static_cast<unsigned char>(r2.next());
      if (c1 != c2) {
        r = c1 < c2 ? -1 : 1;
        break;
      }
      if (c1 == 0) break;
    }
  }
  if (r != 0) return r;
  if (d1 == d2) return 0;
  if (d1 < 0) return 1;
  if (d2 < 0) return -1;
  return d1 < d2 ? -1 : 1;
}

bool continuation_key(std::string& out, std::string_view base, unsigned depth) {
  if (depth == 0) {
    out.assign(base);
    return true;
  }
  if (base.find(Continuation) != std::string_view::npos) return false;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%c%u", Continuation, depth);
  if (base.size() + std::strlen(suffix) > static_cast<std::size_t>(QmrMaxKeyLen)) return false;
  out.assign(base);
  out += suffix;
  return true;
}

std::string str2val(std::string_view s, std::size_t* consumed) {
  return str2val_upto(s, QmrMaxPieceLen, consumed);
}

std::string str2val_upto(std::string_view s, std::size_t limit, std::size_t* consumed) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    std::size_t take = 1;
    std::size_t cost = 2;
    const char* escape = nullptr;
    switch (c) {
      case '\r':
      case '\n':
        // A line end counts 4: room for a soft line break next to it.
        take = (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        escape = "\\l";
        cost = 4;
        break;
      case '{':
        escape = "\\(";
        break;
      case '}':
        escape = "\\)";
        break;
      case ';':
        escape = "\\:";
        break;
      case '\\':
        escape = "\\\\";
        break;
      default:
        cost = 1;
    }
    if (count + cost > limit) break;
    count += cost;
    if (escape != nullptr) {
      out += escape;
    } else {
      out += c;
    }
    i += take;
  }
  if (consumed != nullptr) *consumed = i;
  if (out.empty() || is_white(out.front()) || out.front() == '"' || is_white(out.back()) ||
      out.back() == '"') {
    out.insert(out.begin(), '"');
    out += '"';
  }
  return out;
}

std::string breakval(const std::string& val, std::size_t keylen, int width) {
  if (width < 2) return val;
  long first = static_cast<long>(width) - 3 - static_cast<long>(keylen);
  if (first == 0 || first == 1) first = 2;
  // Characters per line before the trailing backslash; -1: no limit.
  long limit = first < 0 ? -1 : first - 1;
  const long further = width - 1;
  std::string out;
  out.reserve(val.size() + val.size() / 8 + 8);
  long line = 0;
  std::size_t space_end = std::string::npos;  // position in `out` right after the last space
  std::size_t i = 0;
  while (i < val.size()) {
    const std::size_t unit = (val[i] == '\\' && i + 1 < val.size()) ? 2 : 1;
    const bool last_char = i + unit == val.size() && unit == 1;
    if (limit >= 0 && line + static_cast<long>(unit) > limit && line > 0 && !last_char) {
      if (space_end != std::string::npos) {
        out.insert(space_end, "\\\r\n");
        line = static_cast<long>(out.size() - (space_end + 3));
      } else {
        out += "\\\r\n";
        line = 0;
      }
      space_end = std::string::npos;
      limit = further;
      continue;  // the unit is looked at again on the new line
    }
    out.append(val, i, unit);
    line += static_cast<long>(unit);
    if (unit == 1 && val[i] == ' ') space_end = out.size();
    i += unit;
  }
  return out;
}

std::string val2str(std::string_view val) {
  // Most values need no decoding at all.
  if (!val.empty() && !is_white(val.front()) && !is_white(val.back()) &&
      val.find_first_of("\\\"\r\n") == std::string_view::npos) {
    return std::string(val);
  }
  struct Unit {
    char c;
    bool escaped;
  };
  std::vector<Unit> units;
  units.reserve(val.size());
  for (std::size_t i = 0; i < val.size(); ++i) {
    const char c = val[i];
    if (c == '\r' || c == '\n') continue;  // soft line breaks are not part of the value
    if (c != '\\') {
      units.push_back({c, false});
      continue;
    }
    if (i + 1 == val.size()) break;
    const char n = val[i + 1];
    if (n == '\r' || n == '\n') continue;  // backslash of a soft line break
    char d = n;
    switch (n) {
      case 'l':
      case 'n':
        d = '\n';
        break;
      case '(':
        d = '{';
        break;
      case ')':
        d = '}';
        break;
      case ':':
        d = ';';
        break;
      case 's':
        d = ' ';
        break;
      case 't':
        d = '\t';
        break;
      case 'f':
        d = '\f';
        break;
      case 'v':
        d = '\v';
        break;
      case 'r':
        d = '\r';
        break;
      default:
        break;
    }
    units.push_back({d, true});
    ++i;
  }
  std::size_t b = 0;
  std::size_t e = units.size();
  while (b < e && !units[b].escaped && is_white(units[b].c)) ++b;
  if (b < e && !units[b].escaped && units[b].c == '"') ++b;
  while (e > b && !units[e - 1].escaped && is_white(units[e - 1].c)) --e;
  if (e > b && !units[e - 1].escaped && units[e - 1].c == '"') --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) out += units[i].c;
  return out;
}

bool try_parse_version(const char* text, FormatVersion* version) {
  const char* p = text;
  while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  unsigned long major = 0;
  unsigned long minor = 0;
  if (std::sscanf(p, "%lu.%lu", &major, &minor) < 1) {
    std::fprintf(stderr, "SEVERE ERROR converting version string \"%s\"\n", text);
    return false;
  }
  *version = {static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor)};
  return true;
}

FormatVersion parse_version(const char* text) {
  FormatVersion version;
  if (!try_parse_version(text, &version)) std::exit(-1);
  return version;
}

std::string version_string(FormatVersion version) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%u.%2u", static_cast<unsigned>(version.Major),
                static_cast<unsigned>(version.Minor));
  for (char* p = buffer; *p != '\0'; ++p) {
    if (*p == ' ') *p = '0';
  }
  return buffer;
}

int compare_versions(FormatVersion a, FormatVersion b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  return 0;
}

std::size_t data_type_size(std::string_view name) {
  struct Type {
    const char* names[3];
    std::size_t size;
  };
  static const Type types[] = {
      {{"UnsignedByte", "Unsigned8", "UnsignedByte"}, 1},
      {{"SignedByte", "Signed8", "SignedByte"}, 1},
      {{"UnsignedShort", "Unsigned16", "UnsignedShort"}, 2},
      {{"SignedShort", "Signed16", "SignedShort"}, 2},
      {{"UnsignedInteger", "Unsigned32", "UnsignedLong"}, 4},
      {{"SignedInteger", "Signed32", "SignedLong"}, 4},
      {{"Unsigned64", "Unsigned64", "Unsigned64"}, 8},
      {{"Signed64", "Signed64", "Signed64"}, 8},
      {{"FloatValue", "FloatIEEE32", "Float"}, 4},
      {{"DoubleValue", "FloatIEEE64", "Double"}, 8},
  };
  // The first column is matched before the aliases.
  for (int column = 0; column < 3; ++column) {
    for (const Type& t : types) {
      if (compare_keys(name, t.names[column], 1) == 0) return t.size;
    }
  }
  return 0;
}

bool parse_ulong32(std::string_view text, QmrULong* value) {
  std::size_t i = 0;
  while (i < text.size() && is_white(text[i])) ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return false;
  }
  while (i < text.size() && is_white(text[i])) ++i;
  if (digits == 0 || i != text.size()) return false;
  *value = static_cast<QmrULong>(v);
  return true;
}

// ---- symbols -----------------------------------------------------------------------------

std::size_t order_form_into(std::string_view key, char* out) {
  // Compare mode 1 orders by the "QMR_" prefix, then by the reduced key (a shorter one first),
  // then by the continuation depth (0, 1, 2, ..., invalid depths last). The form spells these
  // out so that bytes compare the same way: '0' or '1', the reduced characters (all above
  // 0x20), 0x01 to end them, and for a depth other than 0 four bytes, high byte first (valid
  // depths stay below 2^30; an invalid one is all 0xFF).
  std::size_t tilde = 0;
  const long depth = key_depth(key, &tilde);
  std::size_t n = 0;
  out[n++] = has_qmr_prefix(key, true) ? '0' : '1';
  ReducedKey reduced(key, depth, tilde, true);
  for (char c; (c = reduced.next()) != 0;) out[n++] = c;
  out[n++] = '\x01';
  if (depth != 0) {
    const auto bits = depth < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(depth);
    for (int shift = 24; shift >= 0; shift -= 8)
      out[n++] = static_cast<char>((bits >> shift) & 0xFF);
  }
  return n;
}

int compare_to_form(std::string_view key, std::string_view form) {
  // The bytes of the form of `key` are made one by one and compared as they come: most keys
  // differ from the form within their first few characters.
  std::size_t i = 0;
  auto differs = [&](char c) {
    if (i == form.size()) return 1;
    const auto a = static_cast<unsigned char>(c);
    const auto b = static_cast<unsigned char>(form[i++]);
    return a == b ? 0 : a < b ? -1 : 1;
  };
  if (const int r = differs(has_qmr_prefix(key, true) ? '0' : '1')) return r;
  std::size_t tilde = 0;
  const long depth = key_depth(key, &tilde);
  ReducedKey reduced(key, depth, tilde, true);
  for (char c; (c = reduced.next()) != 0;) {
    if (const int r = differs(c)) return r;
  }
  if (const int r = differs('\x01')) return r;
  if (depth != 0) {
    const auto bits = depth < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(depth);
    for (int shift = 24; shift >= 0; shift -= 8) {
      if (const int r = differs(static_cast<char>((bits >> shift) & 0xFF))) return r;
    }
  }
  return i == form.size() ? 0 : -1;
}

std::string order_form(std::string_view key) {
  char buffer[kMaxOrderForm];
  return std::string(buffer, order_form_into(key, buffer));
}

Symbol* insert_symbol(DataBlock& block, std::string_view key, std::string_view value) {
  if (key.size() > static_cast<std::size_t>(QmrMaxKeyLen)) {
    warn_key_length("", key);
    key = key.substr(0, QmrMaxKeyLen);
  }
  Symbol* symbol = *block.SymbolList.find_or_insert(key).first;
  block.SymbolList.set_value(*symbol, value);
  return symbol;
}

Symbol* insert_symbol_root(DataBlock& block, std::string_view key, std::string_view value) {
  if (key.size() > static_cast<std::size_t>(QmrMaxKeyLen)) {
    warn_key_length("", key);
    key = key.substr(0, QmrMaxKeyLen);
  }
  // The key and value are copied before the old symbol goes: either may be a view of it.
  const std::string k(key);
  const std::string v(value);
  remove_symbol(block, k);
  return *block.SymbolList.push_front(k, v);
}

Symbol* search_symbol(DataBlock& block, std::string_view key) {
  if (key.size() > static_cast<std::size_t>(QmrMaxKeyLen)) {
    warn_key_length(" (search_symbol)", key);
    key = key.substr(0, QmrMaxKeyLen);
  }
  const auto found = block.SymbolList.find(key);
  return found != block.SymbolList.end() ? *found : nullptr;
}

bool remove_symbol(DataBlock& block, std::string_view key) {
  const auto found = block.SymbolList.find(key.substr(0, QmrMaxKeyLen));
  if (found == block.SymbolList.end()) return false;
  delete_symbol(block, found);
  return true;
}

SymbolTable::iterator delete_symbol(DataBlock& block, SymbolTable::iterator at) {
  return block.SymbolList.erase(at);
}

void free_symbol_list(DataBlock& block) { block.SymbolList.clear(); }

// ---- string symbols ------------------------------------------------------------------------

Symbol* insert_string(DataBlock& block, std::string_view base_key, std::string_view string) {
  Symbol* base = nullptr;
  std::string key;
  auto last = block.SymbolList.end();
  unsigned depth = 0;
  std::string_view rest = string;
  do {
    if (!continuation_key(key, base_key, depth)) break;
    std::size_t consumed = 0;
    const std::string value = stored_piece(rest, key, &consumed);
    Symbol* symbol = insert_symbol(block, key, value);
    if (depth == 0) {
      base = symbol;
      if (!base->String) base->String = std::make_unique<std::string>();
      base->String->assign(string);
    }
    last = block.SymbolList.find(symbol->Key);
    rest.remove_prefix(consumed);
    ++depth;
  } while (!rest.empty());
  // Pieces of a longer earlier value that follow the last piece written.
  if (last != block.SymbolList.end()) {
    for (auto next = std::next(last); next != block.SymbolList.end();) {
      if (!continuation_key(key, base_key, depth)) break;
      if (compare_keys((*next)->Key, key, 1) != 0) break;
      next = delete_symbol(block, next);
      ++depth;
    }
  }
  return base;
}

const std::string* search_string(DataBlock& block, std::string_view key) {
  const auto found = block.SymbolList.find(key.substr(0, QmrMaxKeyLen));
  if (found == block.SymbolList.end()) return nullptr;
  Symbol& base = **found;
  std::string joined = val2str(base.Value);
  std::string ckey;
  unsigned depth = 1;
  for (auto piece = std::next(found); piece != block.SymbolList.end(); ++piece, ++depth) {
    if (!continuation_key(ckey, key, depth)) break;
    if (compare_keys((*piece)->Key, ckey, 1) != 0) break;
    joined += val2str((*piece)->Value);
  }
  if (!base.String) base.String = std::make_unique<std::string>();
  *base.String = std::move(joined);
  return base.String.get();
}

bool remove_string(DataBlock& block, std::string_view key) {
  const auto found = block.SymbolList.find(key.substr(0, QmrMaxKeyLen));
  if (found == block.SymbolList.end()) return false;
  auto next = delete_symbol(block, found);
  std::string ckey;
  for (unsigned depth = 1; next != block.SymbolList.end(); ++depth) {
    if (!continuation_key(ckey, key, depth)) break;
    if (compare_keys((*next)->Key, ckey, 1) != 0) break;
    next = delete_symbol(block, next);
  }
  return true;
}

const std::string* search_general(DataBlock& block, std::string_view key) {
  const std::string* found = search_string(block, key);
  if (found != nullptr || has_qmr_prefix(key, false)) return found;
  DataBlock* general = block.Chain != nullptr ? block.Chain->File->GeneralBlock : nullptr;
  if (general == nullptr || general == &block) return nullptr;
  return search_string(*general, key);
}

}  // namespace qmrpack::detail
