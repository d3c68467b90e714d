#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

constexpr const char* kModule = "VornImage";

// ---- hidden mark -----------------------------------------------------------------------------

constexpr int kMarkColumns = 8;
constexpr int kMarkRows = 80;

// The lettering "VORN", one letter per 20 rows, drawn with '#' for a cell that is on. Column k
// of a row is character k.
// clang-format off
constexpr const char* kMarkPicture[kMarkRows] = {
    "........",
    "........",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    ".#....#.",
    ".#....#.",
    ".#....#.",
    ".#....#.",
    "..#..#..",
    "..#..#..",
    "..#..#..",
    "...##...",
    "...##...",
    "...##...",
    "........",
    "........",
    "........",
    "........",
    "..####..",
    ".#....#.",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    "#......#",
    ".#....#.",
    "..####..",
    "........",
    "........",
    "........",
    "........",
    "........",
    "........",
    "######..",
    "#.....#.",
    "#......#",
    "#......#",
    "#......#",
    "#.....#.",
    "######..",
    "#..#....",
    "#...#...",
    "#...#...",
    "#....#..",
    "#....#..",
    "#.....#.",
    "#.....#.",
    "#......#",
    "#......#",
    "........",
    "........",
    "........",
    "........",
    "#......#",
    "##.....#",
    "##.....#",
    "#.#....#",
    "#.#....#",
    "#..#...#",
    "#..#...#",
    "#...#..#",
    "#...#..#",
    "#....#.#",
    "#....#.#",
    "#.....##",
    "#.....##",
    "#......#",
    "#......#",
    "#......#",
    "........",
    "........",
};
// clang-format on

// Row masks of the picture: bit k set when column k is on.
constexpr std::array<unsigned char, kMarkRows> make_mark_rows() {
  std::array<unsigned char, kMarkRows> rows{};
  for (int r = 0; r < kMarkRows; ++r) {
    unsigned bits = 0;
    for (int k = 0; k < kMarkColumns; ++k) {
      if (kMarkPicture[r][k] == '#') bits |= 1U << k;
    }
    rows[static_cast<std::size_t>(r)] = static_cast<unsigned char>(bits);
  }
  return rows;
}

constexpr std::array<unsigned char, kMarkRows> kMarkRows8 = make_mark_rows();

// ---- writing -------------------------------------------------------------------------------

void record_external(int ErrorValue) { SetVornErrorExternal(ErrorValue, ReportVornImageError); }

// Writers of the header keys of image `number` of chain `chain`; each returns true on success.
struct KeyWriter {
  int stream;
  VornLong number;
  VornLong chain;
  int* pErrorValue;
  int* pstatus;

  bool line(const char* key, const char* value) const {
    qmr_write_header_line(stream, number, chain, key, value, pErrorValue, pstatus);
    return *pstatus == Success;
  }
  bool flt(const char* key, float value) const {
    qmr_write_header_float(stream, number, chain, key, value, pErrorValue, pstatus);
    return *pstatus == Success;
  }
  bool unit(const char* key, float value, const char* unit_name) const {
    qmr_write_header_unit(stream, number, chain, key, value, unit_name, pErrorValue, pstatus);
    return *pstatus == Success;
  }
  bool lng(const char* key, VornLong value) const {
    qmr_write_header_long(stream, number, chain, key, value, pErrorValue, pstatus);
    return *pstatus == Success;
  }
  bool flt_if(const char* key, const IO_float& v) const { return v.I == 0 || flt(key, v.V); }
};

bool is_projection(VornLong code) { return code == IO_ProVorn || code == IO_ProWaxs; }

bool is_axis_type(VornLong code) {
  return code == IO_AxisTypeDistance || code == IO_AxisTypeAngle || code == IO_AxisTypeNumerator;
}

// Orientation, projection and axis types at their defaults are left out unless the image
// carries a passed header, which may hold other values that must be overwritten.
bool code_to_write(const IO_long& v, const ImgHeadBlk& h) {
  return v.I != 0 && (v.V > 1 || h.Header.I != 0);
}

// Writes `data` as float array of image `number` into chain `chain`, compressed as the command
// block asks.
void write_float_array(const CmdBlk* pcb, int stream, VornLong number, VornLong chain,
                       const VornLong Dim[], const float* data, int* pstatus) {
  const QmrLong dim[3] = {2, Dim[1], Dim[2]};
  int ErrorValue = RoutineSucceeded;
  qmr_set_datacompression(pcb->OutputCompression.V);
  qmr_write_data(stream, number, chain, dim, data, MFloat, &ErrorValue, pstatus);
  qmr_set_datacompression(1);
  record_external(ErrorValue);
}

// What can fail before the first byte of an image is stored: the file must be open, the memory
// must be an image chain (0 is the general block), the arrays must be there and fit a file in
// the output data type. Returns the status.
int check_writable(const CmdBlk* pcb, const ImgHeadBlk& h, VornLong memory) {
  if (h.Stream < 0) return FileMustBeOpened;
  if (memory == 0 || h.Dim[1] < 0 || h.Dim[2] < 0) return OutOfRange;
  const std::uint64_t count =
      static_cast<std::uint64_t>(h.Dim[1]) * static_cast<std::uint64_t>(h.Dim[2]);
  if (count != 0 && h.Data == nullptr) return HeaderNotInitialized;
  const int type = pcb->OutputDataType.V != 0 ? pcb->OutputDataType.V : FloatValue;
  if (qmr_datatype2machinetype(type) == 0) return UnsupportedDataType;
  if (count * qmr_data_sizeof(type) > UINT32_MAX) return OutOfRange;
  return Success;
}

}  // namespace

void mark_float_2d(float* array, VornLong d_1, VornLong d_2, float d, float dd) {
  if (array == nullptr) return;
  const float marked = dd * 0.5F + d;
  const VornLong rows = std::min<VornLong>(d_2, kMarkRows);
  const VornLong columns = std::min<VornLong>(d_1, kMarkColumns);
  for (VornLong i = 0; i < rows; ++i) {
    // A short image takes the last rows of the mask.
    const unsigned bits = kMarkRows8[static_cast<std::size_t>(kMarkRows - rows + i)];
    float* row = array + static_cast<std::ptrdiff_t>(i) * d_1;
    for (VornLong j = 0; j < columns; ++j) {
      if ((bits & (1U << j)) != 0U && DUMMY(row[j], d, dd)) row[j] = marked;
    }
  }
}

void write_image_header(int stream, VornLong DataChain, ImgHeadBlk* pihb, int* pErrorValue,
                        int* pstatus) {
  *pstatus = Success;
  *pErrorValue = RoutineSucceeded;
  set_output_header_defaults(pihb);
  const ImgHeadBlk& h = *pihb;
  const KeyWriter w{stream, h.ImNum, DataChain, pErrorValue, pstatus};

  const bool ok =
      w.line(KVornDataVersion, VORNDATAVERSION) && w.flt_if(KDummy, h.Dummy) &&
      w.flt_if(KDDummy, h.DDummy) && w.flt_if(KOffset_1, h.Offset[1]) &&
      w.flt_if(KOffset_2, h.Offset[2]) && w.flt_if(KCenter_1, h.Center[1]) &&
      w.flt_if(KCenter_2, h.Center[2]) &&
      // The bin sizes go together: once one of them is not 1, both are written.
      ((h.BinSiz[1].I == 0 && h.BinSiz[1].V == 1.0F && h.BinSiz[2].V == 1.0F) ||
       w.flt(KBinSiz_1, h.BinSiz[1].V)) &&
      ((h.BinSiz[2].I == 0 && h.BinSiz[2].V == 1.0F && h.BinSiz[1].V == 1.0F) ||
       w.flt(KBinSiz_2, h.BinSiz[2].V)) &&
      w.flt_if(KPixSiz_1, h.PixSiz[1]) && w.flt_if(KPixSiz_2, h.PixSiz[2]) &&
      w.flt_if(KSampleDistance, h.SampleDistance) && w.flt_if(KWaveLength, h.WaveLength) &&
      (h.DetRot[1].I == 0 || w.unit(KDetRot_1, h.DetRot[1].V, "deg")) &&
      (h.DetRot[2].I == 0 || w.unit(KDetRot_2, h.DetRot[2].V, "deg")) &&
      (h.DetRot[3].I == 0 || w.unit(KDetRot_3, h.DetRot[3].V, "deg")) &&
      (h.Title.I == 0 || w.line(KTitle, h.Title.V)) && (h.Time.I == 0 || w.line(KTime, h.Time.V)) &&
      (!code_to_write(h.Orientation, h) || w.lng(KOrientation, h.Orientation.V)) &&
      // A code that names nothing (an unknown text in the input header) is not written, so
      // that a passed header keeps the original text.
      (!code_to_write(h.Projection, h) || !is_projection(h.Projection.V) ||
       w.line(KProjection, protostr(h.Projection.V))) &&
      (!code_to_write(h.AxisType[1], h) || !is_axis_type(h.AxisType[1].V) ||
       w.line(KAxisType_1, axistostr(h.AxisType[1].V))) &&
      (!code_to_write(h.AxisType[2], h) || !is_axis_type(h.AxisType[2].V) ||
       w.line(KAxisType_2, axistostr(h.AxisType[2].V)));
  if (!ok) return;

  // Without a recorded history (no history block) there is nothing to write; that is no
  // failure, while a history that cannot be stored is.
  int status = Success;
  qmr_write_header_history(stream, h.ImNum, DataChain, VornHistoryKey, pErrorValue, &status);
  if (status != Success && *pErrorValue != RoutineSucceeded) {
    *pstatus = status;
    return;
  }
  *pErrorValue = RoutineSucceeded;
}

void WriteImage(CmdBlk* pcb, ImgBlk ib[], int blkno, ImgHeadBlk ihb[], int* pstatus) {
  *pstatus = Success;
  if (pcb->TestBit != 0) std::printf(" %s (blkno = %d)\n", "WriteImage", blkno);
  SetVornError(kModule, "WriteImage", nullptr);

  ImgHeadBlk& h = ihb[blkno];
  if (h.I == 0) {
    *pstatus = HeaderNotInitialized;
    return;
  }
  const int stream = h.Stream;
  const VornLong number = h.ImNum;
  const VornLong memory = ib[blkno].Memory.V;
  if ((h.StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) != 0) return;

  if (pcb->TestBit > 1) std::printf(" --  WriteImage/condition_2d (blkno=%d)\n", blkno);
  condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val, h.ErrVal,
               h.Factor, h.Const, ib[blkno].Ave.V, 0, 0, pcb->TestBit, pstatus);
  if (*pstatus != Success) return;

  *pstatus = check_writable(pcb, h, memory);
  if (*pstatus != Success) {
    SetVornErrorMessage(ib[blkno].FileName);
    return;
  }

  if (DUMMYDEFINED(h.Dummy.V, h.DDummy.V)) {
    mark_float_2d(h.Data, h.Dim[1], h.Dim[2], h.Dummy.V, h.DDummy.V);
  }
  if (h.VarDat != nullptr) mark_float_2d(h.VarDat, h.Dim[1], h.Dim[2], VarDummy, DDSET(VarDummy));

  if (pcb->TestBit > 1) std::printf(" --  write_image_header (blkno=%d)\n", blkno);
  int ErrorValue = RoutineSucceeded;
  write_image_header(stream, memory, &h, &ErrorValue, pstatus);
  record_external(ErrorValue);
  if (*pstatus != Success) return;

  if (vornpack::detail::is_nexus_stream(stream)) {
    if (pcb->TestBit > 1) std::printf(" --  write_nexus_image (blkno=%d)\n", blkno);
    vornpack::detail::write_nexus_image(stream, h, memory, pstatus);
    return;
  }

  if (pcb->TestBit > 1) std::printf(" --  qmr_write_data (blkno=%d)\n", blkno);
  write_float_array(pcb, stream, number, memory, h.Dim, h.Data, pstatus);
  if (*pstatus != Success) return;

  if (h.VarDat != nullptr && memory > 0) {
    if (pcb->TestBit > 1) std::printf(" --  qmr_write_data variance array (blkno=%d)\n", blkno);
    qmr_write_header_float(stream, number, -memory, KDummy, VarDummy, &ErrorValue, pstatus);
    record_external(ErrorValue);
    if (*pstatus != Success) return;
    write_float_array(pcb, stream, number, -memory, h.Dim, h.VarDat, pstatus);
  }
}
