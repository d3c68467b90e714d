/*
 * Asks dyn_load to fill a table of math function pointers from a shared library, then either calls
 * the pointers or inspects the one-line reason returned instead. An empty reason means success.
 */
#include "qmrpack/dynload/dynload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qmrpack::dyn_load;
using qmrpack::dyn_slot;
using qmrpack::DynSymbol;

// Both pointers start null, so the null checks below catch a success that left a slot unfilled.
struct MathTable {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

TEST(DynLoad, TheTableOrWhyNot) {
  struct Case {
    const char* name;
    const char* library;
    std::vector<const char*> symbols;
    std::string failure;  // empty: loaded; else the start of the reason
  } cases[] = {
      {"loaded", "libm.so.6", {"cos", "sqrt"}, ""},
      {"no library", "libvorn-none.so.0", {"cos"}, "libvorn-none.so.0: cannot open shared object"},
      {"first missing symbol", "libm.so.6", {"cos", "vorn_missing_a"}, "no symbol vorn_missing_a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MathTable t;
    void* slots[] = {dyn_slot(t.cos), dyn_slot(t.sqrt)};
    std::vector<DynSymbol> symbols;
    // The symbol list may be shorter than slots: "no library" asks for cos alone.
    for (std::size_t i = 0; i < c.symbols.size(); ++i) {
      // The program is searched first for the second one: it falls back to the library.
      symbols.push_back({c.symbols[i], slots[i], i == 1});
    }
    const std::string why = dyn_load(c.library, symbols.data(), symbols.size());
    if (c.failure.empty()) {
      EXPECT_EQ(why, "");
      ASSERT_NE(t.cos, nullptr);
      ASSERT_NE(t.sqrt, nullptr);
      EXPECT_EQ(t.cos(0.0), 1.0);
      EXPECT_EQ(t.sqrt(9.0), 3.0);
    } else {
      // rfind from position 0 matches only a prefix, which leaves the system's further wording
      // open.
      EXPECT_EQ(why.rfind(c.failure, 0), 0u) << why;
      EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
  }
}

}  // namespace
