// +beam and +fill of the per-image function: the partners of a tilted detector and the filling
// of image 1's dummies, on images held in memory and on images simulated with pyFAI.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/geometry/poni.h"
#include "qmrpack/geometry/r2t.h"
#include "qmrpack/geometry/rot3d.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_pinv.h"
#include "src/vorn_pinv_internal.h"
#include "tests/support/test_support.h"
#include "vornpack/command/VornError.h"
#include "vornpack/image/VornImage.h"

namespace {

using vorn_test::TempDir;

constexpr float kDummy = -1.0F;

// Geometry of one input image in header values: the point of normal incidence in array
// coordinates, pixel sizes and distance in metres, rotations in radians.
struct Geometry {
  double center_1 = 0.0;
  double center_2 = 0.0;
  double pixel = 172e-6;
  double distance = 0.25;
  double rot[3] = {0.0, 0.0, 0.0};
};

// Three header blocks in memory as the image loop hands them over: block 0 the output, blocks 1
// and 2 the inputs, both with the same image and geometry unless a test changes them.
struct Job {
  CmdBlk cb{};
  ImgBlk ib[3]{};
  ImgHeadBlk ihb[3]{};
  std::vector<float> data[3];
  std::vector<float> var[3];
  VornLong num[3] = {1, 1, 1};

  Job(int d1, int d2, const Geometry& g) {
    cb.ImgBlkLen = 3;
    cb.ib = ib;
    cb.RSys.V = IO_Center;
    ib[0].Ave.V = 1;
    for (int k = 0; k < 3; ++k) {
      ImgHeadBlk& h = ihb[k];
      h.blkno = k;
      h.I = 1;
      h.ImNum = 1;
      h.Dim[0] = 2;
      h.Dim[1] = d1;
      h.Dim[2] = d2;
      h.Dummy = {kDummy, 1};
      h.DDummy = {0.1F, 1};
      data[k].assign(static_cast<std::size_t>(d1) * d2, k == 0 ? kDummy : 0.0F);
      h.Data = data[k].data();
      set_geometry(k, g);
    }
  }

  void set_geometry(int k, const Geometry& g) {
    ImgHeadBlk& h = ihb[k];
    for (int c = 1; c <= 2; ++c) {
      h.Offset[c] = {0.0F, 1};
      h.BinSiz[c] = {1.0F, 1};
      h.PixSiz[c] = {static_cast<float>(g.pixel), 1};
    }
    h.Center[1] = {static_cast<float>(g.center_1), 1};
    h.Center[2] = {static_cast<float>(g.center_2), 1};
    h.SampleDistance = {static_cast<float>(g.distance), 1};
    for (int r = 0; r < 3; ++r) h.DetRot[r + 1] = {static_cast<float>(g.rot[r]), 1};
  }

  void with_variances() {
    for (int k = 0; k < 3; ++k) {
      var[k].assign(data[k].size(), kDummy);
      if (k > 0) {
        for (std::size_t i = 0; i < data[k].size(); ++i) var[k][i] = std::fabs(data[k][i]) + 1.0F;
      }
      ihb[k].VarDat = var[k].data();
    }
  }

  // Both inputs from one image.
  void input(const std::vector<float>& image) {
    for (int k = 1; k <= 2; ++k) {
      data[k] = image;
      ihb[k].Data = data[k].data();
    }
  }

  void flags(bool beam, bool fill) {
    cb.Flg[vornpinv::kFlgBeam].V = beam ? 1 : 0;
    cb.Flg[vornpinv::kFlgFill].V = fill ? 1 : 0;
  }

  // Runs the function on a fresh output (dummies, unknown variances).
  int run() {
    std::fill(data[0].begin(), data[0].end(), kDummy);
    if (!var[0].empty()) std::fill(var[0].begin(), var[0].end(), kDummy);
    int status = -99;
    ::testing::internal::CaptureStdout();
    vorn_pinv(&cb, num, ihb, &status);
    ::testing::internal::GetCapturedStdout();
    return status;
  }
};

class VornPinvBeam : public ::testing::Test {
 protected:
  void SetUp() override {
    qmrpack::detail::ipol_reset_state();
    vornpack::detail::vorn_error_reset_state();
  }
  void TearDown() override { workers_set_count(0); }
};

std::vector<float> random_image(int d1, int d2, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0F, 1000.0F);
  std::vector<float> img(static_cast<std::size_t>(d1) * d2);
  for (int i2 = 0; i2 < d2; ++i2) {
    for (int i1 = 0; i1 < d1; ++i1) {
      float v = value(rng);
      if ((i1 + 7 * i2) % 13 == 0 || (i2 >= 20 && i2 < 24)) v = kDummy;  // dummies and a gap
      img[static_cast<std::size_t>(i2) * d1 + i1] = v;
    }
  }
  return img;
}

bool is_dummy(float v) { return std::fabs(v - kDummy) <= 0.1F; }

// ---- untilted detectors ---------------------------------------------------------------------

struct UntiltedCase {
  const char* name;
  double center_1, center_2;
  bool variance;
  bool ave0;
  bool ave2;
};

class UntiltedBeam : public VornPinvBeam, public ::testing::WithParamInterface<UntiltedCase> {};

// Without rotations the partner of a pixel is its point inversion through the point of normal
// incidence: +beam gives the Center-system inversion up to the rounding of the mapped borders
// (computed in double, then rounded to float, instead of by repeated float additions).
TEST_P(UntiltedBeam, EqualsTheCenterInversion) {
  const UntiltedCase& c = GetParam();
  const int d1 = 73;
  const int d2 = 61;
  Geometry g;
  g.center_1 = c.center_1;
  g.center_2 = c.center_2;
  Job job(d1, d2, g);
  job.input(random_image(d1, d2, 11));
  // A second image of its own, so that an exchange of the inputs shows.
  for (float& v : job.data[2]) {
    if (!is_dummy(v)) v = 0.5F * v + 3.0F;
  }
  if (c.variance) job.with_variances();
  job.ib[0].Ave.V = c.ave0 ? 1 : 0;
  job.ib[2].Ave.V = c.ave2 ? 1 : 0;
  ASSERT_EQ(job.run(), Success);
  const std::vector<float> plain = job.data[0];
  const std::vector<float> plain_var = job.var[0];
  job.flags(true, false);
  ASSERT_EQ(job.run(), Success);
  double worst = 0.0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(is_dummy(plain[i]), is_dummy(job.data[0][i])) << "pixel " << i;
    if (is_dummy(plain[i])) continue;
    worst = std::max(worst, std::fabs(static_cast<double>(job.data[0][i]) - plain[i]) /
                                std::fabs(static_cast<double>(plain[i])));
    if (c.variance) {
      ASSERT_EQ(plain_var[i] < 0.0F, job.var[0][i] < 0.0F) << "pixel " << i;
      if (plain_var[i] > 0.0F) {
        EXPECT_NEAR(job.var[0][i], plain_var[i], 1e-5 * plain_var[i]) << "pixel " << i;
      }
    }
  }
  // A few float roundings of the borders and the area factors.
  EXPECT_LT(worst, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Centers, UntiltedBeam,
    ::testing::Values(UntiltedCase{"generic", 36.37, 30.81, false, true, false},
                      UntiltedCase{"half", 36.5, 31.0, false, true, false},
                      UntiltedCase{"variances", 35.13, 29.92, true, true, false},
                      UntiltedCase{"sums", 37.71, 30.05, true, false, false},
                      UntiltedCase{"input_average", 36.02, 31.44, true, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- +fill ---------------------------------------------------------------------------------

struct FillCase {
  const char* name;
  bool beam;
  bool variance;
  double rot1;
};

class Fill : public VornPinvBeam, public ::testing::WithParamInterface<FillCase> {};

// Image 1's valid pixels come out bit for bit with their variances; its dummies take image 2's
// contribution alone: the pixels that the plain inversion fills where image 1 has nothing, with
// its value where a pixel of the 4 x 4 around the partner is missing, a cubic estimate where
// none is; what neither covers stays the dummy.
TEST_P(Fill, KeepsImageOneAndFillsOnlyItsDummies) {
  const FillCase& c = GetParam();
  const int d1 = 64;
  const int d2 = 57;
  Geometry g;
  g.center_1 = 30.37;
  g.center_2 = 33.81;
  g.rot[0] = c.rot1;
  Job job(d1, d2, g);
  const std::vector<float> image = random_image(d1, d2, 5);
  job.input(image);
  if (c.variance) job.with_variances();
  job.flags(c.beam, false);
  ASSERT_EQ(job.run(), Success);
  const std::vector<float> mean = job.data[0];
  // Image 2 alone: image 1 all dummies.
  std::fill(job.data[1].begin(), job.data[1].end(), kDummy);
  ASSERT_EQ(job.run(), Success);
  const std::vector<float> second = job.data[0];
  const std::vector<float> second_var = job.var[0];
  job.data[1] = image;
  job.ihb[1].Data = job.data[1].data();
  job.flags(c.beam, true);
  ASSERT_EQ(job.run(), Success);
  int filled = 0;
  int left = 0;
  int as_mean = 0;
  int sharpened = 0;
  int changed_by_mean = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    const float out = job.data[0][i];
    if (!is_dummy(image[i])) {
      ASSERT_EQ(std::memcmp(&out, &image[i], sizeof out), 0) << "pixel " << i;
      if (c.variance) {
        ASSERT_EQ(std::memcmp(&job.var[0][i], &job.var[1][i], sizeof out), 0) << "pixel " << i;
      }
      if (mean[i] != image[i]) ++changed_by_mean;
      continue;
    }
    ASSERT_EQ(is_dummy(out), is_dummy(second[i])) << "pixel " << i;
    if (c.variance) {
      ASSERT_EQ(job.var[0][i] < 0.0F, second_var[i] < 0.0F) << "pixel " << i;
    }
    if (is_dummy(out)) {
      ++left;
    } else {
      ++filled;
      if (out == second[i]) {
        ++as_mean;
      } else {
        // The area mean of a random image and a cubic estimate differ, but not by more than the
        // image's range.
        EXPECT_LT(std::fabs(out - second[i]), 1000.0F) << "pixel " << i;
        ++sharpened;
      }
    }
  }
  EXPECT_GT(filled, 100);    // the gap rows
  EXPECT_GT(left, 0);        // where the partner is a dummy as well, or outside
  EXPECT_GT(as_mean, 0);     // partners next to a dummy
  EXPECT_GT(sharpened, 20);  // partners amid valid pixels
  EXPECT_GT(changed_by_mean, 1000) << "the mean changes valid pixels; +fill does not";
}

INSTANTIATE_TEST_SUITE_P(Modes, Fill,
                         ::testing::Values(FillCase{"inversion", false, false, 0.0},
                                           FillCase{"inversion_variances", false, true, 0.0},
                                           FillCase{"beam_tilted", true, false, 0.002},
                                           FillCase{"beam_tilted_variances", true, true, 0.002}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct QuadraticCase {
  const char* name;
  bool beam;
  bool variance;
  bool average;  // of the output (else sums)
};

class FillQuadratic : public VornPinvBeam, public ::testing::WithParamInterface<QuadraticCase> {};

// A filled pixel amid valid ones is the cubic estimate of image 2 at its partner, which
// reproduces a quadratic image exactly; the area mean over a partner between pixels misses it by
// up to a quarter of the second difference (0.2 here). Variances |value| + 1 (quadratic as well)
// are estimated alike.
TEST_P(FillQuadratic, FilledPixelsFollowTheImageBetweenItsPixels) {
  const QuadraticCase& c = GetParam();
  const int d1 = 48;
  const int d2 = 44;
  Geometry g;
  g.center_1 = 24.37;  // partners at 2 (Center - 0.5) - i: a fraction 0.74 and 0.62 off the grid
  g.center_2 = 22.81;
  Job job(d1, d2, g);
  const auto q = [](double x, double y) {
    return 20.0 + 0.3 * x - 0.2 * y + 0.4 * x * x + 0.1 * x * y + 0.3 * y * y;
  };
  std::vector<float> image(static_cast<std::size_t>(d1) * d2);
  for (int i2 = 0; i2 < d2; ++i2) {
    for (int i1 = 0; i1 < d1; ++i1) {
      const bool gap = (i2 >= 10 && i2 < 13) || (i1 == 30 && i2 > 25);
      image[static_cast<std::size_t>(i2) * d1 + i1] = gap ? kDummy : static_cast<float>(q(i1, i2));
    }
  }
  job.input(image);
  if (c.variance) job.with_variances();
  job.ib[0].Ave.V = c.average ? 1 : 0;
  job.flags(c.beam, true);
  ASSERT_EQ(job.run(), Success);
  const auto valid = [&](int i1, int i2) {
    return i1 >= 0 && i1 < d1 && i2 >= 0 && i2 < d2 &&
           !is_dummy(image[static_cast<std::size_t>(i2) * d1 + i1]);
  };
  int exact = 0;
  double worst = 0.0;
  double worst_var = 0.0;
  for (int i2 = 0; i2 < d2; ++i2) {
    for (int i1 = 0; i1 < d1; ++i1) {
      const std::size_t i = static_cast<std::size_t>(i2) * d1 + i1;
      if (!is_dummy(image[i])) continue;
      const double x = 2.0 * (g.center_1 - 0.5) - i1;
      const double y = 2.0 * (g.center_2 - 0.5) - i2;
      const int x0 = static_cast<int>(std::floor(x));
      const int y0 = static_cast<int>(std::floor(y));
      bool amid = true;
      for (int b = -1; b <= 2; ++b) {
        for (int a = -1; a <= 2; ++a) amid = amid && valid(x0 + a, y0 + b);
      }
      if (!amid) continue;
      ++exact;
      const double want = q(x, y);
      worst = std::max(worst, std::fabs(job.data[0][i] - want) / want);
      if (c.variance) {
        worst_var = std::max(worst_var, std::fabs(job.var[0][i] - (want + 1.0)) / (want + 1.0));
      }
    }
  }
  EXPECT_GT(exact, 2 * d1);  // the gap rows, but for their partners next to the other gaps
  EXPECT_LT(worst, 2e-6);
  EXPECT_LT(worst_var, 2e-6);
}

// Next to a bright pixel on a background of zeros the cubic estimate would dip below zero; a
// filled pixel of counts none of which is negative is never negative (the area mean takes its
// place there).
TEST_F(VornPinvBeam, FilledPixelsNextToABrightPixelAreNotNegative) {
  const int d1 = 40;
  const int d2 = 36;
  Geometry g;
  g.center_1 = 20.37;
  g.center_2 = 18.81;
  Job job(d1, d2, g);
  std::vector<float> image(static_cast<std::size_t>(d1) * d2, 0.0F);
  for (int i1 = 0; i1 < d1; ++i1) image[static_cast<std::size_t>(12) * d1 + i1] = kDummy;
  // The partners of the gap row lie at row 24.62: spots in row 26, where the kernel is negative.
  for (int i1 = 3; i1 < d1 - 3; i1 += 5) image[static_cast<std::size_t>(26) * d1 + i1] = 1000.0F;
  job.input(image);
  job.flags(false, true);
  ASSERT_EQ(job.run(), Success);
  int filled = 0;
  for (int i1 = 0; i1 < d1; ++i1) {
    const float v = job.data[0][static_cast<std::size_t>(12) * d1 + i1];
    if (is_dummy(v)) continue;
    ++filled;
    EXPECT_GE(v, 0.0F) << "column " << i1;
  }
  EXPECT_GT(filled, d1 / 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, FillQuadratic,
                         ::testing::Values(QuadraticCase{"inversion", false, false, true},
                                           QuadraticCase{"inversion_variances", false, true, true},
                                           QuadraticCase{"inversion_sums", false, true, false},
                                           QuadraticCase{"beam_untilted", true, true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the partners of a tilted detector -----------------------------------------------------

struct TiltCase {
  const char* name;
  double rot1, rot2, rot3;
};

class Partner : public VornPinvBeam, public ::testing::WithParamInterface<TiltCase> {};

// The beam center that the geometry module derives from the point of normal incidence is the
// one point that is its own partner; the partner of the partner is the pixel again, and the
// solid angle ratios of a pair are reciprocal.
TEST_P(Partner, BeamCenterIsFixedAndPairsAreReciprocal) {
  const TiltCase& c = GetParam();
  Geometry g;
  g.center_1 = 490.37;
  g.center_2 = 533.81;
  g.rot[0] = c.rot1;
  g.rot[1] = c.rot2;
  g.rot[2] = c.rot3;
  Job job(981, 1043, g);
  vornpinv::detail::BeamMap map;
  ASSERT_TRUE(vornpinv::detail::beam_map(job.ihb[1], job.ihb[2], &map));

  const double rot[3] = {job.ihb[1].DetRot[1].V, job.ihb[1].DetRot[2].V, job.ihb[1].DetRot[3].V};
  double R[3][3];
  ASSERT_EQ(rot3d_matrix(rot, R), 0);
  const double pix = job.ihb[1].PixSiz[1].V;
  const double dis = job.ihb[1].SampleDistance.V;
  double bcen1 = 0.0;
  double bcen2 = 0.0;
  ASSERT_EQ(r2t_bcen1(&bcen1, pix, job.ihb[1].Center[1].V, dis, R), 0);
  ASSERT_EQ(r2t_bcen2(&bcen2, pix, job.ihb[1].Center[2].V, dis, R), 0);
  // Array coordinates of the header to index coordinates.
  double v1 = 0.0;
  double v2 = 0.0;
  double omega = 0.0;
  ASSERT_TRUE(map.partner(bcen1 - 0.5, bcen2 - 0.5, &v1, &v2, &omega));
  EXPECT_NEAR(v1, bcen1 - 0.5, 1e-7);
  EXPECT_NEAR(v2, bcen2 - 0.5, 1e-7);
  EXPECT_NEAR(omega, 1.0, 1e-12);
  if (c.rot1 != 0.0 || c.rot2 != 0.0) {
    // On a tilted detector the point of normal incidence is not its own partner.
    ASSERT_TRUE(map.partner(map.a.c1, map.a.c2, &v1, &v2, nullptr));
    EXPECT_GT(std::hypot(v1 - map.a.c1, v2 - map.a.c2), 1.0);
  }
  // The partner lies at the scattering angle of the pixel and at the opposite azimuth, as the
  // geometry module places both.
  HeaderGeometry h;
  h.Center_1 = job.ihb[1].Center[1].V;
  h.Center_2 = job.ihb[1].Center[2].V;
  h.PSize_1 = pix;
  h.PSize_2 = pix;
  h.SampleDistance = dis;
  h.DetectorRotation_1 = rot[0];
  h.DetectorRotation_2 = rot[1];
  h.DetectorRotation_3 = rot[2];
  double M[3][3];
  ASSERT_EQ(header_detector_matrix(h, M, nullptr), 0);
  const double pi = std::acos(-1.0);
  const double points[][2] = {{10.0, 20.0}, {900.2, 80.7}, {300.5, 1000.1}, {700.0, 600.0}};
  for (const auto& u : points) {
    double tth_a = 0.0;
    double chi_a = 0.0;
    double tth_b = 0.0;
    double chi_b = 0.0;
    ASSERT_TRUE(map.partner(u[0], u[1], &v1, &v2, nullptr));
    header_pixel_angles(h, M, u[0] + 0.5, u[1] + 0.5, &tth_a, &chi_a);
    header_pixel_angles(h, M, v1 + 0.5, v2 + 0.5, &tth_b, &chi_b);
    EXPECT_NEAR(tth_b, tth_a, 1e-12);
    EXPECT_NEAR(std::remainder(chi_b - chi_a - pi, 2.0 * pi), 0.0, 1e-12);
  }
  for (const auto& u : points) {
    double w1 = 0.0;
    double w2 = 0.0;
    double back = 0.0;
    ASSERT_TRUE(map.partner(u[0], u[1], &v1, &v2, &omega));
    ASSERT_TRUE(map.partner(v1, v2, &w1, &w2, &back));
    EXPECT_NEAR(w1, u[0], 1e-8);
    EXPECT_NEAR(w2, u[1], 1e-8);
    EXPECT_NEAR(omega * back, 1.0, 1e-12);
    if (c.rot1 != 0.0 || c.rot2 != 0.0) {
      EXPECT_NE(omega, 1.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rotations, Partner,
                         ::testing::Values(TiltCase{"untilted", 0.0, 0.0, 0.0},
                                           TiltCase{"rot1", 0.035, 0.0, 0.0},
                                           TiltCase{"rot2", 0.0, -0.02, 0.0},
                                           TiltCase{"all", 0.005, 0.03, 0.4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A pixel's partner seen from a second detector of other distance and pixel size: the partner
// of the partner returns to the pixel through the inverse map.
TEST_F(VornPinvBeam, PartnersBetweenTwoGeometriesAreInverse) {
  Geometry a;
  a.center_1 = 120.4;
  a.center_2 = 98.2;
  a.rot[0] = 0.01;
  a.rot[1] = -0.02;
  Geometry b = a;
  b.center_1 = 140.9;
  b.pixel = 100e-6;
  b.distance = 0.31;
  b.rot[2] = 0.2;
  Job job(250, 200, a);
  job.set_geometry(2, b);
  vornpinv::detail::BeamMap ab;
  vornpinv::detail::BeamMap ba;
  ASSERT_TRUE(vornpinv::detail::beam_map(job.ihb[1], job.ihb[2], &ab));
  ASSERT_TRUE(vornpinv::detail::beam_map(job.ihb[2], job.ihb[1], &ba));
  double v1 = 0.0;
  double v2 = 0.0;
  double w1 = 0.0;
  double w2 = 0.0;
  double o1 = 0.0;
  double o2 = 0.0;
  ASSERT_TRUE(ab.partner(17.0, 180.5, &v1, &v2, &o1));
  ASSERT_TRUE(ba.partner(v1, v2, &w1, &w2, &o2));
  EXPECT_NEAR(w1, 17.0, 1e-8);
  EXPECT_NEAR(w2, 180.5, 1e-8);
  EXPECT_NEAR(o1 * o2, 1.0, 1e-12);
}

// A ray that the rotation turns away from the second detector has no partner.
TEST_F(VornPinvBeam, RaysThatMissTheDetectorHaveNoPartner) {
  Geometry g;
  g.center_1 = 50.0;
  g.center_2 = 50.0;
  g.distance = 0.01;
  g.pixel = 1e-3;
  g.rot[1] = 1.2;  // about 69 degrees
  Job job(100, 100, g);
  vornpinv::detail::BeamMap map;
  ASSERT_TRUE(vornpinv::detail::beam_map(job.ihb[1], job.ihb[2], &map));
  double v1 = 0.0;
  double v2 = 0.0;
  int missing = 0;
  for (int i = 0; i < 100; i += 3) missing += map.partner(i, 50.0, &v1, &v2, nullptr) ? 0 : 1;
  EXPECT_GT(missing, 0);
}

struct MissingCase {
  const char* name;
  int block;
  void (*clear)(ImgHeadBlk*);
};

class MissingGeometry : public VornPinvBeam, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingGeometry, FailsWithOneMessage) {
  const MissingCase& c = GetParam();
  Geometry g;
  g.center_1 = 10.3;
  g.center_2 = 11.2;
  Job job(24, 20, g);
  c.clear(&job.ihb[c.block]);
  job.flags(true, false);
  EXPECT_EQ(job.run(), Failed);
  EXPECT_STREQ(vornpack::detail::vorn_error_message(),
               "+beam needs Center, PSize and a positive SampleDistance of both inputs");
  // Without +beam the same images need none of it.
  job.flags(false, true);
  EXPECT_EQ(job.run(), Success);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MissingGeometry,
    ::testing::Values(MissingCase{"distance1", 1, [](ImgHeadBlk* h) { h->SampleDistance.I = 0; }},
                      MissingCase{"pixel2", 2, [](ImgHeadBlk* h) { h->PixSiz[2].I = 0; }},
                      MissingCase{"zero_distance", 2,
                                  [](ImgHeadBlk* h) { h->SampleDistance.V = 0.0F; }},
                      MissingCase{"zero_pixel", 1, [](ImgHeadBlk* h) { h->PixSiz[1].V = 0.0F; }},
                      MissingCase{"rotation", 1, [](ImgHeadBlk* h) { h->DetRot[2].V = INFINITY; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The rows go to the worker threads in chunks; every count gives the same bytes.
TEST_F(VornPinvBeam, SameBytesForEveryThreadCount) {
  Geometry g;
  g.center_1 = 150.37;
  g.center_2 = 140.81;
  g.rot[0] = 0.02;
  g.rot[1] = -0.015;
  const int d1 = 300;
  const int d2 = 290;
  Job job(d1, d2, g);
  job.input(random_image(d1, d2, 9));
  job.with_variances();
  job.flags(true, true);
  std::vector<float> first;
  std::vector<float> first_var;
  for (int threads : {1, 2, 3, 5}) {
    workers_set_count(threads);
    ASSERT_EQ(job.run(), Success);
    if (first.empty()) {
      first = job.data[0];
      first_var = job.var[0];
      continue;
    }
    EXPECT_EQ(std::memcmp(first.data(), job.data[0].data(), first.size() * sizeof(float)), 0)
        << threads << " threads";
    EXPECT_EQ(std::memcmp(first_var.data(), job.var[0].data(), first.size() * sizeof(float)), 0)
        << threads << " threads";
  }
}

// ---- against pyFAI -------------------------------------------------------------------------

const std::string kOracle = std::string(VORN_SOURCE_DIR) + "/tests/support/pyfai_oracle.py";

// The Python that imports pyFAI (empty: none).
const std::string& python() { return vorn_test::python_with("pyFAI"); }

std::string run_oracle(const std::string& args) {
  const std::string command = python() + " " + kOracle + " " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

std::vector<float> read_floats(const std::string& path, std::size_t n) {
  std::vector<float> v(n);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  if (!in) v.clear();
  return v;
}

void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(float)));
}

struct Score {
  double ratio = -1.0;
  double peak = -1.0;
  int ghosts = -1;
};

// A simulated image and the geometry the test gives the program.
struct Simulation {
  TempDir dir;
  int dim1 = 0;
  int dim2 = 0;
  std::vector<float> data;
  double beam_1 = 0.0;
  double beam_2 = 0.0;

  bool make(const std::string& pattern, const std::string& geometry, int seed) {
    run_oracle("simulate " + dir.path().string() + " " + pattern + " " + geometry + " -s " +
               std::to_string(seed));
    std::ifstream shape(dir.file("shape.txt"));
    std::ifstream beam(dir.file("beam.txt"));
    if (!(shape >> dim1 >> dim2) || !(beam >> beam_1 >> beam_2)) return false;
    data = read_floats(dir.file("data.f32"), static_cast<std::size_t>(dim1) * dim2);
    return !data.empty();
  }

  // The figures of pyFAI for the images (one per line of the answer).
  std::vector<Score> score(const std::vector<std::vector<float>>& images) {
    std::string names;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string name = "out" + std::to_string(i) + ".f32";
      write_floats(dir.file(name), images[i]);
      names += " " + name;
    }
    std::istringstream lines(run_oracle("score " + dir.path().string() + names));
    std::vector<Score> scores;
    std::string w1;
    std::string w2;
    std::string w3;
    Score one;
    while (lines >> w1 >> one.ratio >> w2 >> one.peak >> w3 >> one.ghosts) scores.push_back(one);
    return scores;
  }
};

// The noise realisations that every figure is taken over: the 95th percentile of a curve of
// 300 bins scatters by some 10 % from one realisation to the next, so the ratio is their mean.
constexpr int kSeeds = 3;

// Figures of several runs over kSeeds realisations: the mean ratio, the largest peak deviation
// and all ghosts.
struct Figures {
  double ratio = 0.0;
  double peak = 0.0;
  int ghosts = 0;
  std::string each;  // per realisation, for the log

  void add(const Score& s) {
    ratio += s.ratio / kSeeds;
    peak = std::max(peak, std::fabs(s.peak));
    ghosts += s.ghosts;
    char text[96];
    std::snprintf(text, sizeof text, " %.3f/%+.4f/%d", s.ratio, s.peak, s.ghosts);
    each += text;
  }
};

// Runs the function with each setting of (+beam, +fill) on the simulated images of `pattern`
// in `geometry` (oracle words) with the header geometry that `header` gives for a simulation,
// and scores each against pyFAI. Empty on failure (reported).
template <class HeaderOf>
std::vector<Figures> figures(const std::string& pattern, const std::string& geometry,
                             const std::vector<std::pair<bool, bool>>& settings, HeaderOf header) {
  std::vector<Figures> all(settings.size());
  for (int seed = 1; seed <= kSeeds; ++seed) {
    Simulation sim;
    if (!sim.make(pattern, geometry, seed)) {
      ADD_FAILURE() << "the simulation failed: " << pattern << " " << geometry;
      return {};
    }
    Geometry g;
    if (!header(sim, &g)) return {};
    Job job(sim.dim1, sim.dim2, g);
    job.input(sim.data);
    std::vector<std::vector<float>> outputs;
    for (const auto& [beam, fill] : settings) {
      job.flags(beam, fill);
      EXPECT_EQ(job.run(), Success);
      outputs.push_back(job.data[0]);
    }
    const std::vector<Score> scores = sim.score(outputs);
    if (scores.size() != settings.size()) {
      ADD_FAILURE() << "pyFAI gave no figures";
      return {};
    }
    for (std::size_t i = 0; i < scores.size(); ++i) all[i].add(scores[i]);
  }
  return all;
}

void log_figures(const char* name, const char* what, const Figures& f) {
  std::printf("%s %s: ratio %.3f, peak within %.4f, ghosts %d (each:%s)\n", name, what, f.ratio,
              f.peak, f.ghosts, f.each.c_str());
}

struct PatternCase {
  const char* name;
  const char* pattern;
  double beam_1, beam_2;  // untilted: the beam center in pixels
  double limit;           // of the ratio of +fill
};

class UntiltedFill : public VornPinvBeam, public ::testing::WithParamInterface<PatternCase> {};

// The mean of image and inversion broadens sharp rings wherever it is taken; +fill leaves the
// measured pixels alone, and the azimuthal average of the filled image stays within 1.2 times
// the deviation of the input's. Area means over partners between pixels would widen AgBh's
// dense rings (4.6 pixels FWHM, 7 % of the pixels filled) enough for about 1.24; the cubic
// estimates of the filled pixels keep it near 1.1.
TEST_P(UntiltedFill, KeepsTheAzimuthalAverage) {
  ASSERT_FALSE(python().empty()) << "no python3 imports pyFAI: install python3-pyfai (make deps)";
  const PatternCase& c = GetParam();
  char geometry[128];
  std::snprintf(geometry, sizeof geometry, "fit2d 250 %.17g %.17g", c.beam_1, c.beam_2);
  // pyFAI's own conversion of the untilted beam center: the header takes it as it is.
  const auto header = [](const Simulation& sim, Geometry* g) {
    g->center_1 = sim.beam_1;
    g->center_2 = sim.beam_2;
    return true;
  };
  const std::vector<Figures> f =
      figures(c.pattern, geometry, {{false, false}, {false, true}, {true, true}}, header);
  ASSERT_EQ(f.size(), 3U);
  log_figures(c.name, "mean", f[0]);
  log_figures(c.name, "+fill", f[1]);
  log_figures(c.name, "+beam +fill", f[2]);
  RecordProperty("fill_ratio", std::to_string(f[1].ratio));
  EXPECT_LE(f[1].ratio, c.limit);
  EXPECT_LE(f[1].peak, 0.03);
  EXPECT_EQ(f[1].ghosts, 0);
  // Without rotations +beam finds the same partners.
  EXPECT_NEAR(f[2].ratio, f[1].ratio, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Patterns, UntiltedFill,
                         ::testing::Values(PatternCase{"AgBh", "AgBh", 490.37, 533.81, 1.2},
                                           PatternCase{"LaB6", "LaB6", 471.62, 518.23, 1.2},
                                           PatternCase{"fibre", "fibre", 502.91, 540.44, 1.2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct TiltedCase {
  const char* name;
  const char* pattern;
  double poni1, poni2;  // metres
  double rot1_deg, rot2_deg;
};

class TiltedFill : public VornPinvBeam, public ::testing::WithParamInterface<TiltedCase> {};

// The partners through the beam: no ghost peaks, and the azimuthal average of the filled image
// within 1.3 times the input's deviation with its strongest peak within 3 %; the plain inversion
// through the point of normal incidence fills with the wrong pixels.
TEST_P(TiltedFill, NoGhostPeaks) {
  ASSERT_FALSE(python().empty()) << "no python3 imports pyFAI: install python3-pyfai (make deps)";
  const TiltedCase& c = GetParam();
  const double deg = std::acos(-1.0) / 180.0;
  char geometry[160];
  std::snprintf(geometry, sizeof geometry, "poni 0.25 %.17g %.17g %.17g %.17g 0", c.poni1, c.poni2,
                c.rot1_deg * deg, c.rot2_deg * deg);
  // The header values of pyFAI's PONI file, through the geometry module.
  const auto header = [](const Simulation& sim, Geometry* g) {
    PoniGeometry poni;
    HeaderGeometry h;
    std::string error;
    if (poni_read(sim.dir.file("geometry.poni").c_str(), &poni, &error) != 0 ||
        poni_to_header(poni, &h, &error) != 0) {
      ADD_FAILURE() << error;
      return false;
    }
    EXPECT_DOUBLE_EQ(h.PSize_1, h.PSize_2);
    g->center_1 = h.Center_1;
    g->center_2 = h.Center_2;
    g->pixel = h.PSize_1;
    g->distance = h.SampleDistance;
    g->rot[0] = h.DetectorRotation_1;
    g->rot[1] = h.DetectorRotation_2;
    g->rot[2] = h.DetectorRotation_3;
    return true;
  };
  const std::vector<Figures> f =
      figures(c.pattern, geometry, {{false, true}, {true, true}}, header);
  ASSERT_EQ(f.size(), 2U);
  log_figures(c.name, "+fill", f[0]);
  log_figures(c.name, "+beam +fill", f[1]);
  RecordProperty("beam_fill_ratio", std::to_string(f[1].ratio));
  EXPECT_GT(f[0].ratio, f[1].ratio);
  EXPECT_LE(f[1].ratio, 1.3);
  EXPECT_LE(f[1].peak, 0.03);
  EXPECT_EQ(f[1].ghosts, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, TiltedFill,
    ::testing::Values(TiltedCase{"AgBh_2deg", "AgBh", 0.0917, 0.0843, 2.0, -1.4},
                      TiltedCase{"AgBh_half", "AgBh", 0.0902, 0.0861, 0.5, 0.5},
                      TiltedCase{"LaB6_03", "LaB6", 0.0893, 0.0822, -0.3, 0.3},
                      TiltedCase{"LaB6_2deg", "LaB6", 0.0911, 0.0857, -1.1, 2.0},
                      TiltedCase{"fibre_1deg", "fibre", 0.0921, 0.0838, 1.0, -0.6},
                      TiltedCase{"fibre_2deg", "fibre", 0.0908, 0.0849, 2.0, 2.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
