/*
 * Reads the command line of a program into a command block and its image blocks. InitOptions
 * builds two option tables per command block, and the Def...Option calls put a program's own codes
 * into free rows of the command table. ReadOptions then loops: FindOption splits a word into
 * block, row and sign, and DoOption passes these to DoCmdOption or DoImgOption, which take the
 * parameter words through ParamWords and the Scan functions. These report through one shared
 * status, and the first one other than Success ends the loop. The order InitOptions, definitions,
 * ReadOptions matters, since ReadOptions releases the image table on success and both tables on
 * failure.
 */
#include "vornpack/command/VornOption.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/poni.h"
#include "qmrpack/names/filename.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornExpression.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornReplacekey.h"

namespace {

constexpr const char* kModuleName = "VornOption";

// ---- table storage -------------------------------------------------------------------------

// The tables of every command block that went through InitOptions, keyed by the block, so that
// the block itself only carries plain pointers.
struct OptionTables {
  // These pointers own the tables, while the block's co and io are plain copies of the same
  // addresses. Freeing a table here without clearing the block's pointer would leave that pointer
  // dangling.
  std::unique_ptr<OptDsc[]> co;
  std::unique_ptr<OptDsc[]> io;
};

// The map is built on the first call and shared by the functions that create, release and count
// tables. Its key is the address of the block, so a copy of a block at another address has no
// entry of its own.
std::map<const CmdBlk*, OptionTables>& table_store() {
  static std::map<const CmdBlk*, OptionTables> store;
  return store;
}

// Ends the program, so the code after an allocation check can rely on a pointer that is not null.
[[noreturn]] void allocation_failed(const char* what) {
  std::fprintf(stderr, "%s for %s\n", "ERROR: Cannot allocate memory", what);
  std::exit(-1);
}

// Releases the command table (`command`) or the image table of `pcb`, and clears its pointer.
void release_table(CmdBlk* pcb, bool command) {
  auto& store = table_store();
  const auto it = store.find(pcb);
  if (it != store.end()) {
    std::unique_ptr<OptDsc[]>& table = command ? it->second.co : it->second.io;
    // The comparison has to come before the block's pointer is cleared below. A block that points
    // to some other table just loses its pointer, and the stored table stays.
    if (table.get() == (command ? pcb->co : pcb->io)) table.reset();
    // The entry goes once both tables are gone, so after a failed ReadOptions the map keeps
    // nothing for this block.
    if (!it->second.co && !it->second.io) store.erase(it);
  }
  (command ? pcb->co : pcb->io) = nullptr;
}

// ---- table layout --------------------------------------------------------------------------

enum CommandRow : int {
  kTest = 1,
  kHelp,
  kPrompt,
  kShift,
  kRSys,
  kUSys,
  kGeneralBlock,
  kPass,
  kVar,
  kAntiAliased,
  kVarianceWeight,
  kType,
  kDataValueOffset,
  kCompression,
  kBslByteOrder,
  kAdd,
  kPMin,
  kMaxLineWidth,
  kMinHeaderSize,
  kCommonOrientation,
  // Fixed rows end at 20 (cori), so the program-defined rows begin at 21. A new fixed row needs
  // this number raised, or it would share a row with the first float option. The following starts
  // are sums, so they move along by themselves.
  kArgRow = 21,
  kFlexpRow = kArgRow + IO_MaxFloatOpt,
  kNumRow = kFlexpRow + IO_MaxFlexpOpt,
  kLvexpRow = kNumRow + IO_MaxIntOpt,
  kLinRow = kLvexpRow + IO_MaxLvexpOpt,
  kFlgRow = kLinRow + IO_MaxLineOpt,
  kCommandEnd = kFlgRow + IO_MaxFlagOpt,
};
// The table has one row more than the last option needs: row 0 is the header and row kCommandEnd
// stays blank. The check stops the build when the enum and the declared length drift apart.
static_assert(kCommandEnd + 1 == IO_CmdOptLen);

// A row number is also the opt_no that GetOption returns and DoImgOption switches on, so a new
// option needs an enum entry, an entry in kImageRows and a case there.
enum ImageRow : int {
  kMod = 1,
  kNam,
  kMem,
  kFst,
  kLst,
  kInc,
  kMin,
  kMax,
  kCon,
  kFac,
  kVal,
  kErr,
  kBin,
  kAve,
  kGna,
  kTit,
  kTime,
  kDim,
  kDum,
  kDDum,
  kOff,
  kCen,
  kBis,
  kPix,
  kDis,
  kWvl,
  kRot,
  kOri,
  kPro,
  kAxis,
  kMsk,
  kPoni,
  kImageEnd,
};
static_assert(kImageEnd + 1 == IO_ImgOptLen);

// Describes one fixed option: its row, the code typed after the prefix, the parameter type and the
// number of parameter words. ptyp and npar only describe; how many words are really taken is
// decided in DoCmdOption and DoImgOption.
struct Row {
  int row;
  const char* code;
  int ptyp;
  int npar;
};

constexpr Row kCommandRows[] = {
    {kTest, "test", 1, 0},
    {kHelp, "h", 1, 0},
    {kPrompt, "p", 1, 0},
    {kShift, "shft", 6, 2},
    {kRSys, "rsys", 8, 1},
    {kUSys, "usys", 8, 1},
    {kGeneralBlock, "gblk", 1, 0},
    {kPass, "pass", 1, 0},
    {kVar, "var", 1, 0},
    {kAntiAliased, "aa", 1, 0},
    {kVarianceWeight, "vw", 1, 0},
    {kType, "type", 3, 1},
    {kDataValueOffset, "dvo", 3, 1},
    {kCompression, "cmpr", 3, 1},
    {kBslByteOrder, "bibo", 3, 1},
    {kAdd, "add", 3, 1},
    {kPMin, "pmin", 5, 1},
    {kMaxLineWidth, "mlw", 3, 1},
    {kMinHeaderSize, "mhs", 3, 1},
    {kCommonOrientation, "cori", 1, 0},
};

// Program-defined rows: first row, count, parameter type, number of words.
struct RowRange {
  // With first 21, option number 2 of this group sits in row 23, and DoCmdOption gets the 2 back
  // by subtracting the same start.
  int first;
  int count;
  int ptyp;
  int npar;
};

// The ranges follow each other without gaps in the order of the enum, and DoCmdOption tests them
// in that order.
constexpr RowRange kProgramRows[] = {
    {kArgRow, IO_MaxFloatOpt, 5, 1}, {kFlexpRow, IO_MaxFlexpOpt, 6, 1},
    {kNumRow, IO_MaxIntOpt, 3, 1},   {kLvexpRow, IO_MaxLvexpOpt, 4, 1},
    {kLinRow, IO_MaxLineOpt, 2, 1},  {kFlgRow, IO_MaxFlagOpt, 1, 0},
};

constexpr Row kImageRows[] = {
    {kMod, "mod", 7, 1},   {kNam, "nam", 2, 1},    {kMem, "mem", 3, 1}, {kFst, "fst", 3, 1},
    {kLst, "lst", 3, 1},   {kInc, "inc", 3, 1},    {kMin, "min", 6, 1}, {kMax, "max", 6, 1},
    {kCon, "con", 6, 1},   {kFac, "fac", 6, 1},    {kVal, "val", 6, 1}, {kErr, "err", 6, 1},
    {kBin, "bin", 4, 2},   {kAve, "ave", 1, 0},    {kGna, "gna", 4, 2}, {kTit, "tit", 2, 1},
    {kTime, "time", 2, 1}, {kDim, "dim", 4, 2},    {kDum, "dum", 6, 1}, {kDDum, "ddum", 6, 1},
    {kOff, "off", 6, 2},   {kCen, "cen", 6, 2},    {kBis, "bis", 6, 2}, {kPix, "pix", 6, 2},
    {kDis, "dis", 6, 1},   {kWvl, "wvl", 6, 1},    {kRot, "rot", 6, 3}, {kOri, "ori", 4, 1},
    {kPro, "pro", 9, 1},   {kAxis, "axis", 10, 2}, {kMsk, "msk", 2, 1}, {kPoni, "poni", 2, 1},
};

void set_row(OptDsc* row, const char* code, int ptyp, int npar) {
  CopyLine(code, row->code, IO_CodeLen, 0);
  row->ptyp = ptyp;
  row->npar = npar;
}

// The code of a row as text; a code that fills its whole array is taken without terminator.
std::string_view code_of(const OptDsc& row) {
  // strnlen stops at the array's end, so an unterminated code is not read beyond its field.
  return std::string_view(row.code, strnlen(row.code, IO_CodeLen));
}

// ---- keywords ------------------------------------------------------------------------------

struct Keyword {
  const char* name;
  VornLong value;
};

// These names must stay in lower case: ScanSys lowers the typed word and then compares exactly.
constexpr Keyword kSystems[] = {{"array", IO_Array},     {"image", IO_Image}, {"center", IO_Center},
                                {"region", IO_Region},   {"real", IO_Real},   {"normal", IO_Normal},
                                {"tangens", IO_Tangens}, {"vorn", IO_Vorn}};

// Names are in lower case for the exact comparison in ScanMode. The order in threes matters only
// to ShowModes, which prints three to a line.
constexpr Keyword kModes[] = {
    {"n+fp", IO_New | IO_FileProtect}, {"n+ip", IO_New | IO_ImageProtect}, {"n", IO_New},
    {"o+fp", IO_Old | IO_FileProtect}, {"o+ip", IO_Old | IO_ImageProtect}, {"o", IO_Old},
    {"a+fp", IO_FileProtect},          {"a+ip", IO_ImageProtect},          {"a", 0},
};

// Whether a file opened with these mode bits is opened for reading only.
constexpr bool reads_only(VornLong mode) {
  // Of the listed modes this accepts o+fp and a+fp. n+fp fails on the IO_New bit, and o+ip, o,
  // a+ip and a fail because they lack file protection.
  return (mode & IO_New) == 0 && (mode & IO_FileProtect) != 0;
}

// Mixed case is fine here, as ScanPro compares without regard to case and protostr returns the
// name as it is written.
constexpr Keyword kProjections[] = {{"Vorn", IO_ProVorn}, {"Waxs", IO_ProWaxs}};

constexpr Keyword kAxisTypes[] = {{"Distance", IO_AxisTypeDistance},
                                  {"Angle", IO_AxisTypeAngle},
                                  {"Numerator", IO_AxisTypeNumerator}};

// The loop ends at the shorter string, and the last comparison then demands that both ended. "ang"
// against "Angle" therefore fails, while "ANGLE" matches.
bool equal_any_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

const char* name_of(std::span<const Keyword> list, VornLong value) {
  for (const Keyword& k : list) {
    if (k.value == value) return k.name;
  }
  return "<unknown>";
}

// Common start of every scan: false when nothing is to be converted (no word: ScanEmpty; the
// word "=": status 0, the value stays as it is).
bool word_to_convert(const char* s1, int* pstatus) {
  // A missing word is an error for the caller, unlike "=": both make the scan return 0, and only
  // the status tells them apart.
  if (s1 == nullptr) {
    *pstatus = ScanEmpty;
    return false;
  }
  *pstatus = Success;
  return std::strcmp(s1, "=") != 0;
}

// On a match the status is left alone, so it must already be Success, which word_to_convert has
// seen to. Without a match the value stays untouched and the list of permitted words is printed.
int scan_keyword(const char* s1, std::span<const Keyword> list, bool any_case, void (*show)(),
                 VornLong* pV, int* pstatus) {
  for (const Keyword& k : list) {
    if (any_case ? equal_any_case(s1, k.name) : std::strcmp(s1, k.name) == 0) {
      *pV = k.value;
      return 1;
    }
  }
  *pstatus = ScanError;
  show();
  return 0;
}

// Changes the word inside argv itself, so ReadOptions later records the lowered form in the
// history. The cast to unsigned char is needed because tolower is undefined for negative char
// values.
void lower_in_place(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// Data type and compression names are the file library's.
int scan_datatype(const char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  // The result goes into a local first, so an unknown name leaves the earlier setting in place.
  const int type = qmr_string2datatype(s1);
  if (type == InvalidDataType) {
    *pstatus = ScanError;
    return 0;
  }
  *pV = type;
  return 1;
}

int scan_compression(const char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  const int c = qmr_string2compression(s1);
  // Zero is taken as "not recognised", so it can't be chosen as a compression from the command
  // line.
  if (c == 0) {
    *pstatus = ScanError;
    return 0;
  }
  *pV = c;
  return 1;
}

// ---- file name parameters ------------------------------------------------------------------

// Parameter `parno` of a file name: 0 the name, n the text after its n-th comma, empty when the
// name has fewer. A comma inside the brackets of a key ("o_[INUM,1].qmr") belongs to the key,
// which is replaced only when the file is opened.
std::string name_parameter(std::string_view name, int parno) {
  // Counts open brackets, so a comma ends a parameter only at depth 0. For "o_[INUM,1].qmr,5"
  // parameter 0 is "o_[INUM,1].qmr" and parameter 1 is "5".
  int depth = 0;
  int n = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    // The loop runs one step past the end and sees a comma there, which closes the last parameter
    // without extra code after the loop.
    const char c = i < name.size() ? name[i] : ',';
    if (c == VORNRPK_START) {
      ++depth;
    } else if (c == VORNRPK_END && depth > 0) {
      // A closing bracket with none open counts as an ordinary character, so the depth can't
      // become negative.
      --depth;
    } else if (c == ',' && (depth == 0 || i == name.size())) {
      // At the end of the name the depth is ignored, so an unclosed bracket makes the rest of the
      // text one parameter instead of losing it.
      if (n == parno) return std::string(name.substr(begin, i - begin));
      ++n;
      begin = i + 1;
    }
  }
  return {};
}

// ---- parameter words -----------------------------------------------------------------------

VornLong* target(IO_long& r) { return &r.V; }
// The overloads pick the pointer that a scan function expects from the record's type, so
// ParamWords::scan serves numbers and texts with one template.
float* target(IO_float& r) { return &r.V; }
char* target(IO_line& r) { return r.V; }
char* target(IO_flexp& r) { return r.V; }
char* target(IO_lvexp& r) { return r.V; }

// The parameter words of one option, taken one after the other from the words after ps[*pc].
class ParamWords {
 public:
  ParamWords(char** ps, int* pc, int onoff, int* pstatus)
      : ps_(ps), pc_(pc), onoff_(onoff), pstatus_(pstatus) {}

  // Scans the next word into `rec` with `scan`; true when the option goes on (status 0).
  template <class Rec, class Scan>
  bool scan(Rec& rec, Scan scan_fn) {
    // A scan function returns nonzero only when it wrote a value. After "=" it returns 0 with
    // status Success, so the option goes on to its next word and the record keeps both its value
    // and its set flag.
    stored_ = scan_fn(next(), target(rec), pstatus_) != 0;
    // The set flag takes the sign of the option, -1 for "-" and 1 for "+", so zero still means
    // that the option was not given.
    if (stored_) rec.I = onoff_;
    return *pstatus_ == Success;
  }

  // Whether the last scan stored a value (false after "=").
  bool stored() const { return stored_; }

  bool flag(IO_long& rec) {
    // Takes no word from argv. "+ave" gives V 1 and I 1, "-ave" gives V 0 and I -1, so an option
    // switched off can be told from one not given.
    rec.V = onoff_ > 0 ? 1 : 0;
    rec.I = onoff_;
    *pstatus_ = Success;
    return true;
  }

 private:
  // The next word, null at the end of argv. *pc moves onto the terminating null entry as well,
  // so that the failure report can tell that the list ended there; it never moves beyond it.
  char* next() {
    // With "-add" as the last word, the first call moves onto the null entry and returns it, and a
    // further call stays there.
    if (ps_[*pc_] == nullptr) return nullptr;
    ++*pc_;
    return ps_[*pc_];
  }

  char** ps_;
  int* pc_;
  int onoff_;
  int* pstatus_;
  bool stored_ = false;
};

// The word at `index` of argv, null beyond its end.
const char* word_at(char* const* argv, int argc, int index) {
  if (argv == nullptr || index < 0) return nullptr;
  // The entry at argc itself is the terminating null, so index may equal argc.
  if (argc > 0) return index <= argc ? argv[index] : nullptr;
  // Without a known count the list is walked up to index, so that nothing behind the terminating
  // null is read. With two words, index 2 gives the null entry and index 3 stops at it.
  for (int i = 0; i < index; ++i) {
    if (argv[i] == nullptr) return nullptr;
  }
  return argv[index];
}

// ---- program-defined options ---------------------------------------------------------------

void define_option(CmdBlk* pcb, const char* name, int no, int first, int count,
                   const char* index_name) {
  const char* text = name != nullptr ? name : "";
  char lower[IO_len];
  CopyLine(text, lower, IO_len, -1);
  const OptDsc* co = pcb != nullptr ? pcb->co : nullptr;
  // FindOption takes a leading "i" or "o" as the prefix of an image block, so a command option
  // with such a name could not be reached.
  if (lower[0] == 'o' || lower[0] == 'i' || (co != nullptr && CheckOptionDuplication(lower, co))) {
    std::fprintf(stderr, "%s-%s\n", "ERROR: Option duplicated or reserved: ", text);
    std::exit(-1);
  }
  // The table exists only between InitOptions and its release, so a definition before the first or
  // after a failed ReadOptions ends the program here. Numbers run from 0 to count - 1.
  if (co == nullptr || no < 0 || no >= count) {
    std::fprintf(stderr, "%s%s, %s = %d \n", "ERROR: Option definition failed: ", text, index_name,
                 no);
    std::exit(-1);
  }
  // Type and word count were set by InitCommandOptions; writing the code is what makes the row
  // findable.
  CopyLine(lower, pcb->co[first + no].code, IO_CodeLen, 0);
}

}  // namespace

// ---- initialisation ------------------------------------------------------------------------

void InitOptions(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                 CmdBlk* pcb, ImgBlk ib[], int ib_len) {
  InitCommandBlock(mainhelp, mainvers, maindata, rjctnum, ib, ib_len, pcb);
  for (int i = 0; i < ib_len; ++i) InitImageBlock(ib, i);

  // The trailing parentheses clear the rows, and nothrow turns a lack of memory into a null
  // pointer that is reported by name.
  std::unique_ptr<OptDsc[]> co(new (std::nothrow) OptDsc[IO_CmdOptLen]());
  if (!co) allocation_failed("command options");
  std::unique_ptr<OptDsc[]> io(new (std::nothrow) OptDsc[IO_ImgOptLen]());
  if (!io) allocation_failed("image options");
  InitCommandOptions(co.get(), IO_CmdOptLen);
  InitImageOptions(io.get(), IO_ImgOptLen);

  // The raw addresses are taken before the moves below, which leave co and io empty. Moving a
  // unique_ptr doesn't move the array, so the addresses stay valid.
  pcb->co = co.get();
  pcb->io = io.get();
  try {
    // A second InitOptions of the same block replaces (and frees) its earlier tables.
    OptionTables& tables = table_store()[pcb];
    tables.co = std::move(co);
    tables.io = std::move(io);
  } catch (const std::bad_alloc&) {
    allocation_failed("command options");
  }
}

// Fills a table of at least IO_CmdOptLen rows supplied by the caller; a shorter one ends the
// program before anything is written.
void InitCommandOptions(OptDsc co[], int cl) {
  if (cl < IO_CmdOptLen) {
    std::fprintf(stderr, "ERROR: Command option array too short\n");
    std::exit(0);
  }
  // Every row is blanked first, so rows that no list fills have an empty code and are passed over
  // in searches.
  for (int i = 0; i < cl; ++i) set_row(&co[i], "", 0, 0);
  // Row 0 is a header: its npar holds the row at which GetOption and CheckOptionDuplication stop,
  // so they look at rows 1 to kCommandEnd - 1.
  set_row(&co[0], "Cmd", 1, kCommandEnd);
  for (const Row& r : kCommandRows) set_row(&co[r.row], r.code, r.ptyp, r.npar);
  for (const RowRange& r : kProgramRows) {
    for (int i = 0; i < r.count; ++i) set_row(&co[r.first + i], "", r.ptyp, r.npar);
  }
}

// Works like InitCommandOptions, but without program-defined rows. The header's npar is 33, so
// searches cover rows 1 to 32.
void InitImageOptions(OptDsc io[], int il) {
  if (il < IO_ImgOptLen) {
    std::fprintf(stderr, "ERROR: Image option array too short\n");
    std::exit(0);
  }
  for (int i = 0; i < il; ++i) set_row(&io[i], "", 0, 0);
  set_row(&io[0], "Cmd", 1, kImageEnd);
  for (const Row& r : kImageRows) set_row(&io[r.row], r.code, r.ptyp, r.npar);
}

// Compares at most four characters, so "test2" clashes with "test", while "help" doesn't clash
// with "h" because they differ at the second character. Row 0 is left out, and a null name or
// table counts as no clash.
int CheckOptionDuplication(const char* name, const OptDsc dsc[]) {
  if (name == nullptr || dsc == nullptr) return 0;
  for (int row = 1; row < dsc[0].npar; ++row) {
    const std::string_view code = code_of(dsc[row]);
    // The copy into a string supplies the terminator that strncmp needs when a code fills its
    // whole array.
    if (!code.empty() && std::strncmp(name, std::string(code).c_str(), 4) == 0) return 1;
  }
  return 0;
}

// The four Def functions differ only in the range of rows they pass on. The number given here is
// also the index of the value in the block, in this case pcb->Arg.
void DefFloatOption(CmdBlk* pcb, const char* name, int argopt_no) {
  define_option(pcb, name, argopt_no, kArgRow, IO_MaxFloatOpt, "argopt_no");
}

void DefIntOption(CmdBlk* pcb, const char* name, int numopt_no) {
  define_option(pcb, name, numopt_no, kNumRow, IO_MaxIntOpt, "numopt_no");
}

void DefLineOption(CmdBlk* pcb, const char* name, int linopt_no) {
  define_option(pcb, name, linopt_no, kLinRow, IO_MaxLineOpt, "linopt_no");
}

void DefFlgOption(CmdBlk* pcb, const char* name, int flgopt_no) {
  define_option(pcb, name, flgopt_no, kFlgRow, IO_MaxFlagOpt, "flgopt_no");
}

// ---- parsing -------------------------------------------------------------------------------

void ReadOptions(char* argv[], int* parg_no, CmdBlk* pcb, ImgBlk ib[], int* pstatus) {
  if (pcb->TestBit) std::printf(" %s \n", "ReadOptions");
  if (argv == nullptr || parg_no == nullptr) {
    SetVornError(kModuleName, "ReadOptions", nullptr);
    *pstatus = Failed;
    return;
  }
  // MainName, argc, argv and parg_no are filled only where they are still unset, so values already
  // in the block win.
  if (pcb->MainName == nullptr) pcb->MainName = argv[0];
  // The count has to be known before the loop, because FindOption uses it to look up words.
  if (pcb->argc == 0) {
    while (argv[pcb->argc] != nullptr) ++pcb->argc;
  }
  if (pcb->argv == nullptr) pcb->argv = argv;
  if (pcb->parg_no == nullptr) pcb->parg_no = parg_no;
  SetVornError(kModuleName, "ReadOptions", nullptr);
  *pstatus = Success;

  qmr_history_new(VornHistoryKey);

  int blk_no = 0;
  int opt_no = 0;
  int opt_onoff = 0;
  // FindOption's own status is not checked: a malformed option word reaches DoOption with a
  // block or row that does not exist, and DoOption reports it as NoOption.
  while (FindOption(argv, parg_no, pcb, &blk_no, &opt_no, &opt_onoff, pstatus)) {
    // Each round starts with *parg_no on the option word and leaves it on the last word taken, so
    // the next FindOption looks one further.
    DoOption(argv, parg_no, blk_no, opt_no, opt_onoff, pcb, ib, pcb->ImgBlkLen, pstatus);
    if (*pstatus != Success) break;
  }

  // Success here means that FindOption met a word that is no option, or the end of the list.
  // *parg_no then stands on the last option word, and the program's own arguments follow.
  if (*pstatus == Success) {
    char progfn[IO_len];
    RightFR(argv[0], "/", progfn, IO_len);
    qmr_history_argv(VornHistoryKey, progfn);
    // Only the words taken as options go into the history; the arguments after them are left out.
    for (int i = 1; i <= *parg_no && argv[i] != nullptr; ++i) {
      qmr_history_argv(VornHistoryKey, argv[i]);
    }
    // The listing has to come before the image table is released below, since PrintOptions reads
    // it.
    if (pcb->TestBit) {
      std::printf("List :");
      for (int i = 1; i < pcb->argc && argv[i] != nullptr; ++i) {
        std::printf(" %s", argv[i]);
      }
      std::printf("\n");
      if (pcb->co != nullptr) PrintOptions("CommandOption", pcb->co, IO_CmdOptLen);
      if (pcb->io != nullptr) PrintOptions("ImageOption", pcb->io, IO_ImgOptLen);
      PrintBlocks(pcb, ib);
    }
    // The command table is kept after success, and only the image table is freed.
    release_table(pcb, false);
    return;
  }

  // *parg_no stands on the word where the failure happened, or on the terminating null entry
  // when the command line ended too early; the words before it are valid.
  const int n = *parg_no;
  // For "-add x" with a failing x, n is 2 and the message reads "-add x ...". If the line ends
  // after "-add", argv[2] is null and the message is "-add ...".
  if (n >= 1 && argv[n - 1] != nullptr) {
    std::string message = "    ";
    message += argv[n - 1];
    message += ' ';
    if (argv[n] != nullptr) {
      message += argv[n];
      message += ' ';
    }
    message += "... ";
    SetVornErrorMessage(message.c_str());
  }
  // Any status but Success arrives here, including StoppedAfterHelp, so neither table can be used
  // after the help option.
  release_table(pcb, true);
  release_table(pcb, false);
}

// Returns 1 for any word that looks like an option, even a malformed one, and 0 when options end,
// in which case *parg_no is unchanged. "-i2cen" gives block 2 and key "cen", "+ocen" block 0, and
// "-p" block -1, which stands for the command block.
int FindOption(char* argv[], int* parg_no, CmdBlk* pcb, int* pblk_no, int* popt_no, int* popt_onoff,
               int* pstatus) {
  *pstatus = Success;
  *popt_no = 0;
  *popt_onoff = 0;
  *pblk_no = -2;

  char word[IO_len];
  CopyLine(word_at(argv, pcb->argc, *parg_no + 1), word, IO_len, -1);
  if (word[0] == '-') {
    *popt_onoff = -1;
  } else if (word[0] == '+') {
    *popt_onoff = 1;
  } else {
    return 0;
  }
  // With RejectNum set, a word such as "-5" is an argument and ends the options. This must come
  // before *parg_no moves, so that the word is left for the program.
  if (pcb->RejectNum && word[1] >= '0' && word[1] <= '9') return 0;

  ++*parg_no;
  *pstatus = ScanError;

  const char* key = nullptr;
  const OptDsc* table = nullptr;
  if (word[1] == 'i') {
    // One digit from 1 to 9 names the input block. For "-i0cen" the block stays -2, which DoOption
    // turns into NoOption.
    if (word[2] < '1' || word[2] > '9') return 1;
    *pblk_no = word[2] - '0';
    key = word + 3;
    table = pcb->io;
  } else if (word[1] == 'o') {
    *pblk_no = 0;
    key = word + 2;
    if (pcb->ImgBlkLen <= 0) return 1;
    table = pcb->io;
  } else {
    *pblk_no = -1;
    key = word + 1;
    table = pcb->co;
  }
  // A bare "-" or "+" arrives here with row 0, which no option uses, so it ends as NoOption.
  if (*key == '\0') return 1;

  GetOption(key, table, popt_no, pstatus);
  return 1;
}

// Finds the row whose whole code equals ps, so "tes" doesn't match "test". Row 0 doubles as the
// result for "not found", which works because the header is skipped.
void GetOption(const char* ps, const OptDsc dsc[], int* popt_no, int* pstatus) {
  *popt_no = 0;
  *pstatus = NoOption;
  // A row without a code is unused and matches nothing, not even an empty key.
  if (ps == nullptr || ps[0] == '\0' || dsc == nullptr) return;
  for (int row = 1; row < dsc[0].npar; ++row) {
    if (code_of(dsc[row]) == ps) {
      *popt_no = row;
      *pstatus = Success;
      return;
    }
  }
}

void DoOption(char* argv[], int* parg_no, int blk_no, int opt_no, int opt_onoff, CmdBlk* pcb,
              ImgBlk ib[], int ib_len, int* pstatus) {
  if (pcb->TestBit) {
    std::printf("blk_no = %d, opt_no = %d, opt_onoff = %d\n", blk_no, opt_no, opt_onoff);
  }
  // The length check also covers "-o..." without image blocks: FindOption reports block 0, but 0 <
  // 0 is false and the result is NoOption.
  if (blk_no >= 0 && blk_no < ib_len && ib != nullptr) {
    DoImgOption(argv, parg_no, opt_no, opt_onoff, &ib[blk_no], pstatus);
  } else if (blk_no == -1) {
    DoCmdOption(argv, parg_no, opt_no, opt_onoff, pcb, pstatus);
  } else {
    *pstatus = NoOption;
  }
}

// Handles one option of the command block. ParamWords shares *pc and the status, so each case only
// names its records and scan functions, and the status left by the last scan is the result.
void DoCmdOption(char* ps[], int* pc, int opt_no, int opt_onoff, CmdBlk* pcb, int* pstatus) {
  *pstatus = ScanError;
  ParamWords w(ps, pc, opt_onoff, pstatus);
  switch (opt_no) {
    case kTest:
      // Repeating "+test" raises the level by one each time, and "-test" sets it back to 0.
      pcb->TestBit = opt_onoff > 0 ? pcb->TestBit + 1 : 0;
      *pstatus = Success;
      return;
    case kHelp:
      w.flag(pcb->Help);
      // The status after this is not Success, so ReadOptions stops and the words that follow are
      // not looked at.
      ShowHelp(pcb);
      *pstatus = StoppedAfterHelp;
      return;
    case kPrompt:
      w.flag(pcb->Prompt);
      return;
    case kShift:
      // The second word is taken only if the first scan succeeded, which leaves *pc on the failing
      // word for the message. In "-shft = 3" the first value is kept and the second becomes 3.
      if (w.scan(pcb->Shift[1], ScanFlExp)) w.scan(pcb->Shift[2], ScanFlExp);
      return;
    case kRSys:
      // The user system follows the reference system unless it was given itself.
      if (w.scan(pcb->RSys, ScanSys) && w.stored() && pcb->USys.I == 0) {
        // Only the value is copied and USys.I stays 0, so a later "-rsys" moves the user system
        // again, while a "-usys" at either place fixes it.
        pcb->USys.V = pcb->RSys.V;
      }
      return;
    case kUSys:
      w.scan(pcb->USys, ScanSys);
      return;
    case kGeneralBlock:
      w.flag(pcb->GeneralBlock);
      return;
    case kPass:
      w.flag(pcb->PassHeader);
      return;
    case kVar:
      w.flag(pcb->CreateVariance);
      return;
    case kAntiAliased:
      w.flag(pcb->AntiAliased);
      return;
    case kVarianceWeight:
      w.flag(pcb->VarianceWeight);
      return;
    case kType:
      w.scan(pcb->OutputDataType, scan_datatype);
      return;
    case kDataValueOffset:
      w.scan(pcb->OutputDataValueOffset, ScanLong);
      return;
    case kCompression:
      w.scan(pcb->OutputCompression, scan_compression);
      return;
    case kBslByteOrder:
      w.scan(pcb->BslInputByteOrder, ScanLong);
      return;
    case kAdd:
      w.scan(pcb->Add, ScanLong);
      return;
    case kPMin:
      // The new minimum is handed on at once; after "=" nothing was stored, so no call is made.
      if (w.scan(pcb->IPMin, ScanFloat) && w.stored()) Ipolmin(pcb->IPMin.V);
      return;
    case kMaxLineWidth:
      w.scan(pcb->MaxLineWidth, ScanLong);
      return;
    case kMinHeaderSize:
      w.scan(pcb->MinHeaderSize, ScanLong);
      return;
    case kCommonOrientation:
      w.flag(pcb->CommonOrientation);
      return;
    default:
      break;
  }
  // The offset from the start of the range is the number given to the Def function. Row 0 and
  // numbers outside the ranges fall through to NoOption.
  if (opt_no >= kArgRow && opt_no < kFlexpRow) {
    w.scan(pcb->Arg[opt_no - kArgRow], ScanFloat);
  } else if (opt_no >= kFlexpRow && opt_no < kNumRow) {
    // Expression options are kept as text, whereas Arg and Num are evaluated while scanning.
    w.scan(pcb->Flexp[opt_no - kFlexpRow], ScanLine);
  } else if (opt_no >= kNumRow && opt_no < kLvexpRow) {
    w.scan(pcb->Num[opt_no - kNumRow], ScanLong);
  } else if (opt_no >= kLvexpRow && opt_no < kLinRow) {
    w.scan(pcb->Lvexp[opt_no - kLvexpRow], ScanLine);
  } else if (opt_no >= kLinRow && opt_no < kFlgRow) {
    w.scan(pcb->Lin[opt_no - kLinRow], ScanLine);
  } else if (opt_no >= kFlgRow && opt_no < kCommandEnd) {
    w.flag(pcb->Flg[opt_no - kFlgRow]);
  } else {
    *pstatus = NoOption;
  }
}

namespace {

// Sets the geometry values of block `pib` from the PONI file `fname` as option texts, as if
// -cen, -pix, -dis, -rot and -wvl had been given with them (set flag `onoff`); the wavelength
// only where the file has one. A file that cannot be read or converted is a ScanError.
void set_poni_geometry(ImgBlk* pib, const char* fname, int onoff, int* pstatus) {
  PoniGeometry poni;
  HeaderGeometry h;
  std::string error;
  // Both steps must succeed before the block is touched, so a bad file leaves the earlier geometry
  // as it was.
  if (poni_read(fname, &poni, &error) != 0 || poni_to_header(poni, &h, &error) != 0) {
    std::fprintf(stderr, "ERROR (ImgBlk[% d]) : %s\n", pib->blkno, error.c_str());
    *pstatus = ScanError;
    return;
  }
  const auto set = [onoff](IO_flexp& rec, double value) {
    // Seventeen significant digits are enough to get the same double back when the text is read
    // again.
    std::snprintf(rec.V, sizeof rec.V, "%.17g", value);
    rec.I = onoff;
  };
  set(pib->Center[1], h.Center_1);
  set(pib->Center[2], h.Center_2);
  set(pib->PixSiz[1], h.PSize_1);
  set(pib->PixSiz[2], h.PSize_2);
  set(pib->SampleDistance, h.SampleDistance);
  set(pib->DetRot[1], h.DetectorRotation_1);
  set(pib->DetRot[2], h.DetectorRotation_2);
  set(pib->DetRot[3], h.DetectorRotation_3);
  // The comparison is also false for NaN. Without a usable wavelength in the file, one given by
  // "-wvl" stays in force.
  if (h.WaveLength > 0.0) set(pib->WaveLength, h.WaveLength);
  *pstatus = Success;
}

}  // namespace

// Handles one option of a single image block. Options are carried out in the order typed, so a
// value replaces an earlier one: "-cen" after "-poni" overrides the centre from the file, and in
// the reverse order the file wins.
void DoImgOption(char* ps[], int* pc, int opt_no, int opt_onoff, ImgBlk* pib, int* pstatus) {
  *pstatus = ScanError;
  ParamWords w(ps, pc, opt_onoff, pstatus);
  switch (opt_no) {
    case kMod: {
      // The scan works on a copy, so a mode refused below never reaches the block.
      IO_long mode = pib->OpenMode;
      if (!w.scan(mode, ScanMode)) return;
      // Input files are only read: "new" would empty the file before it is read, and the
      // modes without file protection open it for writing (and "any" creates a missing one).
      if (w.stored() && pib->blkno > 0 && !reads_only(mode.V)) {
        std::fprintf(stderr,
                     "ERROR (ImgBlk[% d]) : open mode >>%s<< would write into an input file; "
                     "input sequences take o+fp or a+fp\n",
                     pib->blkno, ps[*pc]);
        *pstatus = ScanError;
        return;
      }
      pib->OpenMode = mode;
      return;
    }
    case kNam:
      // Numbers inside the name go straight into the number records. "-nam f.qmr,1,5" followed by
      // "-fst 3" starts at 3, while the reverse order starts at 1.
      if (w.scan(pib->Name, ScanLine) && w.stored()) {
        extract_filenumbers(pib, &pib->Name, opt_onoff, pstatus);
      }
      return;
    case kMem:
      w.scan(pib->Memory, ScanLong);
      return;
    case kFst:
      w.scan(pib->First, ScanLong);
      return;
    case kLst:
      w.scan(pib->Last, ScanLong);
      return;
    case kInc:
      w.scan(pib->Inc, ScanLong);
      return;
    case kMin:
      w.scan(pib->MinClip, ScanFlExp);
      return;
    case kMax:
      w.scan(pib->MaxClip, ScanFlExp);
      return;
    case kCon:
      w.scan(pib->Const, ScanFlExp);
      return;
    case kFac:
      w.scan(pib->Factor, ScanFlExp);
      return;
    case kVal:
      w.scan(pib->Val, ScanFlExp);
      return;
    case kErr:
      w.scan(pib->ErrVal, ScanFlExp);
      return;
    case kBin:
      if (w.scan(pib->Bin[1], ScanLvExp)) w.scan(pib->Bin[2], ScanLvExp);
      return;
    case kAve:
      w.flag(pib->Ave);
      return;
    case kGna:
      if (w.scan(pib->Gnaw[1], ScanLvExp)) w.scan(pib->Gnaw[2], ScanLvExp);
      return;
    case kTit:
      w.scan(pib->Title, ScanLine);
      return;
    case kTime:
      w.scan(pib->Time, ScanLine);
      return;
    case kDim:
      if (w.scan(pib->Dim[1], ScanLvExp)) w.scan(pib->Dim[2], ScanLvExp);
      return;
    case kDum:
      w.scan(pib->Dummy, ScanFlExp);
      return;
    case kDDum:
      w.scan(pib->DDummy, ScanFlExp);
      return;
    case kOff:
      if (w.scan(pib->Offset[1], ScanFlExp)) w.scan(pib->Offset[2], ScanFlExp);
      return;
    case kCen:
      if (w.scan(pib->Center[1], ScanFlExp)) w.scan(pib->Center[2], ScanFlExp);
      return;
    case kBis:
      if (w.scan(pib->BinSiz[1], ScanFlExp)) w.scan(pib->BinSiz[2], ScanFlExp);
      return;
    case kPix:
      if (w.scan(pib->PixSiz[1], ScanFlExp)) w.scan(pib->PixSiz[2], ScanFlExp);
      return;
    case kDis:
      w.scan(pib->SampleDistance, ScanFlExp);
      return;
    case kWvl:
      w.scan(pib->WaveLength, ScanFlExp);
      return;
    case kRot:
      // The && chain stops at the first failing word, so a later word is not taken after an error.
      if (w.scan(pib->DetRot[1], ScanFlExp) && w.scan(pib->DetRot[2], ScanFlExp)) {
        w.scan(pib->DetRot[3], ScanFlExp);
      }
      return;
    case kOri:
      w.scan(pib->Orientation, ScanLvExp);
      return;
    case kPro:
      w.scan(pib->Projection, ScanPro);
      return;
    case kAxis:
      if (w.scan(pib->AxisType[1], ScanAxis)) w.scan(pib->AxisType[2], ScanAxis);
      return;
    case kMsk:
      w.scan(pib->Mask, ScanLine);
      return;
    case kPoni: {
      // The file name is needed only for this one read and is not stored in the block, only the
      // values from it are.
      IO_line file{};
      if (!w.scan(file, ScanLine) || !w.stored()) return;
      set_poni_geometry(pib, file.V, opt_onoff, pstatus);
      return;
    }
    default:
      *pstatus = NoOption;
      return;
  }
}

// ---- scanning ------------------------------------------------------------------------------

int ScanSys(char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  // Lowering happens after the check for a missing word, as the word is dereferenced here.
  lower_in_place(s1);
  return scan_keyword(s1, kSystems, false, ShowSys, pV, pstatus);
}

int ScanPro(const char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  return scan_keyword(s1, kProjections, true, ShowPro, pV, pstatus);
}

int ScanAxis(const char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  return scan_keyword(s1, kAxisTypes, true, ShowAxis, pV, pstatus);
}

int ScanMode(char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  lower_in_place(s1);
  return scan_keyword(s1, kModes, false, ShowModes, pV, pstatus);
}

// Evaluates the word as an expression at once. The result is written only after the status is
// checked, so a bad expression keeps the old value.
int ScanLong(const char* s1, VornLong* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  const VornLong value = longexpr(s1, pstatus);
  if (*pstatus != Success) return 0;
  *pV = value;
  return 1;
}

int ScanFloat(const char* s1, float* pV, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  const float value = floatexpr(s1, pstatus);
  if (*pstatus != Success) return 0;
  *pV = value;
  return 1;
}

// Stores the text of an expression without evaluating it, so a mistake inside it is not noticed
// here. V must have room for IO_len characters.
int ScanLvExp(const char* s1, char* V, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  // An empty word is no expression and counts as an error; ScanLine, by contrast, accepts it as a
  // text.
  if (s1[0] == '\0') {
    *pstatus = ScanError;
    return 0;
  }
  CopyLine(s1, V, IO_len, 0);
  return 1;
}

int ScanFlExp(const char* s1, char* V, int* pstatus) { return ScanLvExp(s1, V, pstatus); }

int ScanLine(const char* s1, char* V, int* pstatus) {
  if (!word_to_convert(s1, pstatus)) return 0;
  CopyLine(s1, V, IO_len, 0);
  return 1;
}

// ---- file numbers --------------------------------------------------------------------------

void extract_filenumbers(ImgBlk* pib, const IO_line* pName, int opt_onoff, int* pstatus) {
  *pstatus = Success;
  // A name that was never set has no parameters to take, and this counts as success.
  if (pName->I == 0) return;
  // With a number pattern the parameters number the files, otherwise the images.
  IO_long* const targets[2][3] = {{&pib->First, &pib->Last, &pib->Inc},
                                  {&pib->FFirst, &pib->FLast, &pib->FInc}};
  // Picks the row of the target table: 0 for image numbers, 1 for file numbers.
  const int pattern = filename_has_pattern(pName->V) != 0 ? 1 : 0;
  for (int parno = 1; parno <= 3; ++parno) {
    const std::string par = name_parameter(pName->V, parno);
    // An omitted parameter keeps its present value, so "f.qmr,,9" sets the last number and leaves
    // the first and the increment alone. Text after a fourth comma is not read.
    if (par.empty()) continue;
    scan_for_filenumber(par.c_str(), targets[pattern][parno - 1], opt_onoff, pstatus);
    // Parameters before the failing one are already stored and stay so; the message names just the
    // failing text.
    if (*pstatus != Success) {
      SetVornErrorMessage(par.c_str());
      return;
    }
  }
}

// Evaluates one parameter, rounds it and stores it with the option's sign. The record is written
// only when both the evaluation and the range check succeed.
void scan_for_filenumber(const char* s, IO_long* pv, int opt_onoff, int* pstatus) {
  // Rounds to the nearest integer with halves going up, so 2.5 becomes 3 and -2.5 becomes -2.
  const double value = std::floor(doubleexpr(s, pstatus) + 0.5);
  if (*pstatus != Success) return;
  // A value outside the 32-bit range (or NaN) has no integer to store.
  if (!(value >= INT32_MIN && value <= INT32_MAX)) {
    *pstatus = IntegerOverflow;
    return;
  }
  // The cast comes after the range check because converting a double that doesn't fit is
  // undefined.
  pv->V = static_cast<VornLong>(value);
  pv->I = opt_onoff;
}

// ---- keyword lists -------------------------------------------------------------------------

void ShowModes() {
  std::printf("Use -o%s with one of the following modes : \n", "mod");
  // The bound equals the nine entries of kModes, in lines of three; a longer table needs a new
  // bound here.
  for (int i = 0; i < 9; i += 3) {
    std::printf(" %8s, %8s, %8s\n", kModes[i].name, kModes[i + 1].name, kModes[i + 2].name);
  }
}

void ShowSys() {
  std::printf("\n");
  std::printf("Use -%s and -%s with one of the following reference systems : \n", "rsys", "usys");
  // Each of the eight entries is named one by one, so a new system needs another argument and
  // another field in the format.
  std::printf(" %8s, %8s, %8s, %8s, %8s, %8s, %8s, %8s\n", kSystems[0].name, kSystems[1].name,
              kSystems[2].name, kSystems[3].name, kSystems[4].name, kSystems[5].name,
              kSystems[6].name, kSystems[7].name);
}

void ShowPro() {
  std::printf("\n");
  std::printf("Use -%s with one of the following projection types : \n", "pro");
  std::printf(" %8s, %8s\n", kProjections[0].name, kProjections[1].name);
}

void ShowAxis() {
  std::printf("\n");
  std::printf("Use -%s with one of the following axis types : \n", "axis");
  std::printf(" %8s, %8s, %8s\n", kAxisTypes[0].name, kAxisTypes[1].name, kAxisTypes[2].name);
}

// Returns a pointer to constant text that the caller must not free, and "<unknown>" for a value
// that is not in the list.
const char* protostr(VornLong pro) { return name_of(kProjections, pro); }

const char* axistostr(VornLong axis) { return name_of(kAxisTypes, axis); }

namespace vornpack::detail {

// Frees the tables of all blocks but doesn't reach into the blocks, whose co and io still hold the
// old addresses. Such a block needs InitOptions again before its tables are used.
void vorn_option_reset_state() { table_store().clear(); }

// A block counts 2 after InitOptions, 1 after a successful ReadOptions and 0 after a failed one.
int vorn_option_tables_held() {
  int n = 0;
  for (const auto& [block, tables] : table_store()) n += (tables.co ? 1 : 0) + (tables.io ? 1 : 0);
  return n;
}

}  // namespace vornpack::detail
