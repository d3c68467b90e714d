// The symbol table of a block: symbol records in chunks, linked in list order, their texts in
// text chunks, and an index of record numbers sorted by the order form of their keys.

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <ostream>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

// The length of an empty text.
const unsigned char kEmptyText[1] = {0};

// Bytes of the length prefix of a text of `n` bytes.
std::size_t prefix_size(std::size_t n) { return n < 255 ? 1 : 5; }

// Text chunks grow from the first size up to the last; a text longer than a chunk gets one of
// its own.
constexpr std::size_t kFirstTextChunk = 256;
constexpr std::size_t kLastTextChunk = std::size_t{1} << 20;
// Runs of the index are split in two when they reach this length.
constexpr std::size_t kMaxRun = 512;
// Replaced texts are reclaimed once they take more than the texts in use and this much.
constexpr std::size_t kReclaimAfter = std::size_t{64} << 10;

}  // namespace

std::size_t SymbolText::size() const {
  if (text_ == nullptr) return 0;
  if (text_[0] < 255) return text_[0];
  std::uint32_t n = 0;
  std::memcpy(&n, text_ + 1, sizeof n);
  return n;
}

const char* SymbolText::data() const {
  if (text_ == nullptr) return reinterpret_cast<const char*>(kEmptyText + 1);
  return reinterpret_cast<const char*>(text_ + (text_[0] < 255 ? 1 : 5));
}

std::ostream& operator<<(std::ostream& out, const SymbolText& text) {
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

SymbolTable::~SymbolTable() { clear(); }

Symbol* SymbolTable::record(std::uint32_t n) const {
  // Chunk k < kGrowingChunks holds 16 << k records, from (2^k - 1) << 4 on; the later chunks
  // hold as many as the last of these.
  if (n >= kGrowingRecords) {
    const std::uint32_t m = n - kGrowingRecords;
    return reinterpret_cast<Symbol*>(record_chunks_[kGrowingChunks + m / kLargestChunk].get()) +
           m % kLargestChunk;
  }
  const std::uint32_t shifted = (n >> kFirstChunkBits) + 1;
  const unsigned k = static_cast<unsigned>(std::bit_width(shifted)) - 1;
  const std::uint32_t first = ((std::uint32_t{1} << k) - 1) << kFirstChunkBits;
  return reinterpret_cast<Symbol*>(record_chunks_[k].get()) + (n - first);
}

std::uint32_t SymbolTable::next_of(std::uint32_t n) const { return record(n)->next_; }

std::uint32_t SymbolTable::new_record() {
  if (free_ != npos) {
    const std::uint32_t n = free_;
    Symbol* symbol = record(n);
    free_ = symbol->next_;
    symbol->~Symbol();
    new (symbol) Symbol();
    return n;
  }
  if (records_ == npos) throw std::bad_alloc();
  const std::uint32_t n = records_;
  const std::size_t k = record_chunks_.size();
  const bool full = k < kGrowingChunks ? (n >> kFirstChunkBits) + 1 >= (std::uint32_t{1} << k)
                                       : (n - kGrowingRecords) % kLargestChunk == 0;
  if (full) {
    const std::size_t count =
        k < kGrowingChunks ? std::size_t{1} << (k + kFirstChunkBits) : kLargestChunk;
    Bytes chunk(static_cast<unsigned char*>(::operator new(count * sizeof(Symbol))));
    record_chunks_.push_back(std::move(chunk));
  }
  new (record(n)) Symbol();
  ++records_;
  return n;
}

void SymbolTable::link_before(std::uint32_t n, std::uint32_t next) {
  Symbol* symbol = record(n);
  const std::uint32_t prev = next == npos ? tail_ : record(next)->prev_;
  symbol->prev_ = prev;
  symbol->next_ = next;
  (prev == npos ? head_ : record(prev)->next_) = n;
  (next == npos ? tail_ : record(next)->prev_) = n;
  ++size_;
}

void SymbolTable::unlink(std::uint32_t n) {
  Symbol* symbol = record(n);
  (symbol->prev_ == npos ? head_ : record(symbol->prev_)->next_) = symbol->next_;
  (symbol->next_ == npos ? tail_ : record(symbol->next_)->prev_) = symbol->prev_;
  --size_;
}

const unsigned char* SymbolTable::store_text(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > UINT32_MAX) throw std::bad_alloc();
  const std::size_t prefix = prefix_size(text.size());
  const std::size_t need = prefix + text.size();
  if (text_chunks_.empty() || text_room_ - text_used_ < need) {
    std::size_t room =
        text_chunks_.empty() ? kFirstTextChunk : std::min(text_room_ * 2, kLastTextChunk);
    room = std::max(room, need);
    Bytes chunk(static_cast<unsigned char*>(::operator new(room)));
    text_chunks_.push_back(std::move(chunk));
    text_room_ = room;
    text_used_ = 0;
  }
  unsigned char* at = text_chunks_.back().get() + text_used_;
  if (prefix == 1) {
    at[0] = static_cast<unsigned char>(text.size());
  } else {
    const auto n = static_cast<std::uint32_t>(text.size());
    at[0] = 255;
    std::memcpy(at + 1, &n, sizeof n);
  }
  std::memcpy(at + prefix, text.data(), text.size());
  text_used_ += need;
  text_live_ += need;
  return at;
}

void SymbolTable::release_text(SymbolText& text) {
  if (text.text_ != nullptr) {
    const std::size_t n = prefix_size(text.size()) + text.size();
    text_live_ -= n;
    text_dead_ += n;
  }
  text.text_ = nullptr;
}

void SymbolTable::reclaim_text_room() {
  if (text_dead_ <= text_live_ || text_dead_ <= kReclaimAfter) return;
  // The texts in use move into new chunks, in list order.
  std::vector<Bytes> old = std::move(text_chunks_);
  text_chunks_.clear();
  text_used_ = 0;
  text_room_ = 0;
  text_live_ = 0;
  text_dead_ = 0;
  for (std::uint32_t n = head_; n != npos; n = record(n)->next_) {
    Symbol* symbol = record(n);
    symbol->Key.text_ = store_text(symbol->Key.view());
    symbol->Value.text_ = store_text(symbol->Value.view());
  }
}

void SymbolTable::refresh(Run& run) const {
  run.last_len =
      static_cast<std::uint8_t>(order_form_into(record(run.ids.back())->Key.view(), run.last));
}

SymbolTable::Place SymbolTable::lower_bound(std::string_view form) const {
  // The first run whose last key does not order before the form.
  const auto run_at = std::partition_point(runs_.begin(), runs_.end(),
                                           [&](const Run& run) { return run.last_form() < form; });
  const auto r = static_cast<std::size_t>(run_at - runs_.begin());
  if (r == runs_.size()) return {r, 0};
  const std::vector<std::uint32_t>& ids = run_at->ids;
  const auto at = std::partition_point(ids.begin(), ids.end(), [&](std::uint32_t n) {
    return compare_to_form(record(n)->Key.view(), form) < 0;
  });
  return {r, static_cast<std::size_t>(at - ids.begin())};
}

std::uint32_t SymbolTable::at_place(Place place) const {
  return place.run < runs_.size() ? runs_[place.run].ids[place.at] : npos;
}

void SymbolTable::index_insert(Place place, std::uint32_t n) {
  if (runs_.empty()) {
    Run run;
    run.ids.push_back(n);
    refresh(run);
    runs_.push_back(std::move(run));
    return;
  }
  if (place.run == runs_.size()) place = {runs_.size() - 1, runs_.back().ids.size()};
  Run& run = runs_[place.run];
  // Either the record number is in the index afterwards, or nothing changed.
  run.ids.insert(run.ids.begin() + static_cast<std::ptrdiff_t>(place.at), n);
  if (place.at + 1 == run.ids.size()) refresh(run);
  if (run.ids.size() < kMaxRun) return;
  try {
    Run upper;
    upper.ids.assign(run.ids.begin() + kMaxRun / 2, run.ids.end());
    refresh(upper);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(place.run) + 1, std::move(upper));
    Run& lower = runs_[place.run];
    lower.ids.resize(kMaxRun / 2);
    refresh(lower);
  } catch (const std::bad_alloc&) {
    // The run stays long; it is split with a later insertion.
  }
}

void SymbolTable::index_erase(std::uint32_t n) {
  char buffer[kMaxOrderForm];
  const std::size_t len = order_form_into(record(n)->Key.view(), buffer);
  const Place place = lower_bound(std::string_view(buffer, len));
  Run& run = runs_[place.run];
  run.ids.erase(run.ids.begin() + static_cast<std::ptrdiff_t>(place.at));
  if (run.ids.empty()) {
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(place.run));
  } else if (place.at == run.ids.size()) {
    refresh(run);
  }
}

SymbolTable::iterator SymbolTable::find(std::string_view key) const {
  char buffer[kMaxOrderForm];
  const std::string_view form(buffer, order_form_into(key, buffer));
  const std::uint32_t n = at_place(lower_bound(form));
  if (n == npos || compare_to_form(record(n)->Key.view(), form) != 0) return end();
  return {this, n};
}

std::pair<SymbolTable::iterator, bool> SymbolTable::find_or_insert(std::string_view key) {
  char buffer[kMaxOrderForm];
  const std::string_view form(buffer, order_form_into(key, buffer));
  // One search of the index finds the key or, when it is missing, the first greater key.
  const Place place = lower_bound(form);
  const std::uint32_t found = at_place(place);
  if (found != npos && compare_to_form(record(found)->Key.view(), form) == 0) {
    return {iterator(this, found), false};
  }
  std::uint32_t next = npos;
  if (form[0] == '0' ? format_keys_sorted_ : other_keys_sorted_) {
    next = found;
  } else {
    next = head_;
    while (next != npos && compare_to_form(record(next)->Key.view(), form) < 0) {
      next = record(next)->next_;
    }
  }
  // The key is stored before the record is linked, so that a failed allocation leaves the
  // table as it was.
  const unsigned char* text = store_text(key);
  std::uint32_t n = npos;
  try {
    n = new_record();
    record(n)->Key.text_ = text;
    index_insert(place, n);
  } catch (...) {
    if (n != npos) {
      SymbolText dropped;
      dropped.text_ = text;
      release_text(dropped);
      record(n)->Key.text_ = nullptr;
      record(n)->next_ = free_;
      free_ = n;
    }
    throw;
  }
  link_before(n, next);
  return {iterator(this, n), true};
}

SymbolTable::iterator SymbolTable::push_front(std::string_view key, std::string_view value) {
  char buffer[kMaxOrderForm];
  const std::string_view form(buffer, order_form_into(key, buffer));
  if (head_ != npos) {
    if (compare_to_form(record(head_)->Key.view(), form) < 0) {
      format_keys_sorted_ = false;
      if (form[0] != '0') other_keys_sorted_ = false;
    }
  }
  const Place place = lower_bound(form);
  const std::uint32_t n = new_record();
  Symbol* symbol = record(n);
  symbol->Key.text_ = store_text(key);
  symbol->Value.text_ = store_text(value);
  index_insert(place, n);
  link_before(n, head_);
  return {this, n};
}

void SymbolTable::set_value(Symbol& symbol, std::string_view value) {
  if (symbol.Value.view() == value) return;
  // The new text is stored before the old one is given up: `value` may be a view of it.
  const unsigned char* text = store_text(value);
  release_text(symbol.Value);
  symbol.Value.text_ = text;
  reclaim_text_room();
}

SymbolTable::iterator SymbolTable::erase(iterator at) {
  const std::uint32_t n = at.at_;
  Symbol* symbol = record(n);
  const std::uint32_t next = symbol->next_;
  index_erase(n);
  unlink(n);
  release_text(symbol->Key);
  release_text(symbol->Value);
  symbol->String.reset();
  symbol->next_ = free_;
  free_ = n;
  reclaim_text_room();
  return {this, next};
}

void SymbolTable::clear() {
  for (std::uint32_t n = 0; n < records_; ++n) record(n)->~Symbol();
  record_chunks_.clear();
  records_ = 0;
  free_ = npos;
  head_ = npos;
  tail_ = npos;
  size_ = 0;
  text_chunks_.clear();
  text_used_ = 0;
  text_room_ = 0;
  text_live_ = 0;
  text_dead_ = 0;
  runs_.clear();
  format_keys_sorted_ = true;
  other_keys_sorted_ = true;
}

}  // namespace qmrpack::detail
