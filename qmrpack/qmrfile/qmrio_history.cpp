// History lines: the argument line of the running program, recorded word by word, and the
// history lines of an input image, carried over into the header of the output image.

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "qmrpack/qmrfile/qmrio_internal.h"

namespace qmrpack::detail {

namespace {

// The argument line holds at most this many characters; the key buffers of the system are
// 1024 bytes, which every "History-<n>" key fits.
constexpr std::size_t MaxHistoryLineSize = 2049;
// Key of the argument line until qmr_read_header_history finds lines that it has to follow.
constexpr const char* default_history_line_key = "History-1";
constexpr const char* history_key_prefix = "History-";
constexpr const char* argv_key = "_argv_key";

// The argument line being built, or a line read from a header. For the argument line, required
// tells whether the next argument must be kept, and shortlen is the length up to the end of the
// last one that must; lines read from a header leave both at their defaults.
struct HistoryLine {
  std::string key;
  std::string line;
  std::size_t size = 0;  // the text holds at most size - 1 characters
  bool required = true;
  std::size_t shortlen = 0;
};

// current_key is the header key that the argument line will be stored under; while it is empty,
// qmr_write_header_history leaves that line out.
struct HistoryBlock {
  std::string key;
  std::list<HistoryLine> lines;  // read from an input header, in key order
  std::optional<HistoryLine> argv;
  std::string current_key;  // empty: none
};

// Being a list, it keeps pointers from search_history valid when other blocks are inserted.
struct HistoryState {
  std::list<HistoryBlock> blocks;
};

HistoryState& history_state() {
  static HistoryState s;
  return s;
}

// Mode 1 ignores case, so "align" and "ALIGN" name the same block.
HistoryBlock* search_history(const char* history_key) {
  if (history_key == nullptr) return nullptr;
  for (HistoryBlock& block : history_state().blocks) {
    if (compare_keys(history_key, block.key, 1) == 0) return &block;
  }
  return nullptr;
}

// An empty argument is quoted so that it still shows as a word. One that begins with a quote
// counts as quoted already and is left as it is.
bool tobequoted(std::string_view argument) {
  if (argument.empty()) return true;
  if (argument.front() == '"') return false;
  return std::any_of(argument.begin(), argument.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || std::strchr("()[]{}*", c) != nullptr;
  });
}

// Appends one argument after a blank, cut so that the line holds at most size - 1 characters; size
// must be at least 1, or the capacity wraps around. With "prog" kept, "-v" skipped and "x" kept,
// the line becomes "prog -v x" and shortlen goes 4, 4, 9: a skipped argument stays when a kept one
// follows it.
void history_line_add(HistoryLine& line, std::string_view argument) {
  std::string quoted;
  if (tobequoted(argument)) {
    quoted.reserve(argument.size() + 2);
    quoted += '"';
    quoted += argument;
    quoted += '"';
    // The view now points into quoted, which therefore has to outlive the if block.
    argument = quoted;
  }
  const std::size_t capacity = line.size - 1;
  if (!line.line.empty() && line.line.size() < capacity) line.line += ' ';
  // A full line gives room 0, and the argument is dropped without an error.
  const std::size_t room = capacity - std::min(capacity, line.line.size());
  line.line.append(argument.substr(0, std::min(room, argument.size())));
  if (line.required) line.shortlen = line.line.size();
  // A skip covers one argument only.
  line.required = true;
}

void set_result(int* pErrorValue, int* pstatus, int error, int status) {
  if (pErrorValue != nullptr) *pErrorValue = error;
  if (pstatus != nullptr) *pstatus = status;
}

// Outcome of looking up one history key of an input image.
enum class Lookup { Found, NotFound, Failed };

// The decoded value of `key` in the image or in the general block of its file. A missing image
// counts as a missing key.
Lookup read_history_string(int stream, QmrLong DataNumber, QmrLong DataChain,
                           const std::string& key, std::string& value, int* pErrorValue) {
  DataBlock* block = nullptr;
  const int opened = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
  if (opened > 0) return Lookup::NotFound;
  if (opened < 0) return Lookup::Failed;
  const std::string* found = search_general(*block, key);
  if (found == nullptr) return Lookup::NotFound;
  value = *found;
  return Lookup::Found;
}

bool write_history_string(int stream, QmrLong DataNumber, QmrLong DataChain, const std::string& key,
                          std::string_view value, int* pErrorValue) {
  DataBlock* block = nullptr;
  if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) return false;
  if (insert_string(*block, key, value) == nullptr) {
    if (pErrorValue != nullptr) *pErrorValue = CouldNotInsertSymbol;
    return false;
  }
  block->Flags.HeaderChanged = true;
  return true;
}

}  // namespace

void history_reset_state() { history_state().blocks.clear(); }

}  // namespace qmrpack::detail

using namespace qmrpack::detail;

// Starts the argument line of history_key afresh, emptying a block that exists already. It has to
// run first, because the other calls return 0 when they find no block. Returns 0 for a null key or
// when memory runs out.
int qmr_history_new(const char* history_key) {
  if (history_key == nullptr) return 0;
  try {
    HistoryBlock* block = search_history(history_key);
    if (block == nullptr) {
      auto& blocks = history_state().blocks;
      auto at = std::find_if(blocks.begin(), blocks.end(), [&](const HistoryBlock& b) {
        return compare_keys(history_key, b.key, 1) < 0;
      });
      // The new block goes in front of the first greater key, or at the end, which keeps the list
      // in key order.
      block = &*blocks.emplace(at);
      block->key = history_key;
    }
    block->lines.clear();
    block->current_key.clear();
    // If the reserve below fails, the block has no argument line and qmr_history_argv returns 0
    // for it.
    block->argv.reset();
    HistoryLine argv;
    argv.key = argv_key;
    argv.size = MaxHistoryLineSize;
    argv.line.reserve(MaxHistoryLineSize);
    block->argv = std::move(argv);
    block->current_key = default_history_line_key;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int qmr_history_argv(const char* history_key, const char* argument) {
  HistoryBlock* block = search_history(history_key);
  if (block == nullptr || !block->argv || argument == nullptr) return 0;
  try {
    history_line_add(*block->argv, argument);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Lets the next argument be dropped, which happens only if no kept argument follows it.
int qmr_history_skip(const char* history_key) {
  HistoryBlock* block = search_history(history_key);
  if (block == nullptr || !block->argv) return 0;
  block->argv->required = false;
  return 1;
}

// Cancels a skip that no argument has used up yet.
int qmr_history_take(const char* history_key) {
  HistoryBlock* block = search_history(history_key);
  if (block == nullptr || !block->argv) return 0;
  block->argv->required = true;
  return 1;
}

// Replaces the carried lines with those of the input image, counting up from History-1 to the
// first missing key. If History-1 and History-2 exist, current_key becomes History-3; a gap in the
// numbers ends the reading too. An unknown history_key gives status_error, although the error
// value is RoutineSucceeded.
int qmr_read_header_history(int stream, QmrLong DataNumber, QmrLong DataChain,
                            const char* history_key, int* pErrorValue, int* pstatus) {
  HistoryBlock* block = search_history(history_key);
  if (block == nullptr) {
    set_result(pErrorValue, pstatus, RoutineSucceeded, status_error);
    return 0;
  }
  try {
    block->lines.clear();
    // Stays empty when a lookup fails, so a later write stores the lines read so far without the
    // argument line.
    block->current_key.clear();
    std::string value;
    for (std::uint64_t c = 1;; ++c) {
      char key[64];
      std::snprintf(key, sizeof key, "%s%" PRIu64, history_key_prefix, c);
      int error = RoutineSucceeded;
      const Lookup found = read_history_string(stream, DataNumber, DataChain, key, value, &error);
      // A missing key is the normal end, so an error value left by the lookup is not passed on.
      if (found == Lookup::NotFound) {
        block->current_key = key;
        break;
      }
      if (found == Lookup::Failed) {
        set_result(pErrorValue, pstatus, error, status_error);
        return 0;
      }
      HistoryLine line;
      line.key = key;
      line.line = value.substr(0, MaxHistoryLineSize - 1);
      line.size = line.line.size() + 1;
      block->lines.push_back(std::move(line));
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded, status_success);
    return 1;
  } catch (const std::bad_alloc&) {
    set_result(pErrorValue, pstatus, CouldNotMallocMemory, status_error);
    return 0;
  }
}

// Stores the argument line under current_key, then the carried lines under their own keys. Returns
// 0 only for an unknown history_key: a failed write still returns 1 and shows in pstatus and
// pErrorValue, and lines stored before it are not taken back.
int qmr_write_header_history(int stream, QmrLong DataNumber, QmrLong DataChain,
                             const char* history_key, int* pErrorValue, int* pstatus) {
  HistoryBlock* block = search_history(history_key);
  if (block == nullptr) {
    set_result(pErrorValue, pstatus, RoutineSucceeded, status_error);
    return 0;
  }
  try {
    int error = RoutineSucceeded;
    if (block->argv && !block->current_key.empty() && !block->argv->line.empty()) {
      // Cut once: arguments that were skipped at the end are not part of the line.
      HistoryLine& argv = *block->argv;
      // The cut changes the kept line itself: "prog -v" with "-v" skipped becomes "prog", and
      // arguments added after this write continue from there.
      argv.line.resize(std::min(argv.shortlen, argv.line.size()));
      if (!write_history_string(stream, DataNumber, DataChain, block->current_key, argv.line,
                                &error)) {
        set_result(pErrorValue, pstatus, error, status_error);
        return 1;
      }
    }
    for (const HistoryLine& line : block->lines) {
      if (!write_history_string(stream, DataNumber, DataChain, line.key, line.line, &error)) {
        set_result(pErrorValue, pstatus, error, status_error);
        return 1;
      }
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded, status_success);
    return 1;
  } catch (const std::bad_alloc&) {
    set_result(pErrorValue, pstatus, CouldNotMallocMemory, status_error);
    return 1;
  }
}
