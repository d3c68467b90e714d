/*
 * Places images in a common world coordinate system and works out which pixels of an output image
 * they cover. Each image axis is reduced to an offset Off and a pixel size Ps, so that pixel index
 * i lies at (i + Off) * Ps. The caller owns the Off and Ps arrays, which are indexed by block
 * number. They must be filled from the headers first, because the range and update routines read
 * nothing else about position and scale. The range step joins or intersects the image borders,
 * fits the result to whole output pixels and maps it back into each input image. The update step
 * then rescales header values of the output block by the ratio of the pixel sizes.
 */
#include "vornpack/image/VornRoutine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qmrpack/geometry/reference.h"
#include "vornpack/command/VornError.h"

namespace {

constexpr const char* kModule = "VornRoutine";

// Header values a reference system needs, as bits.
enum Need : unsigned {
  // The bits are combined with | in kNeeds and tested one by one in missing(). A new bit has no
  // effect until missing() tests it too.
  kOffset = 1U << 0,
  kCenter = 1U << 1,
  kPixSiz = 1U << 2,
  kDistance = 1U << 3,
  kWaveLength = 1U << 4,
};

// Indexed by reference system number. The Region system takes the bin size whether it is set
// or not: its initial value 1 is meaningful.
constexpr unsigned kNeeds[] = {
    0,                                                      // IO_NoRSys, rejected before
    0,                                                      // IO_Array
    kOffset,                                                // IO_Image
    kOffset | kCenter,                                      // IO_Center
    kOffset,                                                // IO_Region
    kOffset | kPixSiz,                                      // IO_Real
    kOffset | kPixSiz | kCenter,                            // IO_Normal
    kOffset | kPixSiz | kCenter | kDistance,                // IO_Tangens
    kOffset | kPixSiz | kCenter | kDistance | kWaveLength,  // IO_Vorn
};

// Below this magnitude a pixel size or ratio counts as zero (the float literal, not 1e-30).
constexpr float kTiny = 1e-30f;

// True when a header value asked for by the mask has flag 0. Offset, center and pixel size are
// looked up for coordinate c, while distance and wavelength are shared by both coordinates. With
// IO_Normal and only Center[2] unset, coordinate 1 passes and coordinate 2 fails. A negative flag,
// which marks a value given by an option, counts as set.
bool missing(unsigned need, const ImgHeadBlk& h, int c) {
  return ((need & kOffset) != 0U && h.Offset[c].I == 0) ||
         ((need & kCenter) != 0U && h.Center[c].I == 0) ||
         ((need & kPixSiz) != 0U && h.PixSiz[c].I == 0) ||
         ((need & kDistance) != 0U && h.SampleDistance.I == 0) ||
         ((need & kWaveLength) != 0U && h.WaveLength.I == 0);
}

// Offsets and pixel sizes of one coordinate for every block.
struct Axis {
  // Both pointers refer to the caller's arrays and are indexed by block number, so an Axis is
  // valid only as long as those arrays are.
  const float* Off;
  const float* Ps;
};

// Selects the array pair by coordinate. An undefined coordinate ends the process, since the range
// routines have no status argument to report it with. The input coordinate is chosen apart from
// the output one, so output axis 1 can be compared with input axis 2.
Axis input_axis(int InCoordinate, const float Off_1[], const float Ps_1[], const float Off_2[],
                const float Ps_2[], const char* routine) {
  switch (InCoordinate) {
    case 1:
      return {Off_1, Ps_1};
    case 2:
      return {Off_2, Ps_2};
    default:
      std::fprintf(stderr, "ERROR: Undefined input coordinate %d in %s\n", InCoordinate, routine);
      std::exit(-1);
  }
}

Axis output_axis(int OutCoordinate, const float Off_1[], const float Ps_1[], const float Off_2[],
                 const float Ps_2[], const char* routine) {
  switch (OutCoordinate) {
    case 1:
      return {Off_1, Ps_1};
    case 2:
      return {Off_2, Ps_2};
    default:
      std::fprintf(stderr, "ERROR: Undefined output coordinate %d in %s\n", OutCoordinate, routine);
      std::exit(-1);
  }
}

// border_interval() delivers lo <= hi, but an intersection of separate intervals may leave lo
// above hi. That reversed state means "no common part" and must be kept for the caller to detect.
struct Interval {
  float lo;
  float hi;
};

// World coordinates of the outer pixel borders of an image, in ascending order (a negative Ps
// reverses them). Each border is computed in double and rounded to float once.
Interval border_interval(float Off, float Ps, VornLong Dim) {
  // Whole indices are pixel centers, so the outer borders lie at the indices -0.5 and Dim - 0.5.
  // With Off = 0.5, Ps = 2 and Dim = 10 the borders are 0 and 20.
  const float a = static_cast<float>((static_cast<double>(Off) - 0.5) * Ps);
  const float b = static_cast<float>((static_cast<double>(Dim) - 0.5 + Off) * Ps);
  return {std::min(a, b), std::max(a, b)};
}

// Large spans all intervals, including gaps between them; Small keeps just the part they share.
enum class Rectangle { Large, Small };

// Starts from one interval and folds in the border interval of each input image that takes part.
// From [0, 10] and [4, 15], Large gives [0, 15] and Small gives [4, 10]. Without an output image
// and without a participating input the result is [0, 0].
void rectangle(Rectangle kind, const char* routine, const ImgHeadBlk ihb[], int OutCoordinate,
               int InCoordinate, int OutImage, int MinImage, int MaxImage, const float Off_1[],
               const float Ps_1[], const float Off_2[], const float Ps_2[], float* W1, float* W3) {
  const Axis in = input_axis(InCoordinate, Off_1, Ps_1, Off_2, Ps_2, routine);
  const int first = std::max(MinImage, 0);
  // The output image is left out because its interval is already the starting value, and because
  // the loop measures along InCoordinate while the output image is measured along OutCoordinate.
  const auto takes_part = [&](int i) { return i != OutImage && ihb[i].DoNotScale == 0; };

  Interval w{0.0f, 0.0f};
  if (OutImage >= 0) {
    const Axis out = output_axis(OutCoordinate, Off_1, Ps_1, Off_2, Ps_2, routine);
    w = border_interval(out.Off[OutImage], out.Ps[OutImage], ihb[OutImage].Dim[OutCoordinate]);
  } else {
    // Without an output image the first image that takes part starts the interval; an image
    // with DoNotScale must not widen or narrow it.
    for (int i = first; i <= MaxImage; ++i) {
      if (!takes_part(i)) continue;
      w = border_interval(in.Off[i], in.Ps[i], ihb[i].Dim[InCoordinate]);
      break;
    }
  }

  // Without an output image the starting image is met here a second time, which changes nothing
  // because min and max of an interval with itself return it.
  for (int i = first; i <= MaxImage; ++i) {
    if (!takes_part(i)) continue;
    const Interval b = border_interval(in.Off[i], in.Ps[i], ihb[i].Dim[InCoordinate]);
    if (kind == Rectangle::Large) {
      w.lo = std::min(w.lo, b.lo);
      w.hi = std::max(w.hi, b.hi);
    } else {
      // For [0, 4] and [6, 9] this yields lo = 6 and hi = 4. The reversed result is passed on
      // unchanged and recognized in GetLinearRange.
      w.lo = std::max(w.lo, b.lo);
      w.hi = std::min(w.hi, b.hi);
    }
  }
  *W1 = w.lo;
  *W3 = w.hi;
}

// Pixel whose cell [k - 0.5, k + 0.5) holds the lower border, and the one whose cell
// (k - 0.5, k + 0.5] holds the upper border. The half is added in double so that a float just
// below k - 0.5 does not round up onto it.
float ROUND1(float x) { return static_cast<float>(std::floor(static_cast<double>(x) + 0.5)); }
// The two roundings treat halves in opposite ways, so a border exactly between two pixels adds no
// extra pixel. For borders -0.5 and 9.5, ROUND1 gives 0 and ROUND3 gives 9, exactly ten pixels.
float ROUND3(float x) { return static_cast<float>(std::ceil(static_cast<double>(x) - 0.5)); }

// floor(x) as int, saturated: far away images give huge or infinite index coordinates, whose
// plain conversion would be undefined.
int floor_to_int(float x) {
  const double d = std::floor(static_cast<double>(x));
  // NaN would fail both comparisons below and reach the cast, so it has to be caught first.
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

}  // namespace

// ---- reference systems ---------------------------------------------------------------------

void GetReferenceC(VornLong RSys, const ImgHeadBlk ihb[], int coordinate, int blockno, float* Off,
                   float* Ps, int* pstatus) {
  *pstatus = Success;

  // This check has to come before the call of missing(), because RSys is used there as an index
  // into kNeeds.
  if (RSys < IO_Array || RSys > IO_Vorn) {
    std::fprintf(stderr, "%s : Unknown reference system %ld\n", "GetReferenceC",
                 static_cast<long>(RSys));
    *pstatus = Failed;
    return;
  }
  // The header value arrays hold coordinates 1 and 2 only, and blocks start at 0.
  if (coordinate < 1 || coordinate > 2) {
    std::fprintf(stderr, "%s : Undefined coordinate %d\n", "GetReferenceC", coordinate);
    *pstatus = Failed;
    return;
  }
  if (blockno < 0) {
    std::fprintf(stderr, "%s : Undefined block %d\n", "GetReferenceC", blockno);
    *pstatus = Failed;
    return;
  }

  const ImgHeadBlk& h = ihb[blockno];
  const int c = coordinate;
  // All needed values are checked before the switch, so a failed call leaves *Off and *Ps as they
  // were.
  if (missing(kNeeds[RSys], h, c)) {
    *pstatus = Failed;
    std::fprintf(stderr, "%s : Missing parameters for the chosen reference system (%s)\n",
                 "GetReferenceC", reftostr(RSys));
    return;
  }

  switch (RSys) {
    case IO_Array:
      ARRAYREF(*Off, *Ps);
      break;
    case IO_Image:
      IMAGEREF(*Off, *Ps, h.Offset[c].V);
      break;
    case IO_Center:
      CENTERREF(*Off, *Ps, h.Offset[c].V, h.Center[c].V);
      break;
    // Region uses the same formula as Real, with the bin size in place of the pixel size.
    case IO_Region:
      REALREF(*Off, *Ps, h.Offset[c].V, h.BinSiz[c].V);
      break;
    case IO_Real:
      REALREF(*Off, *Ps, h.Offset[c].V, h.PixSiz[c].V);
      break;
    case IO_Normal:
      NORMALREF(*Off, *Ps, h.Offset[c].V, h.PixSiz[c].V, h.Center[c].V);
      break;
    case IO_Tangens:
      TANGENSREF(*Off, *Ps, h.Offset[c].V, h.PixSiz[c].V, h.Center[c].V, h.SampleDistance.V);
      break;
    case IO_Vorn:
      VORNREF(*Off, *Ps, h.Offset[c].V, h.PixSiz[c].V, h.Center[c].V, h.SampleDistance.V,
              h.WaveLength.V);
      break;
    default:
      break;
  }
}

// The pointer order here is Off_1, Off_2, Ps_1, Ps_2, whereas GetLinearRange takes Off_1, Ps_1,
// Off_2, Ps_2. The types are the same, so the compiler does not notice swapped arguments. If
// coordinate 1 fails, coordinate 2 is not computed and the status of the first call remains.
void GetReference(VornLong RSys, int blockno, const ImgHeadBlk ihb[], float* Off_1, float* Off_2,
                  float* Ps_1, float* Ps_2, int* pstatus) {
  GetReferenceC(RSys, ihb, 1, blockno, Off_1, Ps_1, pstatus);
  if (*pstatus != Success) return;
  GetReferenceC(RSys, ihb, 2, blockno, Off_2, Ps_2, pstatus);
}

// Off and Ps are indexed by block number, not relative to MinImage, so they need at least MaxImage
// + 1 elements.
void GetReferenceParametersC(VornLong RSys, const CmdBlk* pcb, const ImgHeadBlk ihb[],
                             int coordinate, int MinImage, int MaxImage, float Off[], float Ps[],
                             int* pstatus) {
  if (pcb->TestBit != 0) std::printf("%s : %s\n", "GetReferenceParametersC", reftostr(RSys));
  SetVornError(kModule, "GetReferenceParametersC", nullptr);
  *pstatus = Success;

  // DoNotScale is not looked at here: an excluded image must still have the header values of the
  // reference system, or the whole call fails. Entries filled before the failure stay changed.
  for (int i = MinImage; i <= MaxImage; ++i) {
    GetReferenceC(RSys, ihb, coordinate, i, &Off[i], &Ps[i], pstatus);
    if (*pstatus != Success) return;
  }

  // The shift belongs to the output image: applied only when the range includes block 0.
  if (MinImage == 0 && ihb[0].Shift[coordinate].I != 0) {
    // The shift counts in output pixels. With Off = 10 and a shift of 3, Off becomes 7, and pixel
    // 3 now lies where pixel 0 was.
    Off[0] = Off[0] - ihb[0].Shift[coordinate].V;
  }

  if (pcb->TestBit != 0) {
    const auto c = static_cast<unsigned>(coordinate);
    for (int i = MinImage; i <= MaxImage; ++i) {
      std::printf("Off_%u[%d] = % g, Ps_%u[%d] = % g\n", c, i, static_cast<double>(Off[i]), c, i,
                  static_cast<double>(Ps[i]));
    }
  }
}

// Both coordinates use the reference system of the command block. Call this before GetImageRange
// and UpdateImageParameters, which take the arrays filled here.
void GetReferenceParameters(const CmdBlk* pcb, const ImgHeadBlk ihb[], int MinImage, int MaxImage,
                            float Off_1[], float Off_2[], float Ps_1[], float Ps_2[],
                            int* pstatus) {
  GetReferenceParametersC(pcb->RSys.V, pcb, ihb, 1, MinImage, MaxImage, Off_1, Ps_1, pstatus);
  if (*pstatus != Success) return;
  GetReferenceParametersC(pcb->RSys.V, pcb, ihb, 2, MinImage, MaxImage, Off_2, Ps_2, pstatus);
}

// ---- output geometry and ranges ------------------------------------------------------------

void GetLargeRectangle(const CmdBlk* /*pcb*/, const ImgHeadBlk ihb[], int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       const float Off_1[], const float Ps_1[], const float Off_2[],
                       const float Ps_2[], float* W1, float* W3) {
  rectangle(Rectangle::Large, "GetLargeRectangle", ihb, OutCoordinate, InCoordinate, OutImage,
            MinImage, MaxImage, Off_1, Ps_1, Off_2, Ps_2, W1, W3);
}

// May return *W1 above *W3 when the images have no common part, so a caller has to test for this
// before using the values as a range.
void GetSmallRectangle(const CmdBlk* /*pcb*/, const ImgHeadBlk ihb[], int OutCoordinate,
                       int InCoordinate, int OutImage, int MinImage, int MaxImage,
                       const float Off_1[], const float Ps_1[], const float Off_2[],
                       const float Ps_2[], float* W1, float* W3) {
  rectangle(Rectangle::Small, "GetSmallRectangle", ihb, OutCoordinate, InCoordinate, OutImage,
            MinImage, MaxImage, Off_1, Ps_1, Off_2, Ps_2, W1, W3);
}

// Works in three steps: find the world interval W1..W3, fit it to whole pixels of the output
// image, and convert the fitted interval to index coordinates of each input image. Without an
// output image (OutImage < 0) the fitting is skipped, Imin..Imax stays the empty range 0..-1, and
// Df is not written.
void GetLinearRange(const CmdBlk* pcb, const ImgHeadBlk ihb[], int OutCoordinate, int InCoordinate,
                    int OutImage, int MinImage, int MaxImage, int W1InI, float W1In, int W3InI,
                    float W3In, const float Off_1[], const float Ps_1[], const float Off_2[],
                    const float Ps_2[], float f1[], float f3[], float Df[], int* Imin, int* Imax,
                    float* Wmin, float* Wmax, float* DW, int mode) {
  const int test = pcb->TestBit;
  if (test != 0) {
    std::printf("%s : mode=%d (OutCoordinate %d, InCoordinate %d)\n", "GetLinearRange", mode,
                OutCoordinate, InCoordinate);
  }

  *Imin = 0;
  *Imax = -1;
  *Wmin = 0.0f;
  *Wmax = 0.0f;
  *DW = 0.0f;
  // Number of output pixels in the range. It is 64 bits wide because the range 0..INT_MAX already
  // holds one pixel more than an int can count.
  std::int64_t n = 1;

  float W1 = 0.0f;
  float W3 = 0.0f;
  switch (mode) {
    case 1:
      GetSmallRectangle(pcb, ihb, OutCoordinate, InCoordinate, OutImage, MinImage, MaxImage, Off_1,
                        Ps_1, Off_2, Ps_2, &W1, &W3);
      break;
    case 2:
      GetLargeRectangle(pcb, ihb, OutCoordinate, InCoordinate, OutImage, MinImage, MaxImage, Off_1,
                        Ps_1, Off_2, Ps_2, &W1, &W3);
      break;
    default:
      std::fprintf(stderr, "%s : undefined mode %d\n", "GetLinearRange", mode);
      std::exit(-1);
  }

  // A limit that is not given is replaced by the computed border of its side. The limits may come
  // in either order, as min and max sort them below. Mode 1 can only narrow the interval and mode
  // 2 only widen it: for [0, 20] and W1In = 5, mode 1 gives [5, 20] and mode 2 keeps [0, 20].
  const float w1 = W1InI != 0 ? W1In : W1;
  const float w3 = W3InI != 0 ? W3In : W3;
  if (mode == 1) {
    W1 = std::max(W1, std::min(w1, w3));
    W3 = std::min(W3, std::max(w1, w3));
  } else {
    W1 = std::min(W1, std::min(w1, w3));
    W3 = std::max(W3, std::max(w1, w3));
  }
  if (test != 0 && (W1InI != 0 || W3InI != 0)) {
    std::printf("W1In = ");
    if (W1InI != 0) {
      std::printf("%g, ", static_cast<double>(W1In));
    } else {
      std::printf("(none), ");
    }
    std::printf("W3In = ");
    if (W3InI != 0) {
      std::printf("%g, ", static_cast<double>(W3In));
    } else {
      std::printf("(none) ");
    }
    std::printf("\n");
  }

  // Images without a common part (or user limits outside of it) leave W1 above W3. Fitted as it
  // stands, that reversed interval would turn into the pixels of the gap between the images.
  const bool empty = W1 > W3;

  const Axis in = input_axis(InCoordinate, Off_1, Ps_1, Off_2, Ps_2, "GetLinearRange");

  if (OutImage >= 0) {
    const Axis out = output_axis(OutCoordinate, Off_1, Ps_1, Off_2, Ps_2, "GetLinearRange");
    const float Off = out.Off[OutImage];
    const float Ps = out.Ps[OutImage];
    const VornLong Dim = ihb[OutImage].Dim[OutCoordinate];
    const auto o = static_cast<unsigned>(OutImage);

    // Inverse of the world formula. A negative Ps makes f1 larger than f3, hence the min and max
    // in the rounding below.
    f1[OutImage] = W1 / Ps - Off;
    f3[OutImage] = W3 / Ps - Off;
    if (test > 1) {
      std::printf(" Begin intermediate results\n");
      std::printf("       W1 = %g,      W3 = %g\n", static_cast<double>(W1),
                  static_cast<double>(W3));
      std::printf("  f1[%3u] = %g, f3[%3u] = %g\n", o, static_cast<double>(f1[OutImage]), o,
                  static_cast<double>(f3[OutImage]));
      std::printf(" End intermediate results\n");
    }

    // A pixel that is partly covered is taken whole: index borders 1.7 and 6.2 select pixels 2 to
    // 6. The clamping that follows keeps the range inside the output image, also in mode 2, where
    // the joined interval may reach beyond it.
    float fmin = ROUND1(std::min(f1[OutImage], f3[OutImage]));
    float fmax = ROUND3(std::max(f1[OutImage], f3[OutImage]));
    // NaN compares false, so it ends up as 0 here and as the last pixel for fmax.
    fmin = fmin > 0.0f ? fmin : 0.0f;
    const auto last = static_cast<float>(static_cast<std::int64_t>(Dim) - 1);
    fmax = fmax < last ? fmax : last;
    *Imin = floor_to_int(fmin);
    *Imax = floor_to_int(fmax);
    // Imax = Imin - 1 makes n zero, so a loop over the range does not run. Lowering fmax by the
    // same step makes f1 equal to f3, which gives DW and Df the value 0.
    if (empty) {
      *Imax = *Imin - 1;
      fmax = fmin - 1.0f;
    }

    // W1 and W3 are recomputed from the outer borders of the chosen pixels, so that the input
    // images are mapped to exactly these pixels. With Off = 0, Ps = 2 and pixels 2 to 6, the
    // borders are 1.5 and 6.5, W1 = 3, W3 = 13, Wmin = 4 and Wmax = 12. A negative Ps now leaves
    // W1 above W3 even for a filled range, so emptiness must be decided earlier.
    f1[OutImage] = fmin - 0.5f;
    f3[OutImage] = fmax + 0.5f;
    W1 = (f1[OutImage] + Off) * Ps;
    W3 = (f3[OutImage] + Off) * Ps;
    *Wmin = (fmin + Off) * Ps;
    *Wmax = (fmax + Off) * Ps;

    n = static_cast<std::int64_t>(*Imax) - *Imin + 1;
    *DW = W3 - W1;
    Df[OutImage] = f3[OutImage] - f1[OutImage];
    // Turns totals into steps per output pixel: a DW of 10 over 5 pixels becomes 2, and Df of the
    // output image becomes 1. The condition also keeps n = 0 out of the division.
    if (n > 1) {
      *DW = *DW / static_cast<float>(n);
      Df[OutImage] = Df[OutImage] / static_cast<float>(n);
    }

    if (test != 0) {
      std::printf(" Output image\n");
      std::printf("         W1 = %g,      W3 = %g\n", static_cast<double>(W1),
                  static_cast<double>(W3));
      std::printf("    f1[%3u] = %g, f3[%3u] = %g, Df[%3u] = %g\n", o,
                  static_cast<double>(f1[OutImage]), o, static_cast<double>(f3[OutImage]), o,
                  static_cast<double>(Df[OutImage]));
      std::printf("  fmin      = %g, fmax    = %g\n", static_cast<double>(fmin),
                  static_cast<double>(fmax));
      std::printf("  Imin      = %d, Imax    = %d\n", *Imin, *Imax);
      std::printf("       Wmin = %g,    Wmax = %g ,   DW = %g\n", static_cast<double>(*Wmin),
                  static_cast<double>(*Wmax), static_cast<double>(*DW));
    }
  }

  const int first = std::max(MinImage, 0);
  const auto takes_part = [&](int i) { return i != OutImage && ihb[i].DoNotScale == 0; };
  for (int i = first; i <= MaxImage; ++i) {
    if (!takes_part(i)) continue;
    // These are neither rounded nor clamped and may lie outside the input image. For W1 = 3, W3 =
    // 13, Ps = 1, Off = 0 and n = 5, f1 is 3, f3 is 13 and Df is 2 input pixels per output pixel.
    // Df is negative when input and output axes run in opposite directions. Entries of images with
    // DoNotScale keep their old contents.
    f1[i] = W1 / in.Ps[i] - in.Off[i];
    f3[i] = W3 / in.Ps[i] - in.Off[i];
    if (OutImage >= 0) {
      Df[i] = f3[i] - f1[i];
      if (n > 1) Df[i] = Df[i] / static_cast<float>(n);
    }
  }

  if (test != 0) {
    std::printf(" Input images\n");
    std::printf("         W1 = %g,      W3 = %g\n", static_cast<double>(W1),
                static_cast<double>(W3));
    for (int i = first; i <= MaxImage; ++i) {
      if (!takes_part(i)) continue;
      const auto u = static_cast<unsigned>(i);
      if (OutImage >= 0) {
        std::printf("    f1[%3u] = %g, f3[%3u] = %g, Df[%3u] = %g\n", u, static_cast<double>(f1[i]),
                    u, static_cast<double>(f3[i]), u, static_cast<double>(Df[i]));
      } else {
        std::printf("    f1[%3u] = %g, f3[%3u] = %g\n", u, static_cast<double>(f1[i]), u,
                    static_cast<double>(f3[i]));
      }
    }
  }
}

// Pairs each output coordinate with the same input coordinate, takes block 0 as the output image
// and sets no user limits; the zero flags make the 0.0f values after them irrelevant.
void GetImageRange(const CmdBlk* pcb, const ImgHeadBlk ihb[], int MinImage, int MaxImage,
                   const float Off_1[], const float Off_2[], const float Ps_1[], const float Ps_2[],
                   float f1_1[], float f3_1[], float Df_1[], float f1_2[], float f3_2[],
                   float Df_2[], int* Imin_1, int* Imax_1, int* Imin_2, int* Imax_2, float* Wmin_1,
                   float* Wmax_1, float* DW_1, float* Wmin_2, float* Wmax_2, float* DW_2,
                   int mode) {
  GetLinearRange(pcb, ihb, 1, 1, 0, MinImage, MaxImage, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2, Ps_2,
                 f1_1, f3_1, Df_1, Imin_1, Imax_1, Wmin_1, Wmax_1, DW_1, mode);
  GetLinearRange(pcb, ihb, 2, 2, 0, MinImage, MaxImage, 0, 0.0f, 0, 0.0f, Off_1, Ps_1, Off_2, Ps_2,
                 f1_2, f3_2, Df_2, Imin_2, Imax_2, Wmin_2, Wmax_2, DW_2, mode);
}

// Multiplies header values in place by a ratio taken from Ps, which is not changed here. A second
// call with the same arrays would therefore apply the ratio again.
void UpdateLinearParameters(const CmdBlk* pcb, ImgHeadBlk ihb[], int OutCoordinate,
                            int InCoordinate, int OutImage, int MinImage, int MaxImage,
                            const float Off_1[], const float Off_2[], const float Ps_1[],
                            const float Ps_2[], int* pstatus) {
  *pstatus = Failed;
  if (pcb->TestBit != 0) {
    std::printf("%s : (OutCoordinate %d, InCoordinate %d)\n", "UpdateLinearParameters",
                OutCoordinate, InCoordinate);
  }

  // With no output image, an empty input range, or an output image that is itself the first input,
  // there is no ratio to apply, and the header stays as it is.
  if (OutImage < 0 || MinImage < 0 || MinImage > MaxImage || OutImage == MinImage) {
    *pstatus = Success;
    return;
  }

  const float* Ps = input_axis(InCoordinate, Off_1, Ps_1, Off_2, Ps_2, "UpdateLinearParameters").Ps;
  if (std::fabs(Ps[MinImage]) < kTiny) {
    *pstatus = DivByZero;
    return;
  }
  // The output pixel size counted in pixels of the first input image.
  const float Bin = Ps[OutImage] / Ps[MinImage];

  // Only the header values of the output coordinate change; an undefined one ends the run.
  static_cast<void>(output_axis(OutCoordinate, Off_1, Ps_1, Off_2, Ps_2, "UpdateLinearParameters"));
  ImgHeadBlk& h = ihb[OutImage];
  const int c = OutCoordinate;
  // Values given by an option (negative flag) are the user's: they are never rescaled.
  const auto scale = [](IO_float& v, float factor) {
    if (v.I >= 0) v.V = v.V * factor;
  };
  // Returns false if Bin is too small to divide by. A center given by an option is left alone
  // before that test, so a tiny ratio is no error for it. With Ps of 4 for the output and 2 for
  // the first input, Bin is 2 and a center of 100 becomes 50.
  const auto divide_center = [&]() {
    if (h.Center[c].I < 0) return true;
    if (std::fabs(Bin) < kTiny) return false;
    h.Center[c].V = h.Center[c].V / Bin;
    return true;
  };

  // In Region, Ps is derived from the bin size, so the ratio goes to the pixel size; in Real, Ps
  // is derived from the pixel size, so it goes to the bin size. Both also convert the center to
  // the new pixels, while the other systems change just the bin size.
  switch (pcb->RSys.V) {
    case IO_Region:
      scale(h.PixSiz[c], Bin);
      if (!divide_center()) {
        *pstatus = DivByZero;
        return;
      }
      break;
    case IO_Real:
      scale(h.BinSiz[c], Bin);
      if (!divide_center()) {
        *pstatus = DivByZero;
        return;
      }
      break;
    default:
      scale(h.BinSiz[c], Bin);
      break;
  }
  *pstatus = Success;
}

// Has an effect only for MinImage of 1 or more, since block 0 is the output image. Off and Ps must
// nevertheless be filled for block 0 as well, because its Ps is the numerator of the ratio.
void UpdateImageParameters(const CmdBlk* pcb, ImgHeadBlk ihb[], int MinImage, int MaxImage,
                           const float Off_1[], const float Off_2[], const float Ps_1[],
                           const float Ps_2[], int* pstatus) {
  UpdateLinearParameters(pcb, ihb, 1, 1, 0, MinImage, MaxImage, Off_1, Off_2, Ps_1, Ps_2, pstatus);
  if (*pstatus != Success) return;
  UpdateLinearParameters(pcb, ihb, 2, 2, 0, MinImage, MaxImage, Off_1, Off_2, Ps_1, Ps_2, pstatus);
}
