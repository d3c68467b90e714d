// The per-image function of vorn_center: the search on input image 1, the report line, the
// output image with the found center, and the optional difference image.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/poni.h"
#include "qmrpack/geometry/reference.h"
#include "qmrpack/names/filename.h"
#include "qmrpack/parallel/workers.h"
#include "qmrpack/qmrfile/qmrio.h"
#include "src/vorn_center.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"
#include "vornpack/image/VornRoutine.h"

namespace {

constexpr int kBlocks = 2;
constexpr const char* kModule = "vorn_center";
// Dummy of the difference images: far from any difference of real values, which may have either
// sign and any size near 0.
constexpr float kDiffDummy = -1e30F;

// Index coordinate of header coordinate `center` (array coordinates plus offset) and back.
double header_to_index(float center, float offset) {
  return static_cast<double>(center) - static_cast<double>(offset) - static_cast<double>(DAI);
}

double index_to_header(double index, float offset) {
  return index + static_cast<double>(offset) + static_cast<double>(DAI);
}

CenterSettings settings_of(const CmdBlk* pcb) {
  CenterSettings s;
  s.search_radius = pcb->Arg[vorncenter::kArgSearchRadius].V;
  s.inner_radius =
      pcb->Arg[vorncenter::kArgInnerRadius].I != 0 ? pcb->Arg[vorncenter::kArgInnerRadius].V : -1.0;
  s.outer_radius =
      pcb->Arg[vorncenter::kArgOuterRadius].I != 0 ? pcb->Arg[vorncenter::kArgOuterRadius].V : -1.0;
  s.poisson = pcb->Flg[vorncenter::kFlgPoisson].V != 0;
  return s;
}

void fail(const std::string& message, int* pstatus) {
  SetVornError(kModule, kModule, message.c_str());
  *pstatus = Failed;
}

// The image with its dummies in the output's dummy, and its variances, into the output block.
void copy_image(const ImgHeadBlk& in, ImgHeadBlk* out) {
  const std::size_t n = static_cast<std::size_t>(in.Dim[1]) * static_cast<std::size_t>(in.Dim[2]);
  const float d = in.Dummy.V;
  const float dd = in.DDummy.V;
  const float od = out->Dummy.V;
  const bool same_dummy = d == od && dd == out->DDummy.V;
  workers_for(static_cast<std::int64_t>(n), 1 << 16, [&](std::int64_t begin, std::int64_t end) {
    for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
      const float v = in.Data[k];
      out->Data[k] = same_dummy || NODUMMY(v, d, dd) ? v : od;
    }
    if (out->VarDat != nullptr && in.VarDat != nullptr) {
      std::memcpy(out->VarDat + begin, in.VarDat + begin,
                  static_cast<std::size_t>(end - begin) * sizeof(float));
    }
  });
}

// The image minus its inversion through index coordinate (c1, c2), formed with the area sums
// of the point inversion; kDiffDummy where either side is not valid.
std::vector<float> difference_image(const ImgHeadBlk& in, double c1, double c2) {
  const VornLong d1 = in.Dim[1];
  const VornLong d2 = in.Dim[2];
  std::vector<float> diff(static_cast<std::size_t>(d1) * static_cast<std::size_t>(d2));
  // Output pixel i spans i - 0.5 to i + 0.5; its mirror runs from 2c - i + 0.5 down to
  // 2c - i - 0.5 in both coordinates (reversed in both, so the sums keep their sign).
  const auto f1 = static_cast<float>(2.0 * c1 + 0.5);
  workers_for(d2, 8, [&](std::int64_t begin, std::int64_t end) {
    std::vector<int> count(static_cast<std::size_t>(d1));
    std::vector<float> sum(static_cast<std::size_t>(d1));
    std::vector<float> weight(static_cast<std::size_t>(d1));
    for (std::int64_t i2 = begin; i2 < end; ++i2) {
      const auto f2 = static_cast<float>(2.0 * c2 - static_cast<double>(i2) + 0.5);
      Isum2ldwRow(in.Data, d1, d2, in.Dummy.V, in.DDummy.V, f1, -1.0F, f2, f2 - 1.0F, d1,
                  count.data(), sum.data(), weight.data());
      float* row = diff.data() + static_cast<std::size_t>(i2) * static_cast<std::size_t>(d1);
      const float* v = in.Data + static_cast<std::size_t>(i2) * static_cast<std::size_t>(d1);
      for (VornLong i1 = 0; i1 < d1; ++i1) {
        const bool ok = count[i1] > 0 && NODUMMY(v[i1], in.Dummy.V, in.DDummy.V);
        row[i1] = ok ? v[i1] - sum[i1] / weight[i1] : kDiffDummy;
      }
    }
  });
  return diff;
}

void record_file_error(const std::string& name, int error_value, int status, int* pstatus) {
  SetVornError(kModule, "difference image", name.c_str());
  SetVornErrorExternal(error_value, ReportVornImageError);
  *pstatus = status;
}

// Writes the difference image of the output image `out` (I) as image out.ImNum of the run's
// file of difference images, opened (new) with the first one.
void write_difference(CmdBlk* pcb, vorncenter::Program* program, const ImgHeadBlk& in,
                      const ImgHeadBlk& out, double c1, double c2, int* pstatus) {
  const char* name = pcb->Lin[vorncenter::kLinDifference].V;
  if (std::strcmp(name, DUMMYFILENAME) == 0) return;
  if (program->diff_stream < 0) {
    if (std::strcmp(name, pcb->ib[0].FileName) == 0 ||
        std::strcmp(name, pcb->ib[1].FileName) == 0) {
      fail(std::string("the difference images need a file of their own, not ") + name, pstatus);
      return;
    }
    int err = 0;
    int status = Success;
    const int stream = qmr_open_data_file(name, "new", &err, &status);
    if (status != Success) {
      record_file_error(name, err, status, pstatus);
      return;
    }
    program->diff_stream = stream;
    program->diff_name = name;
  }
  const std::vector<float> diff = difference_image(in, c1, c2);

  ImgHeadBlk h[1];
  init_header_block(h, 0);
  geo_header_copy(&out, &h[0]);
  h[0].I = 1;
  h[0].ImNum = out.ImNum;
  h[0].Dim[0] = 2;
  h[0].Dim[1] = in.Dim[1];
  h[0].Dim[2] = in.Dim[2];
  h[0].Dummy = {kDiffDummy, 1};
  h[0].DDummy = {DDSET(kDiffDummy), 1};
  std::snprintf(h[0].Title.V, sizeof h[0].Title.V, "%s",
                "image minus its inversion through the center");
  h[0].Title.I = 1;
  int err = 0;
  int status = Success;
  write_image_header(program->diff_stream, 1, &h[0], &err, &status);
  if (status == Success) {
    // Differences are signed floats whatever type the output images are stored in.
    const QmrLong dim[3] = {2, in.Dim[1], in.Dim[2]};
    qmr_set_datatype(0);
    qmr_set_datavalueoffset(0);
    qmr_set_datacompression(pcb->OutputCompression.V);
    qmr_write_data(program->diff_stream, out.ImNum, 1, dim, diff.data(), MFloat, &err, &status);
    qmr_set_datacompression(1);
    qmr_set_datatype(pcb->OutputDataType.V);
    qmr_set_datavalueoffset(pcb->OutputDataValueOffset.V);
  }
  free_image_memory(&h[0]);
  if (status != Success) record_file_error(program->diff_name, err, status, pstatus);
}

// Writes the geometry of input image `in` (I) with the found center (center_1, center_2:
// header coordinates of `in`) as a PONI file named by `pattern` (I; '%' runs take the image
// number). Pixel sizes and sample distance must be known; the rotations and the wavelength are
// taken as the header has them (0 and absent when it has none), or from `rotations` (I, three
// angles in radians) when it is not null.
void write_poni(const char* pattern, const ImgHeadBlk& in, double center_1, double center_2,
                const double* rotations, int* pstatus) {
  if (!(in.PixSiz[1].I != 0 && in.PixSiz[2].I != 0 && in.SampleDistance.I != 0)) {
    fail(
        "a PONI file needs the pixel sizes and the sample distance (PSize_1, PSize_2, "
        "SampleDistance; -i1pix, -i1dis)",
        pstatus);
    return;
  }
  HeaderGeometry h;
  h.Center_1 = center_1;
  h.Center_2 = center_2;
  h.SampleDistance = in.SampleDistance.V;
  h.PSize_1 = in.PixSiz[1].V;
  h.PSize_2 = in.PixSiz[2].V;
  h.DetectorRotation_1 = in.DetRot[1].I != 0 ? in.DetRot[1].V : 0.0;
  h.DetectorRotation_2 = in.DetRot[2].I != 0 ? in.DetRot[2].V : 0.0;
  h.DetectorRotation_3 = in.DetRot[3].I != 0 ? in.DetRot[3].V : 0.0;
  if (rotations != nullptr) {
    h.DetectorRotation_1 = rotations[0];
    h.DetectorRotation_2 = rotations[1];
    h.DetectorRotation_3 = rotations[2];
  }
  h.WaveLength = in.WaveLength.I != 0 ? in.WaveLength.V : 0.0;
  h.Offset_1 = in.Offset[1].V;
  h.Offset_2 = in.Offset[2].V;
  h.Dim_1 = in.Dim[1];
  h.Dim_2 = in.Dim[2];
  PoniGeometry g;
  std::string error;
  if (header_to_poni(h, &g, &error) != 0) {
    fail("no PONI file for image " + std::to_string(in.ImNum) + ": " + error, pstatus);
    return;
  }
  char name[IO_len];
  filename_pattern(name, sizeof name, pattern, in.ImNum);
  if (poni_write(name, g, &error) != 0) fail(error, pstatus);
}

// The per-image function with +tilt: the point of normal incidence and the rotations 1 and 2
// fitted, reported with the beam center, written into the output header and the PONI file.
void tilted(CmdBlk* pcb, const ImgHeadBlk& in, ImgHeadBlk* out, double start_1, double start_2,
            const CenterSettings& settings, CenterWorkspace* work, float Off_1, float Off_2,
            float Ps_1, float Ps_2, int* pstatus) {
  if (!(in.PixSiz[1].I != 0 && in.PixSiz[2].I != 0 && in.SampleDistance.I != 0)) {
    fail(
        "+tilt needs the pixel sizes and the sample distance (PSize_1, PSize_2, "
        "SampleDistance; -i1pix, -i1dis)",
        pstatus);
    return;
  }
  TiltSettings tilt;
  tilt.pixel_1 = in.PixSiz[1].V;
  tilt.pixel_2 = in.PixSiz[2].V;
  tilt.distance = in.SampleDistance.V;
  tilt.rotation_1 = in.DetRot[1].I != 0 ? in.DetRot[1].V : 0.0;
  tilt.rotation_2 = in.DetRot[2].I != 0 ? in.DetRot[2].V : 0.0;
  tilt.rotation_3 = in.DetRot[3].I != 0 ? in.DetRot[3].V : 0.0;
  if (!(std::isfinite(tilt.pixel_1) && tilt.pixel_1 != 0.0 && std::isfinite(tilt.pixel_2) &&
        tilt.pixel_2 != 0.0 && std::isfinite(tilt.distance) && tilt.distance > 0.0 &&
        std::isfinite(tilt.rotation_1) && std::isfinite(tilt.rotation_2) &&
        std::isfinite(tilt.rotation_3))) {
    fail("+tilt needs non-zero pixel sizes, a positive sample distance and finite rotations",
         pstatus);
    return;
  }
  TiltResult r;
  vorn_center_tilt(in.Data, in.VarDat, in.Dim[1], in.Dim[2], in.Dummy.V, in.DDummy.V, start_1,
                   start_2, tilt, settings, work, &r);
  if (r.loose) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "the pattern does not fix the detector tilt: uncertainties %.3g %.3g degrees of "
                  "the rotations, %.3g %.3g pixels of the beam center",
                  r.sigma_rotation_1 * 180.0 / 3.14159265358979323846,
                  r.sigma_rotation_2 * 180.0 / 3.14159265358979323846, r.sigma_beam_1,
                  r.sigma_beam_2);
    fail(text, pstatus);
    return;
  }
  if (r.failure != CenterFailure::None) {
    CenterResult failed = r.point;
    failed.failure = r.failure;
    fail(vorn_center_failure_text(failed, index_to_header(start_1, in.Offset[1].V),
                                  index_to_header(start_2, in.Offset[2].V), settings.search_radius,
                                  index_to_header(0.0, in.Offset[1].V),
                                  index_to_header(0.0, in.Offset[2].V)),
         pstatus);
    return;
  }
  const double center_1 = index_to_header(r.poni_1, in.Offset[1].V);
  const double center_2 = index_to_header(r.poni_2, in.Offset[2].V);
  const double w_1 = (r.poni_1 + static_cast<double>(Off_1)) * static_cast<double>(Ps_1);
  const double w_2 = (r.poni_2 + static_cast<double>(Off_2)) * static_cast<double>(Ps_2);
  constexpr double kDegree = 180.0 / 3.14159265358979323846;
  char residual[32] = "-";
  if (r.residual == r.residual) std::snprintf(residual, sizeof residual, "%.4g", r.residual);
  std::printf("center %" PRId32
              " %.4f %.4f +- %.4f %.4f px %s %.6g %.6g measure %.4g residual %s pairs %lld of "
              "%lld rot %.5f %.5f +- %.5f %.5f deg beam %.4f %.4f +- %.4f %.4f px\n",
              in.ImNum, center_1, center_2, r.sigma_poni_1, r.sigma_poni_2, reftostr(pcb->RSys.V),
              w_1, w_2, r.measure, residual, static_cast<long long>(r.pairs),
              static_cast<long long>(r.pairs_available), r.rotation_1 * kDegree,
              r.rotation_2 * kDegree, r.sigma_rotation_1 * kDegree, r.sigma_rotation_2 * kDegree,
              index_to_header(r.beam_1, in.Offset[1].V), index_to_header(r.beam_2, in.Offset[2].V),
              r.sigma_beam_1, r.sigma_beam_2);
  if (r.residual == r.residual && r.residual > kCenterResidualWarning) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "vorn_center: warning: image %" PRId32
                 ": residual %.3g times the noise at the fitted geometry: a wrong mask, a wrong "
                 "sample distance or a sample whose scattering is not point symmetric?\n",
                 in.ImNum, r.residual);
  }
  const double rotations[3] = {r.rotation_1, r.rotation_2, tilt.rotation_3};
  if (pcb->Lin[vorncenter::kLinPoni].I != 0) {
    write_poni(pcb->Lin[vorncenter::kLinPoni].V, in, center_1, center_2, rotations, pstatus);
    if (*pstatus != Success) return;
  }
  copy_image(in, out);
  out->Center[1] = {static_cast<float>(index_to_header(r.poni_1, out->Offset[1].V)), 1};
  out->Center[2] = {static_cast<float>(index_to_header(r.poni_2, out->Offset[2].V)), 1};
  for (int i = 0; i < 3; ++i) out->DetRot[i + 1] = {static_cast<float>(rotations[i]), 1};

  // The difference image goes through the beam center: the point inversion, which on a tilted
  // detector shows what the tilt leaves.
  auto* program = static_cast<vorncenter::Program*>(pcb->MainData);
  if (program != nullptr && pcb->Lin[vorncenter::kLinDifference].I != 0) {
    write_difference(pcb, program, in, *out, r.beam_1, r.beam_2, pstatus);
  }
}

}  // namespace

namespace vorncenter {

void define_options(CmdBlk* pcb) {
  DefFloatOption(pcb, "srad", kArgSearchRadius);
  DefFloatOption(pcb, "rin", kArgInnerRadius);
  DefFloatOption(pcb, "rout", kArgOuterRadius);
  DefFlgOption(pcb, "pois", kFlgPoisson);
  DefFlgOption(pcb, "tilt", kFlgTilt);
  DefLineOption(pcb, "diff", kLinDifference);
  DefLineOption(pcb, "poni", kLinPoni);
  // Presets go into the values only: an option overrides them.
  pcb->Arg[kArgSearchRadius].V = 20.0F;
  pcb->Flg[kFlgPoisson].V = 1;
}

void finish(Program* program, int* pstatus) {
  *pstatus = Success;
  if (program == nullptr || program->diff_stream < 0) return;
  int err = 0;
  int status = Success;
  qmr_close_data_file(program->diff_stream, &err, &status);
  program->diff_stream = -1;
  if (status != Success) record_file_error(program->diff_name, err, status, pstatus);
}

}  // namespace vorncenter

void vorn_center(CmdBlk* pcb, VornLong* num, ImgHeadBlk* ihb, int* pstatus) {
  *pstatus = Success;
  (void)num;
  if (pcb->TestBit != 0) {
    for (int i = 1; i < pcb->ImgBlkLen; ++i) PrintImageHeaderBlock(&ihb[i]);
  }
  if (pcb->ImgBlkLen != kBlocks) {
    std::printf("%d images found, %d input and 1 output image required\n", pcb->ImgBlkLen, 1);
    *pstatus = Failed;
    return;
  }
  const ImgHeadBlk& in = ihb[1];
  ImgHeadBlk& out = ihb[0];
  if (out.Dim[1] != in.Dim[1] || out.Dim[2] != in.Dim[2] || out.Data == nullptr) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the output image must have the size of the input image, %" PRId32 " x %" PRId32,
                  in.Dim[1], in.Dim[2]);
    fail(text, pstatus);
    return;
  }

  // The world coordinates of the reference system are taken from the image as read: in the
  // Center system they are the shift of the found center from the start.
  float Off_1 = 0.0F;
  float Off_2 = 0.0F;
  float Ps_1 = 1.0F;
  float Ps_2 = 1.0F;
  GetReference(pcb->RSys.V, 1, ihb, &Off_1, &Off_2, &Ps_1, &Ps_2, pstatus);
  if (*pstatus != Success) return;

  // The start: the image's center (from its header or -i1cen), else the middle of the image.
  const double start_1 = in.Center[1].I != 0 ? header_to_index(in.Center[1].V, in.Offset[1].V)
                                             : 0.5 * static_cast<double>(in.Dim[1] - 1);
  const double start_2 = in.Center[2].I != 0 ? header_to_index(in.Center[2].V, in.Offset[2].V)
                                             : 0.5 * static_cast<double>(in.Dim[2] - 1);
  const CenterSettings settings = settings_of(pcb);
  auto* program = static_cast<vorncenter::Program*>(pcb->MainData);
  CenterWorkspace local;
  CenterWorkspace* work = program != nullptr ? &program->work : &local;
  if (pcb->Flg[vorncenter::kFlgTilt].V != 0) {
    tilted(pcb, in, &out, start_1, start_2, settings, work, Off_1, Off_2, Ps_1, Ps_2, pstatus);
    return;
  }
  CenterResult r;
  vorn_center_search(in.Data, in.VarDat, in.Dim[1], in.Dim[2], in.Dummy.V, in.DDummy.V, start_1,
                     start_2, settings, work, &r);
  if (r.failure != CenterFailure::None) {
    fail(vorn_center_failure_text(r, index_to_header(start_1, in.Offset[1].V),
                                  index_to_header(start_2, in.Offset[2].V), settings.search_radius,
                                  index_to_header(0.0, in.Offset[1].V),
                                  index_to_header(0.0, in.Offset[2].V)),
         pstatus);
    return;
  }

  const double center_1 = index_to_header(r.center_1, in.Offset[1].V);
  const double center_2 = index_to_header(r.center_2, in.Offset[2].V);
  const double w_1 = (r.center_1 + static_cast<double>(Off_1)) * static_cast<double>(Ps_1);
  const double w_2 = (r.center_2 + static_cast<double>(Off_2)) * static_cast<double>(Ps_2);
  char residual[32] = "-";
  if (r.residual == r.residual) std::snprintf(residual, sizeof residual, "%.4g", r.residual);
  std::printf("center %" PRId32
              " %.4f %.4f +- %.4f %.4f px %s %.6g %.6g measure %.4g residual %s pairs %lld of "
              "%lld\n",
              in.ImNum, center_1, center_2, r.sigma_1, r.sigma_2, reftostr(pcb->RSys.V), w_1, w_2,
              r.measure, residual, static_cast<long long>(r.pairs),
              static_cast<long long>(r.pairs_available));
  if (r.residual == r.residual && r.residual > kCenterResidualWarning) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "vorn_center: warning: image %" PRId32
                 ": residual %.3g times the noise at the center: a tilted detector, a wrong "
                 "mask or a sample whose scattering is not point symmetric?\n",
                 in.ImNum, r.residual);
  }

  if (pcb->Lin[vorncenter::kLinPoni].I != 0) {
    write_poni(pcb->Lin[vorncenter::kLinPoni].V, in, center_1, center_2, nullptr, pstatus);
    if (*pstatus != Success) return;
  }

  copy_image(in, &out);
  out.Center[1] = {static_cast<float>(index_to_header(r.center_1, out.Offset[1].V)), 1};
  out.Center[2] = {static_cast<float>(index_to_header(r.center_2, out.Offset[2].V)), 1};

  // The difference goes through the center as written, so that it can be checked on the files.
  if (program != nullptr && pcb->Lin[vorncenter::kLinDifference].I != 0) {
    write_difference(pcb, program, in, out, header_to_index(out.Center[1].V, out.Offset[1].V),
                     header_to_index(out.Center[2].V, out.Offset[2].V), pstatus);
  }
}
