// The table of constants and units, built on first use.

#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "qmrpack/expr/numio.h"
#include "qmrpack/expr/numio_internal.h"

namespace {

// Longest base name a prefix family accepts (the squared and cubed families one less, for
// the appended digit).
constexpr std::size_t MaxBaseLen = 64;

// Descending key order: the first key in list order that is a prefix of a text is the
// longest such key.
using ConstantTable = std::map<std::string, DPConstant, std::greater<>>;

// Holds what the functions below share: the sorted table, the length that bounds prefix searches
// and the flag telling whether the built-in entries are in. dpconstant_insert fills it,
// dpconstant_init loads the built-in rows through that same insert, dpconstant_search and
// dpconstant_print read it, and dpconstant_free puts all three members back to their starting
// values. Searching does not build the table, so a caller that wants the built-in names must run
// dpconstant_init first.
struct ConstantState {
  ConstantTable table;
  // Length of the longest key inserted so far. The prefix search looks at no more characters than
  // this, so a key longer than the recorded length could not be found that way.
  std::size_t maxkeylen = 0;
  // Set once build_table has gone through completely. After a first build that stopped halfway it
  // stays false, and the next dpconstant_count tries again.
  bool DPConstantInit = false;
};

// Constructed on the first call, so the table is usable whichever function runs first, even from
// the initialiser of a static object in another source file.
ConstantState& state() {
  static ConstantState s;
  return s;
}

// The position in kPrefixes also selects the entry of kPrefixSquares and kPrefixCubes, so a prefix
// added, removed or moved must change all three arrays alike.
struct Prefix {
  const char* name;
  double factor;
};

// The 20 prefixes in insertion order; the empty one is the base unit itself.
constexpr Prefix kPrefixes[] = {
    {"Y", 1e24}, {"Z", 1e21},  {"E", 1e18},  {"P", 1e15},  {"T", 1e12},  {"G", 1e9},   {"M", 1e6},
    {"k", 1e3},  {"h", 1e2},   {"", 1.0},    {"d", 1e-1},  {"c", 1e-2},  {"m", 1e-3},  {"u", 1e-6},
    {"n", 1e-9}, {"p", 1e-12}, {"f", 1e-15}, {"a", 1e-18}, {"z", 1e-21}, {"y", 1e-24},
};

// Squares and cubes of the prefix factors, spelled out so that each is the double nearest
// to the exact power of ten rather than a product of rounded factors.
constexpr double kPrefixSquares[] = {1e48,  1e42,  1e36,  1e30,  1e24,  1e18, 1e12,
                                     1e6,   1e4,   1.0,   1e-2,  1e-4,  1e-6, 1e-12,
                                     1e-18, 1e-24, 1e-30, 1e-36, 1e-42, 1e-48};
// Same order as kPrefixes: position 11 is "c" with 1e-2, and its cube here is 1e-6, which makes
// "cm3" 1e-6 m3.
constexpr double kPrefixCubes[] = {1e72,  1e63,  1e54,  1e45,  1e36,  1e27, 1e18,
                                   1e9,   1e6,   1.0,   1e-3,  1e-6,  1e-9, 1e-18,
                                   1e-27, 1e-36, 1e-45, 1e-54, 1e-63, 1e-72};

// Inserts one prefix family: power 1, 2 or 3 of the base value and of the prefix factors.
int insert_family(const char* Quantity, const char* Unit, const char* Baseunit, double Basevalue,
                  int power) {
  if (!Baseunit) return -1;
  const std::size_t maxlen = power == 1 ? MaxBaseLen : MaxBaseLen - 1;
  if (std::strlen(Baseunit) > maxlen) return -1;
  const std::string suffix = power == 1 ? "" : std::to_string(power);
  // The base value is multiplied out here while the prefix power comes from a table: a base of
  // 0.01 with power 2 gives 1e-4, and its "k" entry gets 1e-4 * 1e6 = 100.
  double basepow = Basevalue;
  if (power >= 2) basepow *= Basevalue;
  if (power >= 3) basepow *= Basevalue;
  for (std::size_t i = 0; i < std::size(kPrefixes); ++i) {
    const double factor = power == 1   ? kPrefixes[i].factor
                          : power == 2 ? kPrefixSquares[i]
                                       : kPrefixCubes[i];
    // Prefix, base and digit are joined without separators: "k", "m" and power 2 give "km2". The
    // empty prefix yields the plain "m2".
    const std::string key = std::string(kPrefixes[i].name) + Baseunit + suffix;
    // A failure ends the family at once; the keys inserted before it stay in the table.
    if (dpconstant_insert(Quantity, Unit, key.c_str(), basepow * factor, nullptr) != 0) return -1;
  }
  return 0;
}

// One key with its finished value, for names that take no prefixes or just a few that are listed
// as rows of their own. The unit may be null.
struct Plain {
  const char* key;
  double value;
  const char* quantity;
  const char* unit;
};

// Stops at the first row that fails and leaves the earlier rows in place. Zero means success, so
// callers treat a non-zero result as an error.
int insert_all(const Plain* rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (dpconstant_insert(rows[i].quantity, rows[i].unit, rows[i].key, rows[i].value, nullptr))
      return -1;
  }
  return 0;
}

// Loads the built-in entries through the insert functions, so a second run over a partly filled
// table rewrites values instead of duplicating keys. The order of the groups does not affect
// lookup, because the map sorts the keys. It would matter if two rows had the same key: the later
// value would win.
int build_table() {
  constexpr double pi = 3.141592653589793;
  constexpr double u0 = 4.0 * pi * 1e-7;
  constexpr double c = 299792458.0;
  // Used both for the electron charge and as the joules in one "eV", so the two entries cannot
  // drift apart. "keV" becomes 1.60217653e-16 J.
  constexpr double ec = 1.60217653e-19;
  constexpr double lbf = 4.4482216152605;
  constexpr double in = 0.0254;

  // Values are expressed in the unit of the last column, so "deg" is pi / 180 rad and "arcmin" a
  // sixtieth of that, pi / 10800. "inf" is the largest finite double, not the IEEE infinity. "k"
  // and "h" are physical constants here although they also serve as prefixes, which is no conflict
  // because a prefix is never stored without a base.
  static const Plain head[] = {
      {"inf", 1.7976931348623157e308, "infinity", nullptr},
      {"gamma", 0.5772156649015329, "gamma number", nullptr},
      {"pi", pi, "pi number", nullptr},
      {"e", 2.718281828459045, "Euler number", nullptr},
      {"rad", 1.0, "angle", "rad"},
      {"mrad", 1e-3, "angle", "rad"},
      {"urad", 1e-6, "angle", "rad"},
      {"deg", pi / 180.0, "angle", "rad"},
      {"mdeg", pi / 180.0 * 1e-3, "angle", "rad"},
      {"udeg", pi / 180.0 * 1e-6, "angle", "rad"},
      {"gon", pi / 200.0, "angle", "rad"},
      {"mgon", pi / 200.0 * 1e-3, "angle", "rad"},
      {"ugon", pi / 200.0 * 1e-6, "angle", "rad"},
      {"arcmin", pi / 10800.0, "angle", "rad"},
      {"arcsec", pi / 648000.0, "angle", "rad"},
      {"sr", 1.0, "spherical angle", "sr"},
      {"k", 1.3806505e-23, "Boltzmann constant", "J/K"},
      {"me", 9.1093826e-31, "electron rest mass", "kg"},
      {"mp", 1.67262171e-27, "proton rest mass", "kg"},
      {"md", 3.34358335e-27, "deuteron rest mass", "kg"},
      {"mn", 1.67492728e-27, "neutron rest mass", "kg"},
      {"NA", 6.0221415e23, "Avogadro number", "1/mol"},
      {"re", 2.817940325e-15, "classical electron radius", "m"},
      {"c", c, "velocity of light", "m/s"},
      {"ec", ec, "electron charge", "C"},
      {"h", 6.6260693e-34, "Planck constant", "J*s"},
      {"gN", 6.6742e-11, "gravitational constant", "m3/kg/s2"},
      {"ga", 9.80665, "gravitational acceleration", "m/s2"},
      {"u0", u0, "permeability of vacuum", "H/m"},
      {"e0", 1.0 / (u0 * c * c), "permittivity of vacuum", "F/m"},
  };
  if (insert_all(head, std::size(head))) return -1;

  struct Family {
    const char* base;
    double value;
    const char* quantity;
    const char* unit;
  };
  // Each row expands to 20 keys. "G" is stored as 1e-4 T, so "kG" comes out as 0.1 T.
  static const Family electric[] = {
      {"C", 1.0, "electric charge", "C"},
      {"V", 1.0, "voltage", "V"},
      {"F", 1.0, "electric capacity", "F"},
      {"Ohm", 1.0, "electric resistance", "Ohm"},
      {"S", 1.0, "electric conductivity", "S"},
      {"T", 1.0, "magnetic induction", "T"},
      {"G", 1e-4, "magnetic induction", "T"},
      {"Wb", 1.0, "magnetic flux", "Wb"},
      {"H", 1.0, "magnetic inductivity", "H"},
      {"A", 1.0, "electric current", "A"},
      {"s", 1.0, "time", "s"},
  };
  for (const Family& f : electric) {
    if (dpconstant_insert_unit(f.quantity, f.unit, f.base, f.value)) return -1;
  }

  // Plain rows, so no prefixed forms arise. The hour is "hr" because "h" already holds the Planck
  // constant.
  static const Plain times[] = {
      {"min", 60.0, "time", "s"}, {"hr", 3600.0, "time", "s"}, {"d", 86400.0, "time", "s"}};
  if (insert_all(times, std::size(times))) return -1;
  if (dpconstant_insert_unit2("time^2", "s2", "s", 1.0)) return -1;
  if (dpconstant_insert_unit("frequency", "1/s", "Hz", 1.0)) return -1;
  if (dpconstant_insert_unit("length", "m", "m", 1.0)) return -1;

  // "kn" is derived from the 1852 m of "sm" per 3600 s, about 0.5144 m/s.
  static const Plain lengths[] = {
      {"in", in, "length", "m"},     {"ft", 0.3048, "length", "m"},
      {"yd", 0.9144, "length", "m"}, {"mile", 1609.344, "length", "m"},
      {"sm", 1852.0, "length", "m"}, {"kn", 1852.0 / 3600.0, "speed", "m/s"},
  };
  if (insert_all(lengths, std::size(lengths))) return -1;
  if (dpconstant_insert_unit2("area", "m2", "m", 1.0)) return -1;

  static const Plain areas[] = {
      {"b", 1e-28, "area", "m2"}, {"a", 100.0, "area", "m2"}, {"ha", 10000.0, "area", "m2"}};
  if (insert_all(areas, std::size(areas))) return -1;
  if (dpconstant_insert_unit3("volume", "m3", "m", 1.0)) return -1;
  if (dpconstant_insert_unit("volume", "m3", "l", 0.001)) return -1;
  // The family is built on the gram while values are in kilograms: "g" is 0.001, and "kg" becomes
  // 0.001 * 1e3 = 1.
  if (dpconstant_insert_unit("mass", "kg", "g", 0.001)) return -1;

  static const Plain masses[] = {{"lb", 0.45359237, "mass", "kg"},
                                 {"oz", 0.0283495, "mass", "kg"},
                                 {"amu", 1.66053886e-27, "mass", "kg"}};
  if (insert_all(masses, std::size(masses))) return -1;
  if (dpconstant_insert_unit("molecular amount", "mol", "mol", 1.0)) return -1;
  if (dpconstant_insert_unit("energy", "J", "J", 1.0)) return -1;
  if (dpconstant_insert_unit("energy", "J", "eV", ec)) return -1;
  if (dpconstant_insert_unit("energy", "J", "cal", 4.1868)) return -1;

  // The temperature entries give the size of one degree, without any offset: 9 degF are 5 K.
  // Converting a reading between scales needs the offset as well, which functions such as degF2K(
  // add.
  static const Plain temperatures[] = {
      {"erg", 1e-7, "energy", "J"},
      {"K", 1.0, "temperature", "K"},
      {"mK", 1e-3, "temperature", "K"},
      {"uK", 1e-6, "temperature", "K"},
      {"degK", 1.0, "temperature", "K"},
      {"degC", 1.0, "temperature", "K"},
      {"degF", 0.5555555555555556, "temperature", "K"},
  };
  if (insert_all(temperatures, std::size(temperatures))) return -1;
  if (dpconstant_insert_unit("power", "W", "W", 1.0)) return -1;
  if (dpconstant_insert_unit("force", "N", "N", 1.0)) return -1;

  static const Plain forces[] = {
      {"p", 0.00980665, "force", "N"},
      {"lbf", lbf, "force", "N"},
      {"pdl", 0.138255, "force", "N"},
      {"dyn", 1e-5, "force", "N"},
  };
  if (insert_all(forces, std::size(forces))) return -1;
  if (dpconstant_insert_unit("pressure", "Pa", "Pa", 1.0)) return -1;
  if (dpconstant_insert_unit("pressure", "Pa", "bar", 100000.0)) return -1;

  // "psi" is computed as force over area, lbf / (in * in), about 6894.76 Pa. The byte units with
  // an "i" are powers of two written as hexadecimal literals, which a double holds exactly:
  // "KiByte" is 1024 where "kByte" is 1000.
  static const Plain rest[] = {
      {"atm", 101325.0, "physical atmospheric pressure", "Pa"},
      {"at", 98066.5, "technical atmospheric pressure", "Pa"},
      {"psi", lbf / (in * in), "pressure", "Pa"},
      {"Torr", 133.3224, "pressure", "Pa"},
      {"Byte", 1.0, "Byte", "Byte"},
      {"kByte", 1e3, "KiloByte", "Byte"},
      {"MByte", 1e6, "MegaByte", "Byte"},
      {"GByte", 1e9, "GigaByte", "Byte"},
      {"TByte", 1e12, "TeraByte", "Byte"},
      {"PByte", 1e15, "PetaByte", "Byte"},
      {"EByte", 1e18, "ExaByte", "Byte"},
      {"ZByte", 1e21, "ZettaByte", "Byte"},
      {"YByte", 1e24, "YottaByte", "Byte"},
      {"KiByte", 0x1p10, "KibiByte", "Byte"},
      {"MiByte", 0x1p20, "MebiByte", "Byte"},
      {"GiByte", 0x1p30, "GibiByte", "Byte"},
      {"TiByte", 0x1p40, "TebiByte", "Byte"},
      {"PiByte", 0x1p50, "PebiByte", "Byte"},
      {"EiByte", 0x1p60, "ExbiByte", "Byte"},
      {"ZiByte", 0x1p70, "ZebiByte", "Byte"},
      {"YiByte", 0x1p80, "YobiByte", "Byte"},
  };
  return insert_all(rest, std::size(rest));
}

// Quantity and Unit are empty for entries inserted at debug level 0 or without these texts, so
// each combination has its own format and no empty parentheses are printed.
void print_entry(FILE* out, const DPConstant& e) {
  const char* key = e.Key.c_str();
  if (!e.Unit.empty() && !e.Quantity.empty())
    fprintf(out, "   '%s' = %lg %s (%s)\n", key, e.Value, e.Unit.c_str(), e.Quantity.c_str());
  else if (!e.Unit.empty())
    fprintf(out, "   '%s' = %lg %s\n", key, e.Value, e.Unit.c_str());
  else if (!e.Quantity.empty())
    fprintf(out, "   '%s' = %lg (%s)\n", key, e.Value, e.Quantity.c_str());
  else
    fprintf(out, "   '%s' = %lg\n", key, e.Value);
}

}  // namespace

// Adds an entry or changes the value of an existing one. Returns -1 for a null key or when memory
// runs out. The pointer handed back stays valid while other keys are added, since map nodes do not
// move, but ends with dpconstant_free.
int dpconstant_insert(const char* Quantity, const char* Unit, const char* Key, double Value,
                      const DPConstant** pdpconstant) {
  if (pdpconstant) *pdpconstant = nullptr;
  if (!Key) return -1;
  try {
    ConstantState& s = state();
    // For a key already present nothing is created: the value below is replaced, while Quantity
    // and Unit stay as the first insertion left them.
    auto [it, inserted] = s.table.try_emplace(Key);
    DPConstant& e = it->second;
    if (inserted) {
      e.Key = Key;
      // The texts are kept only if the debug level is positive at the moment of insertion. Raising
      // the level later does not fill them in for existing entries.
      if (qmrpack::detail::numio_debug_level() > 0) {
        if (Quantity) e.Quantity = Quantity;
        if (Unit) e.Unit = Unit;
      }
      if (e.Key.size() > s.maxkeylen) s.maxkeylen = e.Key.size();
    }
    e.Value = Value;
    if (pdpconstant) *pdpconstant = &e;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// With base "m" and value 1.0 this creates "Ym" down to "ym", among them "mm" = 1e-3.
int dpconstant_insert_unit(const char* Quantity, const char* Unit, const char* Baseunit,
                           double Basevalue) {
  return insert_family(Quantity, Unit, Baseunit, Basevalue, 1);
}

// Basevalue belongs to the unsquared base; the squaring happens inside. Base "m" therefore yields
// "cm2" = 1e-4.
int dpconstant_insert_unit2(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue) {
  return insert_family(Quantity, Unit, Baseunit, Basevalue, 2);
}

// As for squares, Basevalue is that of the plain base and the digit 3 is appended to the key.
int dpconstant_insert_unit3(const char* Quantity, const char* Unit, const char* Baseunit,
                            double Basevalue) {
  return insert_family(Quantity, Unit, Baseunit, Basevalue, 3);
}

// Does not look at DPConstantInit: calling it again puts the built-in values back over any that
// were changed through dpconstant_insert, and leaves keys added by callers alone.
int dpconstant_init() {
  ConstantState& s = state();
  if (build_table() != 0) return -1;
  s.DPConstantInit = true;
  if (qmrpack::detail::numio_debug_level() > 1) dpconstant_print(stdout, 1, 0);
  return 0;
}

// Mode 0 wants the whole text to be a key; mode 1 finds the longest key the text starts with and
// leaves it to the caller to skip that key's length. Any other mode fails like a missing key, with
// -1 and a null result.
int dpconstant_search(const char* Key, const DPConstant** pdpconstant, int mode) {
  if (pdpconstant) *pdpconstant = nullptr;
  if (!Key) return -1;
  const ConstantTable& table = state().table;
  if (mode == 0) {
    // The transparent comparator std::greater<> lets the map compare with a string_view, so no
    // temporary string is allocated.
    auto it = table.find(std::string_view(Key));
    if (it == table.end()) return -1;
    if (pdpconstant) *pdpconstant = &it->second;
    return 0;
  }
  if (mode != 1) return -1;
  // The keys that are prefixes of Key are prefixes of each other, so the longest of them is
  // also the greatest: trying the prefixes from the longest down finds the same entry as a
  // walk through the descending list would.
  for (std::size_t len = strnlen(Key, state().maxkeylen); len > 0; --len) {
    // For "mm2*3" the tries are "mm2*3", "mm2*" and then "mm2", which is found before the shorter
    // keys "mm" and "m" get a chance. An empty text or an empty table never reaches this line.
    auto it = table.find(std::string_view(Key, len));
    if (it != table.end()) {
      if (pdpconstant) *pdpconstant = &it->second;
      return 0;
    }
  }
  return -1;
}

// Lists the table in its descending key order without building it first. A level of 0 or below, or
// a null stream, prints nothing and still returns 0.
int dpconstant_print(FILE* out, int level, int verbose) {
  if (level <= 0 || !out) return 0;
  const ConstantTable& table = state().table;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const DPConstant& e = it->second;
    if (!verbose) {
      print_entry(out, e);
      continue;
    }
    fprintf(out, "   ---------------------------------------------\n");
    fprintf(out, "   Key               = %s\n", e.Key.c_str());
    fprintf(out, "   Value             = %lg\n", e.Value);
    if (!e.Quantity.empty()) fprintf(out, "   Quantity       = %s\n", e.Quantity.c_str());
    if (!e.Unit.empty()) fprintf(out, "   Unit           = %s\n", e.Unit.c_str());
    // Neighbours follow the descending order, so Previous is the next greater key. The tests at
    // both ends are needed because there is no element before begin() and none to read at end().
    if (it == table.begin())
      fprintf(out, "   (no previous dpconstant)\n");
    else
      fprintf(out, "   Previous          = %s\n", std::prev(it)->second.Key.c_str());
    if (std::next(it) == table.end())
      fprintf(out, "   (no next dpconstant)\n");
    else
      fprintf(out, "   Next              = %s\n", std::next(it)->second.Key.c_str());
  }
  return 0;
}

// Pointers obtained from an insert or a search dangle after this. Entries added by callers are
// lost too, and a later dpconstant_init brings back just the built-in ones.
int dpconstant_free() {
  ConstantState& s = state();
  s.table.clear();
  s.maxkeylen = 0;
  s.DPConstantInit = false;
  return 0;
}

namespace qmrpack::detail {

bool dpconstant_ready() { return state().DPConstantInit; }

// Counts entries added by callers as well. If the build fails, the result is the number of entries
// that got in.
int dpconstant_count() {
  if (!state().DPConstantInit) dpconstant_init();
  return static_cast<int>(state().table.size());
}

}  // namespace qmrpack::detail
