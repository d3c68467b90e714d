/*
 * Builds the header block of an image from up to three layers: fixed defaults, the header of a
 * template image, and the options of the image block. Each optional value carries a flag beside
 * it: 0 for not set, 1 for set by a header or a filled-in default, -1 for set by an option.
 * NewImageHeader records the error context and then runs the layers in that order, so later ones
 * override earlier ones. An optional callback may then change the result, and the orientation,
 * protection modes and existing images are checked before the block is marked as filled. Steps
 * report through a shared status, and a failure ends the sequence at once.
 */
#include <array>
#include <cstdio>
#include <limits>
#include <string>

#include "qmrpack/expr/numio.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/names/filename.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornExpression.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/command/VornReplacekey.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

constexpr const char* kModule = "VornImage";

// Program names are short ("i9val"); the buffer leaves room for any int block number.
using ProgName = std::array<char, 32>;

// Forms the names under which a block's value and variance programs are registered, which also
// serve as variable names inside them. Block 0 gets "oval" and "oerr", block 9 gets "i9val" and
// "i9err". The longest unsigned 32-bit number has ten digits, so a name needs at most 1 + 10 + 3
// characters and a terminator, 15 of the 32 bytes.
void program_names(int blkno, ProgName& valname, ProgName& errname) {
  if (blkno == 0) {
    std::snprintf(valname.data(), valname.size(), "oval");
    std::snprintf(errname.data(), errname.size(), "oerr");
  } else {
    std::snprintf(valname.data(), valname.size(), "i%uval", static_cast<unsigned>(blkno));
    std::snprintf(errname.data(), errname.size(), "i%uerr", static_cast<unsigned>(blkno));
  }
}

void set_float(IO_float& v, float x, int flag) {
  v.V = x;
  v.I = flag;
}

void init_float(IO_float& v, float x) { set_float(v, x, 0); }

void init_long(IO_long& v, VornLong x) {
  v.V = x;
  v.I = 0;
}

// Copies a value with its flag as a template copy does: only "set" or "not set" survives.
void copy_flag01(const IO_float& in, IO_float& out) {
  out.V = in.V;
  out.I = in.I != 0 ? 1 : 0;
}

// Reducing the flag matters because -1 says that an option of this very block set the value. A
// copy that came from another block's option arrives as 1, an ordinary header value.
void copy_flag01(const IO_long& in, IO_long& out) {
  out.V = in.V;
  out.I = in.I != 0 ? 1 : 0;
}

void copy_flag01(const IO_line& in, IO_line& out) {
  CopyLine(in.V, out.V, IO_len, 0);
  out.I = in.I != 0 ? 1 : 0;
}

// A float option overrides the header value only when the option was given.
bool float_option(const IO_flexp& opt, IO_float& target, CmdBlk* pcb, ImgBlk ib[],
                  const VornLong num[], int blkno, int* pstatus) {
  // An option that was not given counts as success and leaves the target as it is. The result
  // false means that evaluation failed, with the reason in the status; the target is then
  // unchanged too. The status must be Success on entry.
  if (opt.I == 0) return true;
  const float value = floatkeyvalue(opt.V, pcb, ib, num, blkno, pstatus);
  if (*pstatus != Success) return false;
  set_float(target, value, -1);
  return true;
}

// Follows the same contract as float_option, with the expression evaluated as an integer.
bool long_option(const IO_lvexp& opt, IO_long& target, CmdBlk* pcb, ImgBlk ib[],
                 const VornLong num[], int blkno, int* pstatus) {
  if (opt.I == 0) return true;
  const VornLong value = longkeyvalue(opt.V, pcb, ib, num, blkno, pstatus);
  if (*pstatus != Success) return false;
  target.V = value;
  target.I = -1;
  return true;
}

// The text is expanded into a local buffer first, so a failed key replacement leaves the old line
// of the target intact.
bool line_option(const IO_line& opt, IO_line& target, CmdBlk* pcb, ImgBlk ib[],
                 const VornLong num[], int blkno, int* pstatus) {
  if (opt.I == 0) return true;
  std::array<char, IO_len> buffer{};
  if (linekeyvalue(buffer.data(), buffer.size(), opt.V, 0, pcb, ib, num, blkno, pstatus) ==
          nullptr ||
      *pstatus != Success) {
    return false;
  }
  CopyLine(buffer.data(), target.V, IO_len, 0);
  target.I = -1;
  return true;
}

// Releases the program a header block still holds under `name`. Compiling a program under a
// name replaces (frees) the registered one, so a pointer kept across a recompilation would
// dangle. The block's pointer is compared with the registry instead of being handed to
// num_rmprog, so that a pointer the registry no longer knows is never dereferenced.
void release_program(IO_prog& prog, const char* name) {
  if (prog.V != nullptr) {
    int errval = NumSuccess;
    NumProg* registered = num_searchprog(name, &errval);
    if (registered == prog.V) num_rmprog(registered, &errval);
  }
  prog.V = nullptr;
  prog.I = 0;
}

// Compiles a value (nvar 1) or variance (nvar 2) option into `target`. The text loses its keys,
// its comment and every blank first. A text that is not consumed up to its end (or a comma)
// is refused like any other option expression, instead of running the part that parsed.
bool program_option(const IO_flexp& opt, IO_prog& target, const char* progname, const char* valname,
                    const char* errname, int nvar, CmdBlk* pcb, ImgBlk ib[], const VornLong num[],
                    int blkno, int* pstatus) {
  // Without the option the target keeps the program it has. With it, the old program is released
  // before the new text is examined, so a failure below leaves the target empty rather than
  // holding the former program.
  if (opt.I == 0) return true;
  release_program(target, progname);
  std::array<char, IO_len> buffer{};
  if (linekeyvalue(buffer.data(), buffer.size(), opt.V, 1, pcb, ib, num, blkno, pstatus) ==
          nullptr ||
      *pstatus != Success) {
    return false;
  }
  EditLine(UnComment | Collapse, buffer.data());
  int errval = NumSuccess;
  const char* tail = nullptr;
  // The variable names passed here are the ones the expression may use: a value program sees one
  // variable, a variance program sees the value first and the variance second. The count must
  // match the number of names that follow it.
  NumProg* prog = nvar == 1
                      ? num_str2prog(progname, buffer.data(), &tail, &errval, 1, valname)
                      : num_str2prog(progname, buffer.data(), &tail, &errval, 2, valname, errname);
  int status = errval2status(errval);
  if (status == Success && tail != nullptr && *tail != '\0' && *tail != ',') {
    // The part before the unexpected character did compile and is registered under this name, so
    // it has to be removed before the option is refused.
    num_rmprog(prog, &errval);
    prog = nullptr;
    status = Failed;
  }
  if (status != Success) {
    *pstatus = status;
    // The message quotes the option as it was given, not the expanded and collapsed buffer.
    SetVornErrorMessage(opt.V);
    return false;
  }
  target.V = prog;
  target.I = -1;
  return true;
}

// Either mode bit is enough to keep the file untouched.
bool no_file_access(VornLong mode) { return (mode & (IO_DontReadWrite | IO_Dummy)) != 0; }

}  // namespace

// Resets a header block to the defaults that apply when neither template nor option says
// otherwise. The flags become 0, so later steps can still tell a default from a given value.
// Pointers to arrays and programs are overwritten without being freed, so the block must have
// given them up beforehand.
void init_header_block(ImgHeadBlk ihb[], int blkno) {
  ImgHeadBlk& h = ihb[blkno];
  h.blkno = blkno;
  h.I = 0;
  h.ImNum = 0;
  // A negative stream stands for no open file; new_image_header tests for it before it touches the
  // file.
  h.Stream = -1;
  h.StreamOpenMode = 0;
  h.LoopCount = 0;
  h.ActualLoopCount = 0;
  h.ImgByteLen = 0;
  h.Dim[0] = 0;
  h.Dim[1] = 0;
  h.Dim[2] = 0;
  h.Dim[3] = 0;
  h.Data = nullptr;
  h.VarDat = nullptr;
  h.DoNotScale = 0;
  h.Header.V[0] = '\0';
  h.Header.I = 0;
  h.rori = 1;
  // The lower limit has to be lowest(), the most negative float. For floats, min() is a tiny
  // positive number and would put zero and negative values below the limit.
  init_float(h.MinClip, std::numeric_limits<float>::lowest());
  init_float(h.MaxClip, std::numeric_limits<float>::max());
  init_float(h.Const, 0.0F);
  init_float(h.Factor, 1.0F);
  h.Val.V = nullptr;
  h.Val.I = 0;
  h.ErrVal.V = nullptr;
  h.ErrVal.I = 0;
  init_long(h.Bin[0], 2);
  init_long(h.Bin[1], 1);
  init_long(h.Bin[2], 1);
  init_long(h.Gnaw[0], 2);
  init_long(h.Gnaw[1], 0);
  init_long(h.Gnaw[2], 0);
  init_float(h.Shift[0], 2.0F);
  init_float(h.Shift[1], 0.0F);
  init_float(h.Shift[2], 0.0F);
  init_float(h.Dummy, 0.0F);
  init_float(h.DDummy, 0.0F);
  for (int i = 0; i < 3; ++i) {
    init_float(h.Offset[i], 0.0F);
    init_float(h.Center[i], 0.0F);
    init_float(h.BinSiz[i], 1.0F);
    init_float(h.PixSiz[i], 1.0F);
    init_long(h.AxisType[i], IO_AxisTypeDistance);
  }
  init_float(h.SampleDistance, 1.0F);
  init_float(h.WaveLength, 1.0F);
  for (IO_float& r : h.DetRot) init_float(r, 0.0F);
  h.Title.V[0] = '\0';
  h.Title.I = 0;
  h.Time.V[0] = '\0';
  h.Time.I = 0;
  init_long(h.Orientation, 1);
  init_long(h.Projection, IO_ProVorn);
}

// Copies the values that describe the geometry, each with its flag reduced to 0 or 1. Dummy, title
// and time are not part of it; template_header_block copies those itself.
void geo_header_copy(const ImgHeadBlk* pin, ImgHeadBlk* pout) {
  for (int i = 0; i < 3; ++i) {
    copy_flag01(pin->Offset[i], pout->Offset[i]);
    copy_flag01(pin->Center[i], pout->Center[i]);
    copy_flag01(pin->BinSiz[i], pout->BinSiz[i]);
    copy_flag01(pin->PixSiz[i], pout->PixSiz[i]);
    copy_flag01(pin->AxisType[i], pout->AxisType[i]);
  }
  copy_flag01(pin->SampleDistance, pout->SampleDistance);
  copy_flag01(pin->WaveLength, pout->WaveLength);
  for (int i = 0; i < 4; ++i) copy_flag01(pin->DetRot[i], pout->DetRot[i]);
  copy_flag01(pin->Orientation, pout->Orientation);
  copy_flag01(pin->Projection, pout->Projection);
}

void GeoHeaderCopy(ImgHeadBlk ihb[], int blkin, int blkout) {
  geo_header_copy(&ihb[blkin], &ihb[blkout]);
}

// Lays the template's header over an output block. The block number, the fourth dimension, the
// variance array and the filled mark are not written here, so the block must have passed through
// init_header_block first. The data pointer is stored as given and no array is allocated.
void template_header_block(VornLong ImageNumber, VornLong LoopCount, VornLong ActualLoopCount,
                           std::size_t ImgByteLen, const VornLong Dim[], float* Data,
                           const ImgHeadBlk* pin, ImgHeadBlk* pout) {
  pout->ImNum = ImageNumber;
  // The template's stream belongs to another file. The output block receives its own stream in
  // balance_header_block.
  pout->Stream = -1;
  pout->StreamOpenMode = 0;
  pout->LoopCount = LoopCount;
  pout->ActualLoopCount = ActualLoopCount;
  pout->ImgByteLen = ImgByteLen;
  pout->Dim[0] = Dim[0];
  pout->Dim[1] = Dim[1];
  pout->Dim[2] = Dim[2];
  pout->Data = Data;
  pout->DoNotScale = pin->DoNotScale;
  copy_flag01(pin->Header, pout->Header);
  pout->rori = 1;

  // The output image is conditioned with its own options only.
  init_float(pout->MinClip, std::numeric_limits<float>::lowest());
  init_float(pout->MaxClip, std::numeric_limits<float>::max());
  init_float(pout->Const, 0.0F);
  init_float(pout->Factor, 1.0F);
  pout->Val.V = nullptr;
  pout->Val.I = 0;
  pout->ErrVal.V = nullptr;
  pout->ErrVal.I = 0;
  init_long(pout->Bin[0], 2);
  init_long(pout->Bin[1], 1);
  init_long(pout->Bin[2], 1);
  init_long(pout->Gnaw[0], 2);
  init_long(pout->Gnaw[1], 0);
  init_long(pout->Gnaw[2], 0);
  init_float(pout->Shift[0], 2.0F);
  init_float(pout->Shift[1], 0.0F);
  init_float(pout->Shift[2], 0.0F);

  copy_flag01(pin->Dummy, pout->Dummy);
  copy_flag01(pin->DDummy, pout->DDummy);
  copy_flag01(pin->Title, pout->Title);
  copy_flag01(pin->Time, pout->Time);
  geo_header_copy(pin, pout);
}

// Applies the options of block `blkno` on top of what the header block already holds from a file,
// a template or the defaults. An expression that fails ends the function at once, so options
// handled before it stay applied and those after it do not.
void balance_header_block(CmdBlk* pcb, int blkno, VornLong num[], ImgBlk ib[], ImgHeadBlk ihb[],
                          int* pstatus) {
  *pstatus = Success;
  ProgName valname{};
  ProgName errname{};
  program_names(blkno, valname, errname);

  ImgBlk& b = ib[blkno];
  ImgHeadBlk& h = ihb[blkno];

  h.ImNum = num[blkno];
  h.Stream = b.Stream;
  h.StreamOpenMode = b.StreamOpenMode;

  // Dimensions have no flag in the header block, so an option simply replaces the number and
  // leaves no trace of its origin.
  for (int i = 0; i < 3; ++i) {
    if (b.Dim[i].I == 0) continue;
    const VornLong value = longkeyvalue(b.Dim[i].V, pcb, ib, num, blkno, pstatus);
    if (*pstatus != Success) return;
    h.Dim[i] = value;
  }

  if (!float_option(b.MinClip, h.MinClip, pcb, ib, num, blkno, pstatus)) return;
  if (!float_option(b.MaxClip, h.MaxClip, pcb, ib, num, blkno, pstatus)) return;
  if (!float_option(b.Const, h.Const, pcb, ib, num, blkno, pstatus)) return;
  if (!float_option(b.Factor, h.Factor, pcb, ib, num, blkno, pstatus)) return;

  if (!program_option(b.Val, h.Val, valname.data(), valname.data(), errname.data(), 1, pcb, ib, num,
                      blkno, pstatus)) {
    return;
  }
  // A variance program takes two variables, the block's value and its variance, which is why both
  // names are passed although it is registered under the second.
  if (!program_option(b.ErrVal, h.ErrVal, errname.data(), valname.data(), errname.data(), 2, pcb,
                      ib, num, blkno, pstatus)) {
    return;
  }

  for (int i = 0; i < 3; ++i) {
    if (!long_option(b.Bin[i], h.Bin[i], pcb, ib, num, blkno, pstatus)) return;
  }
  for (int i = 0; i < 3; ++i) {
    if (!long_option(b.Gnaw[i], h.Gnaw[i], pcb, ib, num, blkno, pstatus)) return;
  }

  // The shift options sit in the command block rather than in the image block, and they are
  // applied to the output image alone.
  if (blkno == 0) {
    for (int i = 0; i < 3; ++i) {
      if (!float_option(pcb->Shift[i], h.Shift[i], pcb, ib, num, blkno, pstatus)) return;
    }
  }

  // A file's tolerance is never below the one its own dummy needs.
  if (h.Dummy.I == 0) {
    set_float(h.Dummy, 0.0F, 1);
    set_float(h.DDummy, 0.1F, 1);
  }
  if (h.DDummy.I == 0) {
    set_float(h.DDummy, DDSET(h.Dummy.V), 1);
  } else if (DDSET(h.Dummy.V) > h.DDummy.V) {
    // Just the value is raised; the flag keeps telling where the tolerance came from.
    h.DDummy.V = DDSET(h.Dummy.V);
  }

  // A dummy given by option brings its own tolerance; only a tolerance option overrides it.
  if (b.Dummy.I != 0) {
    const float dummy = floatkeyvalue(b.Dummy.V, pcb, ib, num, blkno, pstatus);
    if (*pstatus != Success) return;
    set_float(h.Dummy, dummy, -1);
    set_float(h.DDummy, DDSET(dummy), -1);
  }
  // Has to follow the dummy option, which has just rewritten the tolerance and would otherwise
  // undo this one.
  if (!float_option(b.DDummy, h.DDummy, pcb, ib, num, blkno, pstatus)) return;

  // The Image reference system needs an offset; 0 is what an image without one means.
  for (IO_float& off : h.Offset) {
    if (off.I == 0) set_float(off, 0.0F, 1);
  }

  for (int i = 0; i < 3; ++i) {
    if (!float_option(b.Offset[i], h.Offset[i], pcb, ib, num, blkno, pstatus)) return;
    if (!float_option(b.Center[i], h.Center[i], pcb, ib, num, blkno, pstatus)) return;
    if (!float_option(b.BinSiz[i], h.BinSiz[i], pcb, ib, num, blkno, pstatus)) return;
    if (!float_option(b.PixSiz[i], h.PixSiz[i], pcb, ib, num, blkno, pstatus)) return;
    // The axis type is already a number in the option, not an expression, so it is copied without
    // evaluation. The projection below is handled the same way.
    if (b.AxisType[i].I != 0) {
      h.AxisType[i].V = b.AxisType[i].V;
      h.AxisType[i].I = -1;
    }
  }

  if (!float_option(b.SampleDistance, h.SampleDistance, pcb, ib, num, blkno, pstatus)) return;
  if (!float_option(b.WaveLength, h.WaveLength, pcb, ib, num, blkno, pstatus)) return;
  for (int i = 0; i < 4; ++i) {
    if (!float_option(b.DetRot[i], h.DetRot[i], pcb, ib, num, blkno, pstatus)) return;
  }

  if (!line_option(b.Title, h.Title, pcb, ib, num, blkno, pstatus)) return;
  if (!line_option(b.Time, h.Time, pcb, ib, num, blkno, pstatus)) return;

  if (!long_option(b.Orientation, h.Orientation, pcb, ib, num, blkno, pstatus)) return;
  // Follows the orientation option, because it needs the evaluated number. Without that option
  // rori keeps its earlier value, which is 1 after init_header_block. The range is not checked
  // here; new_image_header does that.
  if (b.Orientation.I != 0) h.rori = h.Orientation.V;

  if (b.Projection.I != 0) {
    h.Projection.V = b.Projection.V;
    h.Projection.I = -1;
  }
}

void BalanceHeaderBlock(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                        int* pstatus) {
  balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
}

// Fills in the values an output header must not lack and leaves those already set alone. The dummy
// comes first because the tolerance is derived from it: a header with neither gets dummy 0 and the
// tolerance DDSET gives for 0, not the 0.1 that balance_header_block uses. The offset at index 0
// is left as it is.
void set_output_header_defaults(ImgHeadBlk* pihb) {
  if (pihb->Dummy.I == 0) set_float(pihb->Dummy, 0.0F, 1);
  if (pihb->DDummy.I == 0) set_float(pihb->DDummy, DDSET(pihb->Dummy.V), 1);
  if (pihb->Offset[1].I == 0) set_float(pihb->Offset[1], 0.0F, 1);
  if (pihb->Offset[2].I == 0) set_float(pihb->Offset[2], 0.0F, 1);
}

namespace {

// The full name of the block's file, cut to a line, as the message of the error record; empty
// while the block has no file (the dialogue derives the output header before any output file
// is known, and the full name of "" would be the current directory).
const std::string& record_full_name(const ImgBlk& b) {
  // The result refers to the one message string shared by the image layer, so the next call
  // changes what an earlier caller still refers to.
  if (b.FileName[0] == '\0') {
    vornpack::detail::vorn_image_message().clear();
    return vornpack::detail::vorn_image_message();
  }
  std::array<char, IO_len> full{};
  const char* name = filename_full(full.data(), full.size(), b.FileName);
  std::string& message = vornpack::detail::vorn_image_message();
  message = name != nullptr ? name : b.FileName;
  // Keeps one character of the line length free for a terminator.
  if (message.size() > static_cast<std::size_t>(IO_len - 1)) message.resize(IO_len - 1);
  return message;
}

// Records the file library's error value with the function that turns it into text. It is called
// after successful steps as well, so the record reflects the latest file operation.
void record_external(int ErrorValue) { SetVornErrorExternal(ErrorValue, ReportVornImageError); }

}  // namespace

void new_image_header(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                      const ImgHeadBlk* pitemplate, VornImageFunction InitFunction, int* pstatus) {
  *pstatus = Success;
  // Called for its side effect: it leaves the full file name in the shared message, and the
  // returned reference is not needed here.
  record_full_name(ib[blkno]);
  const VornLong DataChain = ib[blkno].Memory.V;
  const VornLong DataNumber = num[blkno];
  ImgHeadBlk& h = ihb[blkno];

  // The reset comes before the template is read, so the template must not be this block's own
  // header; its values would be gone by then.
  init_header_block(ihb, blkno);
  if (pcb->TestBit > 1) {
    std::printf(" -- init_header_block (blkno=%d)\n", blkno);
    PrintImageHeaderBlock(&h);
  }

  if (pitemplate != nullptr) {
    // Both loop counters start at 0, which makes ImageIsNew report the block as new. The byte
    // length 0 and the null data pointer show that no array belongs to it yet.
    template_header_block(DataNumber, 0, 0, 0, pitemplate->Dim, nullptr, pitemplate, &h);
    if (pcb->TestBit > 1) {
      std::printf(" -- template_header_block (blkno=%d)\n", blkno);
      PrintImageHeaderBlock(&h);
    }
  }

  balance_header_block(pcb, blkno, num, ib, ihb, pstatus);
  if (*pstatus != Success) return;
  if (pcb->TestBit > 1) {
    std::printf(" -- balance_header_block (blkno=%d)\n", blkno);
    PrintImageBlock(&ib[blkno]);
    PrintImageHeaderBlock(&h);
  }

  // The callback sees the header with the options already applied and may override them. It
  // receives the whole array of header blocks, so it can consult the inputs as well.
  if (InitFunction != nullptr) {
    InitFunction(pcb, num, ihb, pstatus);
    if (*pstatus != Success) return;
    if (pcb->TestBit > 1) {
      std::printf(" -- InitFunction (blkno=%d)\n", blkno);
      PrintImageHeaderBlock(&h);
    }
  }

  // Checked after the callback, so that an orientation it set is caught along with those from the
  // template or an option. Values 1 to 16 pass; 0 and 17 are refused.
  if (h.Orientation.V < 1 || h.Orientation.V > 16) {
    // An orientation given by option is named by its text, as a failing option expression is.
    if (ib[blkno].Orientation.I != 0) SetVornErrorMessage(ib[blkno].Orientation.V);
    *pstatus = InvalidOrientation;
    return;
  }

  // Taken from the image block again, so that the checks below use its stream and mode even if the
  // callback changed the header's copies.
  h.Stream = ib[blkno].Stream;
  h.StreamOpenMode = ib[blkno].StreamOpenMode;
  if ((h.StreamOpenMode & IO_FileProtect) != 0) {
    *pstatus = FileProtected;
    return;
  }

  // A block in such a mode counts as filled without its file being consulted, so the test for an
  // existing image is skipped.
  if (no_file_access(h.StreamOpenMode)) {
    h.I = 1;
    return;
  }

  if (h.Stream < 0) return;

  int ErrorValue = RoutineSucceeded;
  int exists = qmr_test_header(h.Stream, DataNumber, DataChain, &ErrorValue, pstatus);
  record_external(ErrorValue);
  if (*pstatus != Success) return;
  // The headers of a NeXus output are in memory; its frames name the images it holds.
  if (exists == 0 && vornpack::detail::nexus_image_exists(h.Stream, DataNumber)) exists = 1;
  // This protection concerns images that already exist; a new image number may still be added to
  // the file.
  if (exists != 0 && (h.StreamOpenMode & IO_ImageProtect) != 0) {
    *pstatus = ImageProtected;
    return;
  }

  // Set before the header is written, so the block stays marked as filled even if that write
  // fails; the status carries the failure.
  h.I = 1;
  // Passes on the template's header text as it stands, and only if the template has one. The
  // values worked out above are not written here.
  if (pitemplate != nullptr && pitemplate->Header.I != 0) {
    qmr_write_header(h.Stream, DataNumber, DataChain, pitemplate->Header.V, &ErrorValue, pstatus);
    record_external(ErrorValue);
  }
}

void NewImageHeader(CmdBlk* pcb, ImgBlk ib[], int blkno, VornLong num[], ImgHeadBlk ihb[],
                    const ImgHeadBlk* pitemplate, VornImageFunction InitFunction, int* pstatus) {
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "NewImageHeader", blkno);
  const std::string& name = record_full_name(ib[blkno]);
  // Sets up the error record before the work starts, so that a failure is reported under this
  // function and file. A block without a file passes null instead of an empty name.
  SetVornError(kModule, "NewImageHeader", name.empty() ? nullptr : name.c_str());
  new_image_header(pcb, ib, blkno, num, ihb, pitemplate, InitFunction, pstatus);
}

// The mark lasts until init_header_block clears it, and template_header_block hands it on from the
// template to the output image.
void DoNotScaleWith(ImgHeadBlk ihb[], int blk) { ihb[blk].DoNotScale = 1; }
