#include <cctype>
#include <cstring>

#include "vornpack/command/VornInput.h"

namespace {

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

char* CopyLine(const char* s1, char* sout, int len, int conversion) {
  if (sout == nullptr || len <= 0) return sout;
  if (s1 == nullptr) s1 = "";
  int i = 0;
  for (; i < len - 1 && s1[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(s1[i]);
    if (conversion < 0) {
      sout[i] = static_cast<char>(std::tolower(c));
    } else if (conversion > 0) {
      sout[i] = static_cast<char>(std::toupper(c));
    } else {
      sout[i] = s1[i];
    }
  }
  sout[i] = '\0';
  return sout;
}

char* EditLine(int EditFlag, char* str) {
  if (str == nullptr) return str;
  for (char* p = str; *p != '\0'; ++p) {
    if (*p == '\t') *p = ' ';
  }
  if ((EditFlag & UnComment) != 0) {
    if (char* c = std::strchr(str, CommentChar)) *c = '\0';
  }
  char* out = str;
  const char* in = str;
  if ((EditFlag & Collapse) != 0) {
    for (; *in != '\0'; ++in) {
      if (!is_white(*in)) *out++ = *in;
    }
    *out = '\0';
  } else {
    // Leading white space is left for the trim; only runs that follow a character collapse.
    while (*in != '\0' && is_white(*in)) *out++ = *in++;
    while (*in != '\0') {
      if (is_white(*in)) {
        while (*in != '\0' && is_white(*in)) ++in;
        *out++ = ' ';
      } else {
        *out++ = *in++;
      }
    }
    *out = '\0';
    if ((EditFlag & Trim) != 0) {
      std::size_t n = std::strlen(str);
      while (n > 0 && is_white(str[n - 1])) str[--n] = '\0';
      std::size_t lead = 0;
      while (is_white(str[lead])) ++lead;
      if (lead > 0) std::memmove(str, str + lead, n - lead + 1);
    }
  }
  if ((EditFlag & LowerCase) != 0) {
    for (char* p = str; *p != '\0'; ++p)
      *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  } else if ((EditFlag & UpperCase) != 0) {
    for (char* p = str; *p != '\0'; ++p)
      *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  return str;
}

const char* RightFR(const char* s1, const char* s2, char* sout, int len) {
  if (s1 == nullptr) s1 = "";
  const char* found = nullptr;
  if (s2 != nullptr && s2[0] != '\0') {
    for (const char* p = std::strstr(s1, s2); p != nullptr; p = std::strstr(p + 1, s2)) {
      found = p;
    }
  }
  CopyLine(found != nullptr ? found + std::strlen(s2) : s1, sout, len, 0);
  return found;
}
