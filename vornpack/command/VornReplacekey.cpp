#include "vornpack/command/VornReplacekey.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "qmrpack/names/filename.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornExpression.h"

namespace {

// Every single one of these ends a field of a header value.
constexpr const char* kWhiteSpace = " \t\r\n\f\v";

struct Context {
  CmdBlk* pcb;
  ImgBlk* ib;
  const VornLong* Num;
  VornLong npar;   // field of the keys of the top level
  VornLong blkno;  // the caller's block, the default of every key
  VornLong last;   // last block
  int test;
};

// A text that takes characters only up to its capacity; what does not fit is dropped, so
// that reading the input goes on independently of how much of it can be kept.
class Sink {
 public:
  Sink(std::string& text, std::size_t capacity) : text_(text), capacity_(capacity) {}
  bool full() const { return text_.size() >= capacity_; }
  void put(char c) {
    if (!full()) text_.push_back(c);
  }
  void put(std::string_view s) {
    if (!full()) text_.append(s.substr(0, capacity_ - text_.size()));
  }

 private:
  std::string& text_;
  std::size_t capacity_;
};

VornLong clamp_block(VornLong block, const Context& cx) {
  return std::clamp<VornLong>(block, 0, cx.last);
}

// Header values come from input blocks; with a single block there is only block 0.
VornLong header_block(VornLong block, const Context& cx) {
  return std::min<VornLong>(std::max<VornLong>(block, 1), cx.last);
}

bool starts_with(const std::string& key, std::string_view word) {
  return std::string_view(key).substr(0, word.size()) == word;
}

std::string file_name(const ImgBlk& block) {
  return std::string(block.FileName, strnlen(block.FileName, sizeof block.FileName));
}

// Field 1 starts at the beginning; every white-space character ends a field, so that two in a
// row enclose an empty field. A field beyond the last one is empty.
std::string select_field(const std::string& value, VornLong field) {
  if (field <= 0) return value;
  std::size_t pos = 0;
  for (VornLong n = 1; n < field; ++n) {
    pos = value.find_first_of(kWhiteSpace, pos);
    if (pos == std::string::npos) return std::string();
    ++pos;
  }
  const std::size_t end = value.find_first_of(kWhiteSpace, pos);
  return value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Value of `key` in the header of the current image of block `hb`; false when the block is
// not read from a file or the value cannot be read.
bool header_value(const Context& cx, VornLong hb, const std::string& key, std::string& value) {
  const ImgBlk& block = cx.ib[hb];
  if ((block.StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) != 0) return false;
  const VornLong number = cx.Num != nullptr ? cx.Num[hb] : 1;
  if (cx.test > 1) {
    std::printf("    in spkey: key cannot be read from file (block=%ld)\n", static_cast<long>(hb));
    std::printf("              stream=%d, DataNumber=%ld, DataChain=%d, key=%s\n", block.Stream,
                static_cast<long>(number), static_cast<int>(block.Memory.V), key.c_str());
  }
  std::array<char, IO_len> line{};
  int err = 0;
  int status = status_success;
  const int found = qmr_read_header_line(block.Stream, number, block.Memory.V, key.c_str(),
                                         line.data(), &err, &status);
  if (found == 0 || status != status_success) return false;
  value.assign(line.data());
  return true;
}

void spkey(const Context& cx, const char*& in, Sink& out, VornLong npar, int depth);

// Reads one block or field item up to ',' or ']' (not consumed) or the end of the input,
// replacing nested keys with field 1. Characters beyond the capacity are read and dropped.
void read_item(const Context& cx, const char*& in, Sink& item, int depth) {
  while (*in != '\0' && *in != VORNRPK_END && *in != VORNRPK_SEPARATOR) {
    const char c = *in++;
    if (c == VORNRPK_START && depth < VORNRPK_MAXDEPTH) {
      spkey(cx, in, item, 1, depth + 1);
    } else {
      item.put(c);
    }
  }
}

// Reads an item and evaluates it as long expression; false (value untouched) when it fails.
bool spnum(const Context& cx, const char*& in, int depth, VornLong* value) {
  std::string text;
  Sink item(text, VORNRPK_VALLEN - 1);
  read_item(cx, in, item, depth);
  int status = Success;
  const VornLong v = longexpr(text.c_str(), &status);
  if (status != Success) return false;
  *value = v;
  return true;
}

// Replaces the key whose '[' has just been read and writes the result into `out`. The
// recursion through nested keys is bounded by VORNRPK_MAXDEPTH: deeper, '[' is an ordinary
// character, so that no input can exhaust the stack.
void spkey(const Context& cx, const char*& in, Sink& out, VornLong npar, int depth) {
  const char* const start = in;
  VornLong kb = clamp_block(cx.blkno, cx);
  VornLong hb = header_block(kb, cx);
  VornLong field = npar;

  std::string key;
  Sink keytext(key, VORNRPK_KEYLEN);
  bool items = false;
  // A full key text ends the reading, but not before a ']' or ',' that directly follows it:
  // a key of exactly the longest length keeps its block and field.
  while (*in != '\0') {
    if (*in == VORNRPK_END) {
      ++in;
      break;
    }
    if (*in == VORNRPK_SEPARATOR) {
      ++in;
      items = true;
      break;
    }
    if (keytext.full()) break;
    const char c = *in++;
    if (c == VORNRPK_START && depth < VORNRPK_MAXDEPTH) {
      spkey(cx, in, keytext, 1, depth + 1);
    } else {
      keytext.put(c);
    }
  }

  if (items) {
    VornLong v = 0;
    if (spnum(cx, in, depth, &v)) {
      kb = clamp_block(v, cx);
      hb = header_block(kb, cx);
    }
    if (*in == VORNRPK_SEPARATOR) {
      ++in;
      if (spnum(cx, in, depth, &v)) field = v;
    }
    while (*in == VORNRPK_SEPARATOR) {
      ++in;
      std::string ignored;
      Sink skip(ignored, 0);
      read_item(cx, in, skip, depth);
    }
    if (*in == VORNRPK_END) ++in;
  }

  const ImgBlk& block = cx.ib[kb];
  std::string value;
  bool replaced = true;
  if (starts_with(key, "FNUM")) {
    value = std::to_string(block.FileNumber);
  } else if (starts_with(key, "LNUM")) {
    value = std::to_string(block.LoopNumber);
  } else if (starts_with(key, "INUM")) {
    value = std::to_string(cx.Num != nullptr ? cx.Num[kb] : 1);
  } else if (starts_with(key, "MNUM")) {
    value = std::to_string(block.Memory.V);
  } else if (starts_with(key, "FNAME")) {
    value = file_name(block);
  } else if (starts_with(key, "FPATH")) {
    std::array<char, VORNRPK_VALLEN> path{};
    const std::string name = file_name(block);
    replaced = filename_path(path.data(), path.size(), name.c_str()) != nullptr;
    if (replaced) value.assign(path.data());
  } else if (starts_with(key, "CYCLES")) {
    value = std::to_string(cx.pcb->Cycles);
  } else {
    replaced = header_value(cx, hb, key, value);
    if (replaced) value = select_field(value, field);
  }

  if (replaced) {
    out.put(value);
  } else {
    out.put(VORNRPK_START);
    out.put(std::string_view(start, static_cast<std::size_t>(in - start)));
  }
}

// Copies the input and replaces every key; stops when the output is full.
void spstring(const Context& cx, const char* in, Sink& out) {
  while (*in != '\0' && !out.full()) {
    const char c = *in++;
    if (c == VORNRPK_START) {
      spkey(cx, in, out, cx.npar, 1);
    } else {
      out.put(c);
    }
  }
}

}  // namespace

char* replacekey(char* buffer, std::size_t buflen, const char* string, VornLong npar, CmdBlk* pcb,
                 ImgBlk* ib, const VornLong* Num, int blkno, int* pstatus) {
  int local_status = Success;
  if (pstatus == nullptr) pstatus = &local_status;
  *pstatus = Success;
  if (buffer == nullptr || buflen == 0) {
    *pstatus = Failed;
    return nullptr;
  }
  const int test = pcb != nullptr ? pcb->TestBit : 0;
  if (test > 1) std::printf(" -- replacekey\n");
  if (string == nullptr) string = "";

  // The result is built apart from `buffer`, which may be the input itself.
  std::string result;
  Sink out(result, buflen - 1);
  if (pcb == nullptr || ib == nullptr || pcb->ImgBlkLen <= 0) {
    out.put(std::string_view(string));
  } else {
    const Context cx{pcb, ib, Num, npar, blkno, static_cast<VornLong>(pcb->ImgBlkLen - 1), test};
    spstring(cx, string, out);
  }
  std::memcpy(buffer, result.data(), result.size());
  buffer[result.size()] = '\0';
  if (test > 2) std::printf(" -- replacekey: value = %s\n", buffer);
  return buffer;
}

char* linekeyvalue(char* buffer, std::size_t buflen, const char* string, VornLong npar, CmdBlk* pcb,
                   ImgBlk* ib, const VornLong* Num, int blkno, int* pstatus) {
  char* value = replacekey(buffer, buflen, string, npar, pcb, ib, Num, blkno, pstatus);
  if (value != nullptr && pcb != nullptr && pcb->TestBit != 0) {
    std::printf("linekeyvalue: string=%s, npar=%ld, value=%s\n", string != nullptr ? string : "",
                static_cast<long>(npar), value);
  }
  return value;
}

namespace {

// The text of `string` with its keys replaced (field 1), ready to be evaluated; false when the
// replacement failed.
bool keyvalue_line(std::array<char, VORNRPK_BUFLEN>& line, const char* string, CmdBlk* pcb,
                   ImgBlk* ib, const VornLong* Num, int blkno, int* pstatus) {
  return replacekey(line.data(), line.size(), string, 1, pcb, ib, Num, blkno, pstatus) != nullptr &&
         *pstatus == Success;
}

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

VornLong longkeyvalue(const char* string, CmdBlk* pcb, ImgBlk* ib, const VornLong* Num, int blkno,
                      int* pstatus) {
  int local_status = Success;
  if (pstatus == nullptr) pstatus = &local_status;
  std::array<char, VORNRPK_BUFLEN> line{};
  if (!keyvalue_line(line, string, pcb, ib, Num, blkno, pstatus)) return 0;
  const VornLong value = longexpr(line.data(), pstatus);
  if (*pstatus != Success) {
    SetVornErrorMessage(line.data());
  } else if (pcb != nullptr && pcb->TestBit != 0) {
    std::printf("longkeyvalue: string=%s, line=%s, value=%ld\n", text_or_empty(string), line.data(),
                static_cast<long>(value));
  }
  return value;
}

float floatkeyvalue(const char* string, CmdBlk* pcb, ImgBlk* ib, const VornLong* Num, int blkno,
                    int* pstatus) {
  int local_status = Success;
  if (pstatus == nullptr) pstatus = &local_status;
  std::array<char, VORNRPK_BUFLEN> line{};
  if (!keyvalue_line(line, string, pcb, ib, Num, blkno, pstatus)) return 0.0f;
  const float value = floatexpr(line.data(), pstatus);
  if (*pstatus != Success) {
    SetVornErrorMessage(line.data());
  } else if (pcb != nullptr && pcb->TestBit != 0) {
    std::printf("floatkeyvalue: string=%s, line=%s, value=%g\n", text_or_empty(string), line.data(),
                static_cast<double>(value));
  }
  return value;
}

double doublekeyvalue(const char* string, CmdBlk* pcb, ImgBlk* ib, const VornLong* Num, int blkno,
                      int* pstatus) {
  int local_status = Success;
  if (pstatus == nullptr) pstatus = &local_status;
  std::array<char, VORNRPK_BUFLEN> line{};
  if (!keyvalue_line(line, string, pcb, ib, Num, blkno, pstatus)) return 0.0;
  const double value = doubleexpr(line.data(), pstatus);
  if (*pstatus != Success) {
    SetVornErrorMessage(line.data());
  } else if (pcb != nullptr && pcb->TestBit != 0) {
    std::printf("doublekeyvalue: string=%s, line=%s, value=%g\n", text_or_empty(string),
                line.data(), value);
  }
  return value;
}
