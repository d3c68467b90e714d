#include <cstdio>
#include <string>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornInput.h"
#include "vornpack/command/VornOption.h"

namespace {

// Rec stands for the text record types, which share the members V and I. V must have room for
// IO_len characters, because that length is passed whatever Rec is.
template <class Rec>
void set_text(Rec& rec, const char* text) {
  CopyLine(text, rec.V, IO_len, 0);
  rec.I = 0;
}

// Flag 0 marks the value as a default, even where the same field was set by an option before.
void set_long(IO_long& rec, VornLong value) {
  rec.V = value;
  rec.I = 0;
}

// Element 0 of a coordinate array holds the number of the elements that follow, as text.
template <class Rec, std::size_t N>
void set_texts(Rec (&recs)[N], const char* const (&texts)[N]) {
  // N is deduced from the record array and from the braced list together, so a list with too few
  // or too many texts does not compile. With {"3", "0", "0", "0"} the array needs four elements:
  // the count and three values.
  for (std::size_t i = 0; i < N; ++i) set_text(recs[i], texts[i]);
}

// ---- listing -------------------------------------------------------------------------------
//
// One line per set value: "<prefix>.<field>.V", the field padded so that '=' stands in one
// column.

std::string field_name(const char* field, int index) {
  // A negative index means a plain field: "Dim" with index 1 gives "Dim[1].V", "Title" with -1
  // gives "Title.V".
  std::string name = field;
  if (index >= 0) name += "[" + std::to_string(index) + "]";
  return name + ".V";
}

// The name is padded to 24 characters. The longest plain name listed here,
// "OutputDataValueOffset.V", has 23, so a longer field name would push its '=' out of the column.
void print_long(const char* prefix, const char* field, const IO_long& rec, int index = -1) {
  if (rec.I == 0) return;
  std::printf("%s.%-24s= %ld\n", prefix, field_name(field, index).c_str(),
              static_cast<long>(rec.V));
}

void print_float(const char* prefix, const char* field, const IO_float& rec, int index = -1) {
  if (rec.I == 0) return;
  std::printf("%s.%-24s= %g\n", prefix, field_name(field, index).c_str(),
              static_cast<double>(rec.V));
}

template <class Rec>
void print_text(const char* prefix, const char* field, const Rec& rec, int index = -1) {
  if (rec.I == 0) return;
  std::printf("%s.%-24s= %s\n", prefix, field_name(field, index).c_str(), rec.V);
}

// For codes that read better as words. The caller works out `name` before the flag is tested, so
// the lookup also runs for a value that is not listed.
void print_name(const char* prefix, const char* field, const IO_long& rec, const char* name) {
  if (rec.I == 0) return;
  std::printf("%s.%-24s= %s\n", prefix, field_name(field, -1).c_str(), name);
}

// Elements are tested one by one, so an array can appear in part. The count in element 0 is listed
// as "[0]" when its own flag is set.
template <class Rec, std::size_t N>
void print_texts(const char* prefix, const char* field, const Rec (&recs)[N]) {
  for (std::size_t i = 0; i < N; ++i) print_text(prefix, field, recs[i], static_cast<int>(i));
}

}  // namespace

void InitCommandBlock(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                      ImgBlk ib[], int ib_len, CmdBlk* pcb) {
  *pcb = CmdBlk{};  // every set flag, count and pointer starts at 0
  // Stays null here, so the listing of the program name has to wait until the name is stored
  // elsewhere.
  pcb->MainName = nullptr;
  pcb->MainVersion = mainvers;
  pcb->MainHelp = mainhelp;
  pcb->MainData = maindata;
  pcb->infile = stdin;
  // The block only keeps the pointer; the array must outlive it and hold at least `ib_len`
  // elements.
  pcb->ib = ib;
  pcb->ImgBlkLen = ib_len;
  pcb->RejectNum = rjctnum;
  set_long(pcb->Help, 0);
  set_long(pcb->Prompt, 1);
  set_long(pcb->RSys, IO_Image);
  set_long(pcb->USys, IO_Image);
  set_long(pcb->OutputCompression, 1);
  set_long(pcb->Add, 1);
  // Read only: the interpolation module keeps its own setting until -pmin is given.
  pcb->IPMin.V = Ipolmin(-1.0F);
  set_texts(pcb->Shift, {"2.0", "0.0", "0.0"});
}

void InitImageBlock(ImgBlk ib[], int blkno) {
  ImgBlk& b = ib[blkno];
  // Fields without a line below, such as Title and Time, keep what this assignment gives them.
  b = ImgBlk{};
  // Has to follow the clearing above, which would otherwise wipe the number; PrintImageBlock reads
  // it back as the block's heading.
  b.blkno = blkno;
  b.Stream = -1;
  b.FileNumber = 1;
  b.LoopNumber = 1;
  set_text(b.Name, "datafile.qmr");
  set_long(b.FFirst, 1);
  set_long(b.FLast, 1);
  set_long(b.FInc, 1);
  set_long(b.OpenMode, IO_ImageProtect);
  set_long(b.Memory, 1);
  set_long(b.First, 1);
  set_long(b.Last, 1);
  set_long(b.Inc, 1);
  set_text(b.MinClip, "-inf");
  set_text(b.MaxClip, "inf");
  set_text(b.Const, "0.0");
  set_text(b.Factor, "1.0");
  set_text(b.Val, "1.0");
  set_text(b.ErrVal, "0.0");
  set_texts(b.Bin, {"2", "1", "1"});
  set_long(b.Ave, 1);
  set_texts(b.Gnaw, {"2", "0", "0"});
  set_texts(b.Dim, {"2", "1", "1"});
  set_text(b.Dummy, "0.0");
  set_text(b.DDummy, "0.5");
  set_texts(b.Offset, {"2", "0", "0"});
  set_texts(b.Center, {"2", "0", "0"});
  set_texts(b.BinSiz, {"2", "1", "1"});
  set_texts(b.PixSiz, {"2", "1", "1"});
  set_text(b.SampleDistance, "1");
  set_text(b.WaveLength, "1e-10");
  set_texts(b.DetRot, {"3", "0", "0", "0"});
  set_text(b.Orientation, "1");
  set_long(b.Projection, IO_ProVorn);
  // AxisType holds codes, not texts: element 0 is no count here, unlike in the coordinate arrays,
  // and the two axes are elements 1 and 2.
  set_long(b.AxisType[0], 0);
  set_long(b.AxisType[1], IO_AxisTypeDistance);
  set_long(b.AxisType[2], IO_AxisTypeDistance);
  set_text(b.Mask, "");
}

// Tolerates a null `pcb` (nothing is listed) and a null `ib` (the command block alone is listed).
// The loop trusts pcb->ImgBlkLen, so `ib` must have that many elements.
void PrintBlocks(const CmdBlk* pcb, const ImgBlk ib[]) {
  if (pcb == nullptr) return;
  PrintCommandBlock(pcb);
  if (ib == nullptr) return;
  for (int i = 0; i < pcb->ImgBlkLen; ++i) PrintImageBlock(&ib[i]);
}

// Directly after InitCommandBlock this prints nothing, since all flags are 0. A flag of -1 lists
// its value just as +1 does, and the sign itself is not shown.
void PrintCommandBlock(const CmdBlk* pcb) {
  const char* p = "CommandBlock";
  const CmdBlk& c = *pcb;
  print_long(p, "Help", c.Help);
  print_long(p, "Prompt", c.Prompt);
  print_long(p, "RSys", c.RSys);
  print_long(p, "USys", c.USys);
  print_long(p, "GeneralBlock", c.GeneralBlock);
  print_long(p, "PassHeader", c.PassHeader);
  print_long(p, "CreateVariance", c.CreateVariance);
  print_long(p, "AntiAliased", c.AntiAliased);
  print_long(p, "VarianceWeight", c.VarianceWeight);
  print_name(p, "OutputDataType", c.OutputDataType, qmr_datatype2string(c.OutputDataType.V));
  print_long(p, "OutputDataValueOffset", c.OutputDataValueOffset);
  print_name(p, "OutputCompression", c.OutputCompression,
             qmr_compression2string(c.OutputCompression.V));
  print_long(p, "BslInputByteOrder", c.BslInputByteOrder);
  print_long(p, "MaxLineWidth", c.MaxLineWidth);
  print_long(p, "MinHeaderSize", c.MinHeaderSize);
  print_long(p, "CommonOrientation", c.CommonOrientation);
  print_long(p, "Add", c.Add);
  print_float(p, "IPMin", c.IPMin);
  print_long(p, "Ave", c.Ave);
  print_texts(p, "Shift", c.Shift);
  for (int i = 0; i < IO_MaxFloatOpt; ++i) print_float(p, "Arg", c.Arg[i], i);
  print_texts(p, "Flexp", c.Flexp);
  for (int i = 0; i < IO_MaxIntOpt; ++i) print_long(p, "Num", c.Num[i], i);
  print_texts(p, "Lvexp", c.Lvexp);
  print_texts(p, "Lin", c.Lin);
  for (int i = 0; i < IO_MaxFlagOpt; ++i) print_long(p, "Flg", c.Flg[i], i);
}

void PrintImageBlock(const ImgBlk* pib) {
  const char* p = "ImageBlock";
  const ImgBlk& b = *pib;
  // Printed even when no field is set. The field lines all start with "ImageBlock" without a
  // number, so this heading is what tells the blocks apart.
  std::printf("Image Block (blkno = %d)\n", b.blkno);
  print_text(p, "Name", b.Name);
  print_long(p, "FFirst", b.FFirst);
  print_long(p, "FLast", b.FLast);
  print_long(p, "FInc", b.FInc);
  print_long(p, "OpenMode", b.OpenMode);
  print_long(p, "Memory", b.Memory);
  print_long(p, "First", b.First);
  print_long(p, "Last", b.Last);
  print_long(p, "Inc", b.Inc);
  print_text(p, "MinClip", b.MinClip);
  print_text(p, "MaxClip", b.MaxClip);
  print_text(p, "Const", b.Const);
  print_text(p, "Factor", b.Factor);
  print_text(p, "Val", b.Val);
  print_text(p, "ErrVal", b.ErrVal);
  print_texts(p, "Bin", b.Bin);
  print_long(p, "Ave", b.Ave);
  print_texts(p, "Gnaw", b.Gnaw);
  print_text(p, "Title", b.Title);
  print_text(p, "Time", b.Time);
  print_texts(p, "Dim", b.Dim);
  print_text(p, "Dummy", b.Dummy);
  print_text(p, "DDummy", b.DDummy);
  print_texts(p, "Offset", b.Offset);
  print_texts(p, "Center", b.Center);
  print_texts(p, "BinSiz", b.BinSiz);
  print_texts(p, "PixSiz", b.PixSiz);
  print_text(p, "SampleDistance", b.SampleDistance);
  print_text(p, "WaveLength", b.WaveLength);
  print_texts(p, "DetRot", b.DetRot);
  print_text(p, "Orientation", b.Orientation);
  print_long(p, "Projection", b.Projection);
  for (int i = 0; i < 3; ++i) print_long(p, "AxisType", b.AxisType[i], i);
  print_text(p, "Mask", b.Mask);
}
