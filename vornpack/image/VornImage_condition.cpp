/*
 * Conditions one image in memory: condition_2d takes a header block through clipping, gnawing,
 * binning, reorientation, the value program, the variance program and finally factor and constant,
 * with one function per step. Data and variance arrays are handled as a pair, and the header's
 * dimensions and geometry values change along with them, so a later step works with the dimensions
 * an earlier one left. The order matters: a pixel invalidated by clipping can start a gnaw, and
 * the programs see binned values. The dummy value, within its tolerance, is how one step tells the
 * next that a pixel is invalid. In simulation the arrays are left alone.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "qmrpack/expr/numio.h"
#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/reference.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "vornpack/command/VornError.h"
#include "vornpack/image/VornImage.h"

namespace {

// The ellipse test of gnawing multiplies squares of widths that options may make as large as
// 2^31; their products need 128 bits to stay exact.
__extension__ typedef unsigned __int128 Wide;

// Number of pixels of an image; 0 for dimensions that are not positive.
std::size_t pixel_count(VornLong dim_1, VornLong dim_2) {
  // The extents are widened before the multiplication, so the product is formed in std::size_t and
  // not in VornLong. Callers treat the result 0 as an image without work and return or skip.
  if (dim_1 <= 0 || dim_2 <= 0) return 0;
  return static_cast<std::size_t>(dim_1) * static_cast<std::size_t>(dim_2);
}

// A relative orientation given as -r stands for the inverse of r.
VornLong positive_orientation(VornLong r) { return r < 0 ? qmr_raster_inversion(-r) : r; }

// Traces a conditioning step by name from test level 2 on; level 1 prints nothing here.
void step(int TestBit, const char* name) {
  if (TestBit > 1) std::printf("%s\n", name);
}

}  // namespace

// ---- clip ----------------------------------------------------------------------------------

void clip_data_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                  float ddummy, float minclip, int minclipI, float maxclip, int maxclipI) {
  const std::size_t n = pixel_count(dim_1, dim_2);
  if (data == nullptr || n == 0) return;
  // With dummies a clipped pixel becomes invalid; without, it is held at the limit.
  const bool dummies = DUMMYDEFINED(dummy, ddummy);
  // With limits 0 and 100, a defined dummy of -1 and a narrow tolerance, the values -5 and 120
  // both become -1. Without a dummy they become 0 and 100.
  const float low = dummies ? dummy : minclip;
  const float high = dummies ? dummy : maxclip;
  if (minclipI != 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const float v = data[i];
      // Pixels that are dummies already are passed over, so their variance is not touched either.
      // A NaN fails the comparison and stays as it is.
      if (v < minclip && (!dummies || NODUMMY(v, dummy, ddummy))) {
        data[i] = low;
        // The variance is invalidated even when the pixel is merely held at the limit, because the
        // limit is no longer a measured value.
        if (vardat != nullptr) vardat[i] = VarDummy;
      }
    }
  }
  // This pass reads what the first one wrote. A pixel just turned into a dummy is skipped, even if
  // the dummy lies above maxclip; without dummies and with minclip above maxclip, a pixel raised
  // to minclip is lowered again to maxclip.
  if (maxclipI != 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const float v = data[i];
      if (v > maxclip && (!dummies || NODUMMY(v, dummy, ddummy))) {
        data[i] = high;
        if (vardat != nullptr) vardat[i] = VarDummy;
      }
    }
  }
}

// ---- gnaw ----------------------------------------------------------------------------------

void gnaw_data_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                  float ddummy, VornLong gnaw_1, VornLong gnaw_2, int* pstatus) {
  *pstatus = Success;
  // Negative widths count as 0. With one width 0 the ellipse becomes a line along the other axis,
  // since the row or column offset is then limited to 0.
  const std::int64_t g1 = std::max<VornLong>(0, gnaw_1);
  const std::int64_t g2 = std::max<VornLong>(0, gnaw_2);
  const std::size_t n = pixel_count(dim_1, dim_2);
  if ((g1 == 0 && g2 == 0) || data == nullptr || n == 0) return;
  // Without dummies no pixel can start a gnaw.
  if (!DUMMYDEFINED(dummy, ddummy)) return;

  // Every pixel the ellipse can reach lies inside the image, so the reach never exceeds a
  // dimension, however wide the options are.
  const std::int64_t d1 = dim_1;
  const std::int64_t d2 = dim_2;
  // The half widths are cut to the image, but the ellipse test below keeps the full g1 and g2;
  // using w1 and w2 there would change the shape near the limit.
  const std::int64_t w1 = std::min(g1, d1 - 1);
  const std::int64_t w2 = std::min(g2, d2 - 1);

  std::vector<std::uint16_t> mask;
  std::vector<std::int64_t> half;  // half width of the ellipse in each row offset 0 ... w2
  // Both allocations come before the first write to the image, so a failure returns with data and
  // variances unchanged.
  try {
    mask.assign(n, 0);
    half.assign(static_cast<std::size_t>(w2) + 1, 0);
  } catch (const std::bad_alloc&) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  } catch (const std::length_error&) {
    *pstatus = NotEnoughMemoryAvailable;
    return;
  }

  // The shape is the same around every dummy: (i1-j1)^2 (g2^2+1) + (i2-j2)^2 (g1^2+1) <=
  // (g1^2+1)(g2^2+1). For each row offset the widest column offset that passes is found once.
  const Wide a1 = static_cast<Wide>(g1) * static_cast<Wide>(g1) + 1;
  // The added 1 keeps both factors positive when a width is 0. It also widens the ellipse
  // slightly: widths 1 and 1 give 2 + 2 <= 4 at the corner, so the full 3 by 3 square is gnawed.
  const Wide a2 = static_cast<Wide>(g2) * static_cast<Wide>(g2) + 1;
  const Wide limit = a1 * a2;
  // For g1 = 2 and g2 = 1 the factors are a1 = 5 and a2 = 2 and the limit is 10. Row offset 0
  // admits column offset 2 (8 <= 10); row offset 1 has 5 used up and admits 1 (7 <= 10) but not 2
  // (13). A dummy thus gnaws 5 pixels in its own row and 3 in each neighbouring row.
  for (std::int64_t r = 0; r <= w2; ++r) {
    const Wide used = static_cast<Wide>(r) * static_cast<Wide>(r) * a1;
    std::int64_t lo = 0;  // passes: r <= g2 makes used < limit
    std::int64_t hi = w1;
    while (lo < hi) {
      // The middle is rounded up so that lo = mid makes progress. Rounded down, the pair lo = 0,
      // hi = 1 would give mid = 0 and could repeat forever.
      const std::int64_t mid = lo + (hi - lo + 1) / 2;
      const Wide c = static_cast<Wide>(mid) * static_cast<Wide>(mid) * a2;
      if (c + used <= limit) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    half[static_cast<std::size_t>(r)] = lo;
  }

  // Marks come from the unchanged data, so a gnawed pixel never gnaws further.
  for (std::int64_t j2 = 0; j2 < d2; ++j2) {
    const float* row = data + static_cast<std::size_t>(j2) * static_cast<std::size_t>(d1);
    for (std::int64_t j1 = 0; j1 < d1; ++j1) {
      if (!DUMMY(row[j1], dummy, ddummy)) continue;
      const std::int64_t i2lo = std::max<std::int64_t>(0, j2 - w2);
      const std::int64_t i2hi = std::min<std::int64_t>(d2 - 1, j2 + w2);
      for (std::int64_t i2 = i2lo; i2 <= i2hi; ++i2) {
        // The table holds one half of the ellipse; the absolute row distance serves the rows above
        // and below the dummy alike.
        const std::int64_t h = half[static_cast<std::size_t>(i2 > j2 ? i2 - j2 : j2 - i2)];
        const std::int64_t i1lo = std::max<std::int64_t>(0, j1 - h);
        // Cutting the column range at the image edge keeps a mark from running into the
        // neighbouring row of the flat mask.
        const std::int64_t i1hi = std::min<std::int64_t>(d1 - 1, j1 + h);
        std::uint16_t* m =
            mask.data() + static_cast<std::size_t>(i2) * static_cast<std::size_t>(d1);
        std::fill(m + i1lo, m + i1hi + 1, std::uint16_t{1});
      }
    }
  }

  // The dummies that started a gnaw are marked too, as their own offset is part of the ellipse. A
  // pixel that was a dummy merely within the tolerance therefore ends up with the exact dummy
  // value, and its variance becomes VarDummy.
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] != 0) {
      data[i] = dummy;
      if (vardat != nullptr) vardat[i] = VarDummy;
    }
  }
}

// ---- rebin ---------------------------------------------------------------------------------

void rebin_data_2d(const float* dataIn, float* dataOut, const float* vardatIn, float* vardatOut,
                   VornLong* dim_1, VornLong* dim_2, float dummy, float ddummy, VornLong bin_1,
                   VornLong bin_2, int ave) {
  const VornLong b1 = std::max<VornLong>(1, bin_1);
  const VornLong b2 = std::max<VornLong>(1, bin_2);
  // Bin sizes of 1 need no work when input and output are the same arrays. For separate arrays the
  // loops below still run and act as a copy.
  if (b1 == 1 && b2 == 1 && dataIn == dataOut && vardatIn == vardatOut) return;
  // The division drops an incomplete bin at the upper edge: 10 columns binned by 3 give 3 output
  // columns, and the last input column is not used.
  const VornLong n1 = *dim_1 > 0 ? *dim_1 / b1 : 0;
  const VornLong n2 = *dim_2 > 0 ? *dim_2 / b2 : 0;
  const bool withvar = vardatIn != nullptr && vardatOut != nullptr;

  // Without data the pixel work is skipped, but the dimensions are still divided at the end.
  if (dataIn != nullptr && dataOut != nullptr) {
    // The input row length is taken before the dimensions are divided; with the binned length the
    // rows would be addressed wrongly.
    const std::size_t in1 = static_cast<std::size_t>(*dim_1);
    const std::size_t sb1 = static_cast<std::size_t>(b1);
    const std::size_t sb2 = static_cast<std::size_t>(b2);
    // Output pixel k never lies behind an input pixel that a later output pixel reads, so
    // writing in row order works in place.
    std::size_t out = 0;
    for (std::size_t k2 = 0; k2 < static_cast<std::size_t>(n2); ++k2) {
      for (std::size_t k1 = 0; k1 < static_cast<std::size_t>(n1); ++k1, ++out) {
        std::int64_t count = 0;
        float sum = 0.0F;
        float varsum = 0.0F;
        for (std::size_t i2 = k2 * sb2; i2 < k2 * sb2 + sb2; ++i2) {
          const std::size_t base = i2 * in1;
          for (std::size_t i1 = k1 * sb1; i1 < k1 * sb1 + sb1; ++i1) {
            const float v = dataIn[base + i1];
            if (!NODUMMY(v, dummy, ddummy)) continue;
            ++count;
            sum += v;
            if (withvar) {
              const float var = vardatIn[base + i1];
              // Negative variances add nothing to the sum, though their pixels still count in the
              // data.
              varsum += var < 0.0F ? 0.0F : var;
            }
          }
        }
        // A bin becomes a dummy when it holds no valid pixel at all; one valid pixel is enough for
        // a value.
        if (count == 0) {
          dataOut[out] = dummy;
          if (withvar) vardatOut[out] = VarDummy;
        } else if (ave != 0) {
          dataOut[out] = sum / static_cast<float>(count);
          // The variance of a mean is the summed variance divided by the squared count: four valid
          // pixels with variance 8 each give 32 / 16 = 2.
          if (withvar) vardatOut[out] = varsum / static_cast<float>(count * count);
        } else {
          // The sum covers the valid pixels as they are and is not scaled up for missing ones: a 2
          // by 2 bin with values 5, 5, 5 and a dummy gives 15.
          dataOut[out] = sum;
          if (withvar) vardatOut[out] = varsum;
        }
      }
    }
  }
  *dim_1 /= b1;
  *dim_2 /= b2;
}

// Passing null for both variance arrays switches the variance branch off, so the data follow the
// same rules as in rebin_data_2d.
void rebin_float_2d(const float* dataIn, float* dataOut, VornLong* dim_1, VornLong* dim_2,
                    float dummy, float ddummy, VornLong bin_1, VornLong bin_2, int ave) {
  rebin_data_2d(dataIn, dataOut, nullptr, nullptr, dim_1, dim_2, dummy, ddummy, bin_1, bin_2, ave);
}

// ---- orientation ---------------------------------------------------------------------------

void orientation_float_2d(const float* dataIn, float* dataOut, VornLong dim_1, VornLong dim_2,
                          VornLong relative_orientation, int* pstatus) {
  *pstatus = Success;
  // A relative orientation that does not resolve to at least 1 is refused before the output is
  // written.
  const VornLong r = positive_orientation(relative_orientation);
  if (dataIn == nullptr || dataOut == nullptr || r < 1) {
    *pstatus = Failed;
    return;
  }
  // The reordering wants the extents of the normal array: swapped for the transposing ones.
  const QmrLong data_dim[3] = {2, r > 4 ? dim_2 : dim_1, r > 4 ? dim_1 : dim_2};
  if (qmr_raster_normalization(dataOut, dataIn, data_dim, r, sizeof(float)) != 0) {
    *pstatus = Failed;
  }
}

// The header is moved by the inverse of r, while orientation_float_2d gets r itself. Both must be
// called with the same relative orientation, or header and pixels no longer agree.
VornLong orientation_header_2d(ImgHeadBlk* pihb, VornLong relative_orientation) {
  const VornLong r = positive_orientation(relative_orientation);
  const VornLong inv = qmr_raster_inversion(r);
  const VornLong orientation = qmr_raster_multiplication(inv, pihb->Orientation.V);
  // An invalid orientation leaves the header as it was; so does one that no image header can
  // carry (a product of three-dimensional orientations may lie beyond 16).
  if (inv == 0 || orientation < 1 || orientation > 16) return 0;
  pihb->Orientation.V = orientation;

  // For the inverses 1 to 8, the even ones mirror the first axis and 3, 4, 7 and 8 mirror the
  // second. Mirroring keeps the offset and reflects the centre: offset 10, dimension 100 and
  // centre 40 give 20 + 100 - 40 = 80, which is as far from the upper edge 110 as 40 was from the
  // lower edge 10.
  if ((inv - 1) % 2 == 1) {
    pihb->Center[1].V =
        2.0F * pihb->Offset[1].V + static_cast<float>(pihb->Dim[1]) - pihb->Center[1].V;
  }
  if ((inv - 1) % 4 > 1) {
    pihb->Center[2].V =
        2.0F * pihb->Offset[2].V + static_cast<float>(pihb->Dim[2]) - pihb->Center[2].V;
  }
  // The exchange of axes has to follow the mirroring, because the reflections above use each axis
  // with its own dimension and offset from before the exchange.
  if (inv > 4) {
    std::swap(pihb->Dim[1], pihb->Dim[2]);
    std::swap(pihb->Offset[1], pihb->Offset[2]);
    std::swap(pihb->Center[1], pihb->Center[2]);
    std::swap(pihb->BinSiz[1], pihb->BinSiz[2]);
    std::swap(pihb->PixSiz[1], pihb->PixSiz[2]);
    // The axis types belong to their coordinates as much as the sizes do.
    std::swap(pihb->AxisType[1], pihb->AxisType[2]);
  }
  pihb->Orientation.I = 1;
  return orientation;
}

// ---- value and variance programs -----------------------------------------------------------

void prog_data_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                  float ddummy, NumProg* prog, int* pstatus) {
  *pstatus = Success;
  const std::size_t n = pixel_count(dim_1, dim_2);
  if (data == nullptr || prog == nullptr || n == 0) return;
  int err = NumSuccess;
  const bool used = num_chkvar(prog, 1, &err) > 0;
  const bool dummies = DUMMYDEFINED(dummy, ddummy);

  for (std::size_t i = 0; i < n; ++i) {
    const float v = data[i];
    if (dummies && !NODUMMY(v, dummy, ddummy)) {
      if (vardat != nullptr) vardat[i] = VarDummy;
      continue;
    }
    const double x = static_cast<double>(v);
    int err1 = NumSuccess;
    const double value = num_runprog(prog, &err1, x);
    // When the program fails, the pixel keeps its old value. The argument x was saved before, so
    // the variance step below still starts from the original value.
    if (err1 == NumSuccess) data[i] = static_cast<float>(value);
    if (vardat == nullptr) continue;
    if (!used) {
      // The result does not depend on the pixel, so it carries no uncertainty.
      vardat[i] = 0.0F;
    } else if (vardat[i] > 0.0F) {
      // One-sigma difference; it needs both runs to have succeeded.
      int err2 = NumSuccess;
      // The variance is carried through the program by a finite difference. A program that doubles
      // its argument gives 20 for x = 10 and, with variance 9, 26 for x = 13; the squared
      // difference is 36, four times the input variance.
      const double value2 = num_runprog(prog, &err2, x + std::sqrt(static_cast<double>(vardat[i])));
      if (err1 == NumSuccess && err2 == NumSuccess) {
        const double d = value - value2;
        vardat[i] = static_cast<float>(d * d);
      }
    } else if (!dummies) {
      // With dummies in use, a variance that is not positive is left as found, so a mark of an
      // unknown variance survives the value program.
      vardat[i] = 0.0F;
    }
  }
}

// Gives the program the pixel value and its variance and stores the result as the new variance;
// the data are read but not changed. After prog_data_2d, as in condition_2d, the program sees the
// new value and the propagated variance.
void prog_vardat_2d(float* data, float* vardat, VornLong dim_1, VornLong dim_2, float dummy,
                    float ddummy, NumProg* prog, int* pstatus) {
  *pstatus = Success;
  const std::size_t n = pixel_count(dim_1, dim_2);
  if (data == nullptr || vardat == nullptr || prog == nullptr || n == 0) return;
  const bool dummies = DUMMYDEFINED(dummy, ddummy);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = data[i];
    if (dummies && !NODUMMY(v, dummy, ddummy)) {
      vardat[i] = VarDummy;
      continue;
    }
    // A negative variance is shown to the program as 0. If the program then fails, the stored
    // variance keeps its original sign and value.
    const float var = vardat[i] < 0.0F ? 0.0F : vardat[i];
    int err = NumSuccess;
    const double value = num_runprog(prog, &err, static_cast<double>(v), static_cast<double>(var));
    if (err == NumSuccess) vardat[i] = static_cast<float>(value);
  }
}

// ---- factor and constant -------------------------------------------------------------------

void transform_float_2d(float* data, VornLong dim_1, VornLong dim_2, float dummy, float ddummy,
                        float factor, float constant) {
  // Neighbouring floats around 1 lie further apart than 1e-9, so the first test passes for a
  // factor of exactly 1.
  if (std::fabs(factor - 1.0F) <= 1e-9F && std::fabs(constant) <= 1e-30F) return;
  const std::size_t n = pixel_count(dim_1, dim_2);
  if (data == nullptr || n == 0) return;
  // Every pixel on its own: the ranges go to the worker threads.
  const bool dummies = DUMMYDEFINED(dummy, ddummy);
  // The lambda holds copies of the pointer and the numbers, and a result depends on its own pixel
  // alone, so the way the range is divided does not change the outcome.
  workers_for(static_cast<std::int64_t>(n), 1 << 16, [=](std::int64_t begin, std::int64_t end) {
    for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
      if (!dummies || !DUMMY(data[i], dummy, ddummy)) data[i] = factor * data[i] + constant;
    }
  });
}

// ---- all steps -----------------------------------------------------------------------------

namespace {

// A buffer of `n` floats, or false when there is no memory for it.
bool allocate(std::vector<float>& buffer, std::size_t n) {
  // Exhausted memory and an impossible length both become false, so condition_2d can report them
  // through its status instead of letting an exception escape.
  try {
    buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace

void condition_2d(ImgHeadBlk* pihb, IO_float MinClip, IO_float MaxClip, IO_long Gnaw_1,
                  IO_long Gnaw_2, IO_long Bin_1, IO_long Bin_2, IO_prog Val, IO_prog ErrVal,
                  IO_float Factor, IO_float Const, int Ave, VornLong Orientation, int Simulate,
                  int TestBit, int* pstatus) {
  *pstatus = Success;
  ImgHeadBlk& h = *pihb;
  const bool simulate = Simulate != 0;
  const float dummy = h.Dummy.V;
  const float ddummy = h.DDummy.V;

  // Clipping comes before gnawing, so with dummies in use the surroundings of an over- or
  // underexposed pixel are gnawed as well.
  if ((MinClip.I != 0 || MaxClip.I != 0) && !simulate) {
    step(TestBit, " --- clip_data_2d");
    clip_data_2d(h.Data, h.VarDat, h.Dim[1], h.Dim[2], dummy, ddummy, MinClip.V, MinClip.I,
                 MaxClip.V, MaxClip.I);
  }

  // Gnawing precedes binning: the widths count pixels before binning, and the removed pixels do
  // not enter any bin.
  if ((Gnaw_1.I != 0 || Gnaw_2.I != 0) && !simulate) {
    step(TestBit, " --- gnaw_data_2d");
    gnaw_data_2d(h.Data, h.VarDat, h.Dim[1], h.Dim[2], dummy, ddummy, Gnaw_1.V, Gnaw_2.V, pstatus);
    if (*pstatus != Success) return;
  }

  const VornLong b1 = Bin_1.I != 0 ? std::max<VornLong>(1, Bin_1.V) : 1;
  const VornLong b2 = Bin_2.I != 0 ? std::max<VornLong>(1, Bin_2.V) : 1;
  if (b1 >= 2 || b2 >= 2) {
    // Simulation uses the same integer division as rebin_data_2d, so the predicted dimensions
    // match those of a real run.
    if (simulate) {
      h.Dim[1] /= b1;
      h.Dim[2] /= b2;
    } else if (h.VarDat != nullptr) {
      step(TestBit, " --- rebin_data_2d");
      rebin_data_2d(h.Data, h.Data, h.VarDat, h.VarDat, &h.Dim[1], &h.Dim[2], dummy, ddummy, b1, b2,
                    Ave);
    } else {
      step(TestBit, " --- rebin_float_2d");
      rebin_float_2d(h.Data, h.Data, &h.Dim[1], &h.Dim[2], dummy, ddummy, b1, b2, Ave);
    }
    // The geometry values follow in both modes with the factors used for the dimensions; an axis
    // that is not binned gets factor 1.
    AREBIN(h.Offset[1].V, h.BinSiz[1].V, h.PixSiz[1].V, h.Center[1].V, b1);
    AREBIN(h.Offset[2].V, h.BinSiz[2].V, h.PixSiz[2].V, h.Center[2].V, b2);
    h.BinSiz[1].I = 1;
    h.BinSiz[2].I = 1;
  }

  // Reoriented arrays go into buffers first and are copied back at the end; the programs and
  // the factor work on the buffers meanwhile.
  std::vector<float> data_buffer;
  std::vector<float> var_buffer;
  const VornLong r = positive_orientation(Orientation);
  // Orientations 0 and 1 ask for no reordering, so the later steps then work directly in the image
  // arrays.
  if (r >= 2) {
    // The dimensions are saved because orientation_header_2d may exchange them, while the variance
    // array is reordered after that call and still has the old layout.
    const VornLong dim_1 = h.Dim[1];
    const VornLong dim_2 = h.Dim[2];
    const std::size_t n = pixel_count(dim_1, dim_2);
    if (!simulate && h.Data != nullptr && n > 0) {
      step(TestBit, " --- allocate memory for orientation");
      if (!allocate(data_buffer, n)) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
      }
      step(TestBit, " --- orientation_float_2d");
      orientation_float_2d(h.Data, data_buffer.data(), dim_1, dim_2, r, pstatus);
      if (*pstatus != Success) return;
    }
    step(TestBit, " --- orientation_header_2d");
    if (orientation_header_2d(pihb, r) == 0) {
      *pstatus = Failed;
      return;
    }
    if (!simulate && h.VarDat != nullptr && n > 0) {
      step(TestBit, " --- allocate memory for orientation of variance array");
      if (!allocate(var_buffer, n)) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
      }
      step(TestBit, " --- orientation_float_2d variance array");
      orientation_float_2d(h.VarDat, var_buffer.data(), dim_1, dim_2, r, pstatus);
      if (*pstatus != Success) return;
    }
  }
  // An empty buffer means that nothing was reordered. In either case h.Dim describes the array
  // chosen here, as the header has already been reoriented.
  float* data = data_buffer.empty() ? h.Data : data_buffer.data();
  float* vardat = var_buffer.empty() ? h.VarDat : var_buffer.data();

  if (Val.I != 0 && !simulate) {
    step(TestBit, " --- prog_data_2d");
    prog_data_2d(data, vardat, h.Dim[1], h.Dim[2], dummy, ddummy, Val.V, pstatus);
    if (*pstatus != Success) return;
  }

  if (vardat != nullptr && ErrVal.I != 0 && !simulate) {
    step(TestBit, " --- prog_vardat_2d");
    prog_vardat_2d(data, vardat, h.Dim[1], h.Dim[2], dummy, ddummy, ErrVal.V, pstatus);
    if (*pstatus != Success) return;
  }

  // Setting one flag is enough to use both numbers, so the caller has to give the unset one a
  // neutral value, 1 for the factor or 0 for the constant.
  if (Factor.I != 0 || Const.I != 0) {
    if (simulate) return;
    step(TestBit, " --- transform_float_2d");
    transform_float_2d(data, h.Dim[1], h.Dim[2], dummy, ddummy, Factor.V, Const.V);
    if (vardat != nullptr) {
      step(TestBit, " --- transform_float_2d variance array");
      // A constant shift leaves variances alone and a factor enters squared: factor 3 turns
      // variance 4 into 36. VarDummy with tolerance 0.1 is passed as the dummy, so marked
      // variances are not scaled.
      transform_float_2d(vardat, h.Dim[1], h.Dim[2], VarDummy, 0.1F, Factor.V * Factor.V, 0.0F);
    }
  }

  if (simulate) return;
  if (!data_buffer.empty()) {
    step(TestBit, " --- copy temporary buffer to image array");
    // Reordering keeps the number of pixels, so the result fits into the existing array, and
    // h.Data remains the same pointer for its owner.
    std::copy(data_buffer.begin(), data_buffer.end(), h.Data);
  }
  if (!var_buffer.empty()) {
    step(TestBit, " --- copy temporary buffer to variance array");
    std::copy(var_buffer.begin(), var_buffer.end(), h.VarDat);
  }
}
