/*
 * Brings the images of a run to a common orientation by passing their geometry through the sx
 * geometry module. For each filled header block, vorn_tf_all_images copies the header to an
 * SXParams set, has sx_tf_img transform that set together with the data and variance arrays, and
 * copies the result back to the header. Each value travels with its flag I, so that an unset value
 * stays distinct from a value of zero.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "qmrpack/geometry/sx.h"
#include "vornpack/command/VornError.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornImage_internal.h"

namespace {

void to_double(SXD& sx, const IO_float& io) {
  sx.V = static_cast<double>(io.V);
  sx.I = io.I;
}

// The header keeps single precision: a value the geometry module leaves alone returns exactly, a
// computed one is rounded to float.
void to_float(IO_float& io, const SXD& sx) {
  io.V = static_cast<float>(sx.V);
  io.I = sx.I;
}

// For the projection and axis codes, which the parameters hold as int; the orientation goes
// through to_long without a cast.
void to_int(IO_long& io, const SXI& sx) {
  io.V = static_cast<VornLong>(sx.V);
  io.I = sx.I;
}

void to_long(IO_long& io, const SXL& sx) {
  io.V = sx.V;
  io.I = sx.I;
}

}  // namespace

void vorn_header2params(const ImgHeadBlk* pihb, SXParams* params, int* pstatus) {
  if (pstatus == nullptr) return;
  if (pihb == nullptr || params == nullptr) {
    *pstatus = Failed;
    return;
  }
  // Done before the assignments, which it would otherwise wipe out.
  sx_new(params);
  params->pro.V = static_cast<int>(pihb->Projection.V);
  params->pro.I = pihb->Projection.I;
  params->ori.V = pihb->Orientation.V;
  params->ori.I = pihb->Orientation.I;
  params->axis1.V = static_cast<int>(pihb->AxisType[1].V);
  params->axis1.I = pihb->AxisType[1].I;
  params->axis2.V = static_cast<int>(pihb->AxisType[2].V);
  params->axis2.I = pihb->AxisType[2].I;
  // The dimensions are always known: they are those of the array in memory.
  params->dim1.V = pihb->Dim[1];
  params->dim1.I = 1;
  params->dim2.V = pihb->Dim[2];
  params->dim2.I = 1;
  to_double(params->off1, pihb->Offset[1]);
  to_double(params->off2, pihb->Offset[2]);
  to_double(params->bis1, pihb->BinSiz[1]);
  to_double(params->bis2, pihb->BinSiz[2]);
  // Passed as unset; vorn_params2header does not carry these two back.
  params->ras1.V = 0.0;
  params->ras1.I = 0;
  params->ras2.V = 0.0;
  params->ras2.I = 0;
  to_double(params->pix1, pihb->PixSiz[1]);
  to_double(params->pix2, pihb->PixSiz[2]);
  to_double(params->cen1, pihb->Center[1]);
  to_double(params->cen2, pihb->Center[2]);
  to_double(params->dis, pihb->SampleDistance);
  to_double(params->rot1, pihb->DetRot[1]);
  to_double(params->rot2, pihb->DetRot[2]);
  to_double(params->rot3, pihb->DetRot[3]);
  to_double(params->wvl, pihb->WaveLength);
  *pstatus = Success;
}

// Flags are copied along with values, so a parameter that comes back unset also becomes unset in
// the header. The dimensions are the exception.
void vorn_params2header(ImgHeadBlk* pihb, const SXParams* params, int* pstatus) {
  if (pstatus == nullptr) return;
  if (pihb == nullptr || params == nullptr) {
    *pstatus = Failed;
    return;
  }
  to_int(pihb->Projection, params->pro);
  to_long(pihb->Orientation, params->ori);
  to_int(pihb->AxisType[1], params->axis1);
  to_int(pihb->AxisType[2], params->axis2);
  // An extent without its flag must not replace the one describing the array in memory.
  if (params->dim1.I != 0) pihb->Dim[1] = params->dim1.V;
  if (params->dim2.I != 0) pihb->Dim[2] = params->dim2.V;
  to_float(pihb->Offset[1], params->off1);
  to_float(pihb->Offset[2], params->off2);
  to_float(pihb->BinSiz[1], params->bis1);
  to_float(pihb->BinSiz[2], params->bis2);
  to_float(pihb->PixSiz[1], params->pix1);
  to_float(pihb->PixSiz[2], params->pix2);
  to_float(pihb->Center[1], params->cen1);
  to_float(pihb->Center[2], params->cen2);
  to_float(pihb->SampleDistance, params->dis);
  to_float(pihb->DetRot[1], params->rot1);
  to_float(pihb->DetRot[2], params->rot2);
  to_float(pihb->DetRot[3], params->rot3);
  to_float(pihb->WaveLength, params->wvl);
  *pstatus = Success;
}

// A negative orientation is not compared with the image's own, so such images go through the
// geometry module every time.
void vorn_tf_all_images(CmdBlk* pcb, ImgBlk /*ib*/[], ImgHeadBlk ihb[], VornLong ori,
                        int* pstatus) {
  const bool test = pcb->TestBit != 0;
  if (test) std::printf("vorn_tf_all_images BEGIN\n");
  *pstatus = Success;

  for (int blkno = 0; blkno < pcb->ImgBlkLen; ++blkno) {
    ImgHeadBlk& h = ihb[blkno];
    if (h.I == 0) continue;
    // Nothing to reorient (no common orientation, or the image has it already): the header
    // passes through as it is. The geometry module would still rebuild the detector rotations
    // from their matrix (270 deg coming back as -90 deg, an unset rotation gaining a value).
    if (ori == 0 || (ori > 0 && h.Orientation.V == ori)) continue;

    if (test) std::printf("  vorn_header2params\n");
    SXParams params{};
    vorn_header2params(&h, &params, pstatus);
    if (*pstatus != Success) {
      vornpack::detail::vorn_image_message() = "vorn_header2params: error\n";
      break;
    }

    // The geometry module counts elements in 32 bits; a larger image cannot be reordered.
    const std::int64_t items =
        h.Dim[1] > 0 && h.Dim[2] > 0 ? static_cast<std::int64_t>(h.Dim[1]) * h.Dim[2] : 0;
    // Clamping avoids a wrapped count: 65536 x 65536 elements would become 0 in a plain cast, but
    // are passed as 2147483647.
    const std::int32_t item_number = items > std::numeric_limits<std::int32_t>::max()
                                         ? std::numeric_limits<std::int32_t>::max()
                                         : static_cast<std::int32_t>(items);

    if (test) std::printf("  sx_tf_img\n");
    int errval = SX_SUCCESS;
    // Input and output are the same parameters and arrays, so the block keeps its buffers and the
    // pool still recognises their addresses on release.
    sx_tf_img(&params, h.Data, h.VarDat, item_number, &params, h.Data, h.VarDat, sizeof(float), ori,
              1, &errval);
    if (errval != SX_SUCCESS) {
      std::array<char, IO_len> text{};
      sx_errval2str(text.data(), text.size(), errval);
      SetVornErrorMessage(text.data());
      *pstatus = Failed;
      break;
    }

    if (test) std::printf("  vorn_params2header\n");
    // Reached only after a successful transform; on an error the header keeps its old geometry.
    vorn_params2header(&h, &params, pstatus);
    if (*pstatus != Success) {
      vornpack::detail::vorn_image_message() = "vorn_params2header: error\n";
      break;
    }
  }

  // After a failure, blocks handled earlier in the loop stay reoriented and later ones are
  // untouched.
  if (*pstatus == Success) {
    if (test) std::printf("vorn_tf_all_images END\n");
  } else if (test) {
    std::printf("vorn_tf_all_images END (status=%d)\n", *pstatus);
  }
}
