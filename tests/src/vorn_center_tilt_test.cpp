// vorn_center +tilt: the geometry of tilted detectors fitted on images simulated with pyFAI
// (tests/support/pyfai_oracle.py), and its PONI output read back by pyFAI
// (tests/support/poni_check.py).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qmrpack/geometry/poni.h"
#include "src/vorn_center.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"
#include "vornpack/command/VornOption.h"
#include "vornpack/image/VornImage.h"

namespace {

using vorn_test::TempDir;

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr float kDummy = -1.0F;
constexpr double kPixel = 172e-6;
constexpr double kDistance = 0.25;

const std::string kSupport = std::string(VORN_SOURCE_DIR) + "/tests/support/";

// The Python that imports pyFAI (empty: none).
const std::string& python() { return vorn_test::python_with("pyFAI"); }

std::string run_python(const std::string& script, const std::string& args) {
  const std::string command = python() + " " + kSupport + script + " " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

// A pyFAI simulation of a tilted detector: the image, the true beam center (index coordinates)
// and the true geometry in header values.
struct Simulation {
  TempDir dir;
  int dim1 = 0;
  int dim2 = 0;
  std::vector<float> data;
  double beam_1 = 0.0;
  double beam_2 = 0.0;
  HeaderGeometry truth;

  // pyFAI's rotations rot1, rot2 (degrees) and PONI (metres) at a distance of 0.25 m.
  bool make(const std::string& pattern, double rot1, double rot2, double poni1, double poni2,
            int seed) {
    char geometry[256];
    std::snprintf(geometry, sizeof geometry, "poni %.17g %.17g %.17g %.17g %.17g 0", kDistance,
                  poni1, poni2, rot1 * kDegree, rot2 * kDegree);
    run_python("pyfai_oracle.py", "simulate " + dir.path().string() + " " + pattern + " " +
                                      geometry + " -s " + std::to_string(seed));
    std::ifstream shape(dir.file("shape.txt"));
    std::ifstream beam(dir.file("beam.txt"));
    if (!(shape >> dim1 >> dim2) || !(beam >> beam_1 >> beam_2)) return false;
    // pyFAI's beam center in pixels puts the centre of pixel i at i + 0.5.
    beam_1 -= 0.5;
    beam_2 -= 0.5;
    data.resize(static_cast<std::size_t>(dim1) * static_cast<std::size_t>(dim2));
    std::ifstream in(dir.file("data.f32"), std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()),
            static_cast<std::streamsize>(data.size() * sizeof(float)));
    PoniGeometry poni;
    std::string error;
    return static_cast<bool>(in) &&
           poni_read(dir.file("geometry.poni").c_str(), &poni, &error) == 0 &&
           poni_to_header(poni, &truth, &error) == 0;
  }
};

struct Case {
  const char* name;
  const char* pattern;
  double rot1;  // pyFAI's, degrees
  double rot2;
  double poni1;  // metres
  double poni2;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TiltedDetector : public ::testing::TestWithParam<Case> {};

// Beam centers of their own, rotations from 0.3 to 2 degrees about both axes and of both signs,
// and an untilted detector, whose rotations must come out 0.
TEST_P(TiltedDetector, BeamWithinTwoHundredthsOfAPixelRotationsWithinTwoHundredthsOfADegree) {
  if (python().empty()) GTEST_SKIP() << "no Python with pyFAI";
  const Case& c = GetParam();
  Simulation sim;
  ASSERT_TRUE(sim.make(c.pattern, c.rot1, c.rot2, c.poni1, c.poni2, 3));
  TiltSettings tilt;
  tilt.pixel_1 = kPixel;
  tilt.pixel_2 = kPixel;
  tilt.distance = kDistance;
  // Rotation 3 is not fitted: the header's is taken, here pyFAI's rot3 = 0 in header values.
  tilt.rotation_3 = sim.truth.DetectorRotation_3;
  // From a start a few pixels off, with no rotations.
  CenterSettings settings;
  CenterWorkspace work;
  TiltResult r;
  vorn_center_tilt(sim.data.data(), nullptr, sim.dim1, sim.dim2, kDummy, 0.1F, sim.beam_1 + 3.3,
                   sim.beam_2 - 2.6, tilt, settings, &work, &r);
  ASSERT_EQ(r.failure, CenterFailure::None);
  RecordProperty("beam_error_1", std::to_string(r.beam_1 - sim.beam_1));
  RecordProperty("beam_error_2", std::to_string(r.beam_2 - sim.beam_2));
  RecordProperty("rotation_error_1_deg",
                 std::to_string((r.rotation_1 - sim.truth.DetectorRotation_1) / kDegree));
  RecordProperty("rotation_error_2_deg",
                 std::to_string((r.rotation_2 - sim.truth.DetectorRotation_2) / kDegree));
  RecordProperty("sigma_rotation_deg", std::to_string(r.sigma_rotation_1 / kDegree) + " " +
                                           std::to_string(r.sigma_rotation_2 / kDegree));
  RecordProperty("sigma_beam",
                 std::to_string(r.sigma_beam_1) + " " + std::to_string(r.sigma_beam_2));
  EXPECT_NEAR(r.beam_1, sim.beam_1, 0.02);
  EXPECT_NEAR(r.beam_2, sim.beam_2, 0.02);
  EXPECT_NEAR(r.rotation_1 / kDegree, sim.truth.DetectorRotation_1 / kDegree, 0.02);
  EXPECT_NEAR(r.rotation_2 / kDegree, sim.truth.DetectorRotation_2 / kDegree, 0.02);
  // The uncertainties are not too small: the errors lie within a few of them.
  EXPECT_NEAR(r.beam_1, sim.beam_1, 4.0 * r.sigma_beam_1);
  EXPECT_NEAR(r.beam_2, sim.beam_2, 4.0 * r.sigma_beam_2);
  EXPECT_NEAR(r.rotation_1, sim.truth.DetectorRotation_1, 4.0 * r.sigma_rotation_1);
  EXPECT_NEAR(r.rotation_2, sim.truth.DetectorRotation_2, 4.0 * r.sigma_rotation_2);
  // The point of normal incidence follows the rotations, which fix it less well: within a few
  // of its sigmas, and the sigmas of the rotations small beside the accuracy asked.
  const double poni_1 = sim.truth.Center_1 - 0.5;
  const double poni_2 = sim.truth.Center_2 - 0.5;
  EXPECT_NEAR(r.poni_1, poni_1, 5.0 * r.sigma_poni_1 + 0.02);
  EXPECT_NEAR(r.poni_2, poni_2, 5.0 * r.sigma_poni_2 + 0.02);
  EXPECT_GT(r.sigma_rotation_1, 0.0);
  EXPECT_LT(r.sigma_rotation_1 / kDegree, 0.01);
  EXPECT_LT(r.sigma_rotation_2 / kDegree, 0.01);
  // A good fit leaves differences of the noise alone, where the point search on a detector
  // tilted by a degree or more leaves a residual that it warns of.
  EXPECT_NEAR(r.residual, 1.0, 0.1);
  if (std::fmax(std::fabs(c.rot1), std::fabs(c.rot2)) >= 1.0) {
    EXPECT_GT(r.point.residual, kCenterResidualWarning);
  }
}

INSTANTIATE_TEST_SUITE_P(Pyfai, TiltedDetector,
                         ::testing::Values(Case{"AgBh_small", "AgBh", 0.3, 0.0, 0.0903, 0.0771},
                                           Case{"AgBh_both", "AgBh", 2.0, -0.5, 0.0861, 0.0812},
                                           Case{"LaB6", "LaB6", -0.5, 2.0, 0.0884, 0.0797},
                                           Case{"fibre", "fibre", 1.0, 1.5, 0.0912, 0.0836},
                                           Case{"AgBh_untilted", "AgBh", 0.0, 0.0, 0.0897, 0.0803}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// The per-image function on a tilted image: the report line, the output header and the PONI
// file, which pyFAI reads back to its own beam center and to the scattering angles and azimuths
// that the system computes from the output header.
TEST(TiltedDetectorProgram, ReportHeaderAndPoniFileAgreeWithPyfai) {
  if (python().empty()) GTEST_SKIP() << "no Python with pyFAI";
  Simulation sim;
  ASSERT_TRUE(sim.make("AgBh", 1.2, 0.7, 0.0889, 0.0794, 5));
  CmdBlk cb{};
  ImgBlk ib[2]{};
  ImgHeadBlk ihb[2]{};
  std::vector<float> out_data(sim.data.size(), kDummy);
  std::vector<float> in_data = sim.data;
  VornLong num[2] = {1, 1};
  InitOptions("", "", nullptr, 1, &cb, ib, 2);
  vorncenter::define_options(&cb);
  cb.RSys.V = IO_Center;
  cb.Flg[vorncenter::kFlgTilt] = {1, 1};
  const std::string poni = sim.dir.file("found%.poni");
  std::snprintf(cb.Lin[vorncenter::kLinPoni].V, sizeof cb.Lin[vorncenter::kLinPoni].V, "%s",
                poni.c_str());
  cb.Lin[vorncenter::kLinPoni].I = 1;
  for (int k = 0; k < 2; ++k) {
    ImgHeadBlk& h = ihb[k];
    h.blkno = k;
    h.I = 1;
    h.ImNum = 4;
    h.Dim[0] = 2;
    h.Dim[1] = sim.dim1;
    h.Dim[2] = sim.dim2;
    h.Dummy = {kDummy, 1};
    h.DDummy = {0.1F, 1};
    for (int i = 1; i <= 2; ++i) {
      h.Offset[i] = {0.0F, 1};
      h.BinSiz[i] = {1.0F, 1};
      h.PixSiz[i] = {static_cast<float>(kPixel), 1};
    }
    h.SampleDistance = {static_cast<float>(kDistance), 1};
    h.DetRot[3] = {static_cast<float>(sim.truth.DetectorRotation_3), 1};
    // The start: the beam center a little off, in header coordinates.
    h.Center[1] = {static_cast<float>(sim.beam_1 + 0.5 - 2.0), 1};
    h.Center[2] = {static_cast<float>(sim.beam_2 + 0.5 + 1.5), 1};
    h.Data = k == 0 ? out_data.data() : in_data.data();
  }
  int status = -99;
  ::testing::internal::CaptureStdout();
  vorn_center(&cb, num, ihb, &status);
  const std::string out = ::testing::internal::GetCapturedStdout();
  vornpack::detail::vorn_option_reset_state();
  ASSERT_EQ(status, Success) << vornpack::detail::vorn_error_message();
  const std::regex line(
      "center 4 (\\S+) (\\S+) \\+- \\S+ \\S+ px Center \\S+ \\S+ measure \\S+ residual \\S+ pairs "
      "[0-9]+ of [0-9]+ rot (\\S+) (\\S+) \\+- \\S+ \\S+ deg beam (\\S+) (\\S+) \\+- \\S+ \\S+ "
      "px\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, line)) << out;
  // The output header: the point of normal incidence and the rotations of the report.
  const ImgHeadBlk& o = ihb[0];
  EXPECT_NEAR(o.Center[1].V, std::stod(m[1]), 1e-3);
  EXPECT_NEAR(o.Center[2].V, std::stod(m[2]), 1e-3);
  EXPECT_NEAR(o.DetRot[1].V / kDegree, std::stod(m[3]), 1e-5);
  EXPECT_NEAR(o.DetRot[2].V / kDegree, std::stod(m[4]), 1e-5);
  EXPECT_EQ(o.DetRot[3].V, ihb[1].DetRot[3].V);
  const double beam_1 = std::stod(m[5]);
  const double beam_2 = std::stod(m[6]);
  EXPECT_NEAR(beam_1, sim.beam_1 + 0.5, 0.02);
  EXPECT_NEAR(beam_2, sim.beam_2 + 0.5, 0.02);

  // The angles of every pixel centre from the output header, by the geometry module.
  HeaderGeometry h;
  h.Center_1 = o.Center[1].V;
  h.Center_2 = o.Center[2].V;
  h.PSize_1 = o.PixSiz[1].V;
  h.PSize_2 = o.PixSiz[2].V;
  h.SampleDistance = o.SampleDistance.V;
  h.DetectorRotation_1 = o.DetRot[1].V;
  h.DetectorRotation_2 = o.DetRot[2].V;
  h.DetectorRotation_3 = o.DetRot[3].V;
  double M[3][3];
  ASSERT_EQ(header_detector_matrix(h, M, nullptr), 0);
  std::vector<double> angles(2 * sim.data.size());
  for (int i2 = 0; i2 < sim.dim2; ++i2) {
    for (int i1 = 0; i1 < sim.dim1; ++i1) {
      const std::size_t k = 2 * (static_cast<std::size_t>(i2) * sim.dim1 + i1);
      header_pixel_angles(h, M, i1 + 0.5, i2 + 0.5, &angles[k], &angles[k + 1]);
    }
  }
  const std::string angle_file = sim.dir.file("angles.f64");
  {
    std::ofstream f(angle_file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(angles.data()),
            static_cast<std::streamsize>(angles.size() * sizeof(double)));
  }
  const std::string answer =
      run_python("poni_check.py", sim.dir.file("found4.poni") + " " + std::to_string(sim.dim1) +
                                      " " + std::to_string(sim.dim2) + " " + angle_file);
  double fit_1 = 0.0;
  double fit_2 = 0.0;
  double tth = 1.0;
  double chi = 1.0;
  ASSERT_EQ(std::sscanf(answer.c_str(), "beam %lf %lf tth %lf chi %lf", &fit_1, &fit_2, &tth, &chi),
            4)
      << answer;
  // The header holds floats: the PONI file is written from the same values the report shows.
  EXPECT_NEAR(fit_1, beam_1, 2e-3);
  EXPECT_NEAR(fit_2, beam_2, 2e-3);
  // Float header values against pyFAI's double geometry: well below a thousandth of a pixel's
  // angle (172 um at 0.25 m: 7e-4 rad); the azimuth next to the beam center moves by the
  // rounding of the center over the pixel's distance from it.
  EXPECT_LT(tth, 1e-6);
  EXPECT_LT(chi, 1e-4);
}

// Without the pixel sizes or the distance the partners are not defined: a one-line message,
// before any search; a rotation that is not a number likewise.
TEST(TiltedDetectorProgram, NeedsPixelSizesDistanceAndFiniteRotations) {
  const int dim = 64;
  std::vector<float> in_data(dim * dim, 10.0F);
  std::vector<float> out_data(dim * dim, kDummy);
  struct Setting {
    bool pixel;
    bool distance;
    float rotation;
    const char* message;
  };
  const Setting settings[] = {
      {false, true, 0.0F,
       "+tilt needs the pixel sizes and the sample distance (PSize_1, PSize_2, SampleDistance; "
       "-i1pix, -i1dis)"},
      {true, false, 0.0F,
       "+tilt needs the pixel sizes and the sample distance (PSize_1, PSize_2, SampleDistance; "
       "-i1pix, -i1dis)"},
      {true, true, std::nanf(""),
       "+tilt needs non-zero pixel sizes, a positive sample distance and finite rotations"},
  };
  for (const Setting& t : settings) {
    CmdBlk cb{};
    ImgBlk ib[2]{};
    ImgHeadBlk ihb[2]{};
    VornLong num[2] = {1, 1};
    InitOptions("", "", nullptr, 1, &cb, ib, 2);
    vorncenter::define_options(&cb);
    cb.RSys.V = IO_Center;
    cb.Flg[vorncenter::kFlgTilt] = {1, 1};
    for (int k = 0; k < 2; ++k) {
      ImgHeadBlk& h = ihb[k];
      h.blkno = k;
      h.I = 1;
      h.ImNum = 1;
      h.Dim[0] = 2;
      h.Dim[1] = dim;
      h.Dim[2] = dim;
      h.Dummy = {kDummy, 1};
      h.DDummy = {0.1F, 1};
      for (int i = 1; i <= 2; ++i) {
        h.Offset[i] = {0.0F, 1};
        h.BinSiz[i] = {1.0F, 1};
        h.PixSiz[i] = {1e-4F, t.pixel ? 1 : 0};
      }
      h.Center[1] = {32.0F, 1};
      h.Center[2] = {32.0F, 1};
      h.SampleDistance = {0.1F, t.distance ? 1 : 0};
      h.DetRot[1] = {t.rotation, 1};
      h.Data = k == 0 ? out_data.data() : in_data.data();
    }
    int status = -99;
    ::testing::internal::CaptureStdout();
    vorn_center(&cb, num, ihb, &status);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    vornpack::detail::vorn_option_reset_state();
    EXPECT_EQ(status, Failed);
    EXPECT_STREQ(vornpack::detail::vorn_error_message(), t.message);
  }
}

}  // namespace
