#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qmrpack/geometry/ipol.h"
#include "qmrpack/parallel/workers.h"
#include "src/vorn_pinv.h"
#include "vornpack/command/VornError.h"
#include "vornpack/image/VornImage.h"

namespace {

// Three header blocks held in memory, as the image loop hands them to the per-image function:
// block 0 the output (filled with its dummy), blocks 1 and 2 the inputs. All share one raster
// with Offset 0 and pixel size 1 m; the beam center is a header value, in array coordinates
// (pixel i spans i to i + 1), so a center of c + 0.5 lies on the centre of pixel c.
struct Job {
  CmdBlk cb{};
  ImgBlk ib[3]{};
  ImgHeadBlk ihb[3]{};
  std::vector<float> data[3];
  std::vector<float> var[3];
  VornLong num[3] = {1, 1, 1};

  Job(int d1, int d2, float c1, float c2) {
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
      h.Dummy = {-1.0F, 1};
      h.DDummy = {0.1F, 1};
      for (int c = 1; c <= 2; ++c) {
        h.Offset[c] = {0.0F, 1};
        h.BinSiz[c] = {1.0F, 1};
        h.PixSiz[c] = {1.0F, 1};
      }
      h.Center[1] = {c1, 1};
      h.Center[2] = {c2, 1};
      data[k].assign(static_cast<std::size_t>(d1) * d2, k == 0 ? -1.0F : 0.0F);
      h.Data = data[k].data();
    }
  }

  void with_variances(bool inputs) {
    for (int k = 0; k < 3; ++k) {
      if (k > 0 && !inputs) continue;
      var[k].assign(data[k].size(), k == 0 ? -1.0F : 0.0F);
      ihb[k].VarDat = var[k].data();
    }
  }

  float& at(int k, int i1, int i2) { return data[k][i1 + static_cast<std::size_t>(i2) * dim1()]; }
  int dim1() const { return ihb[0].Dim[1]; }
  int dim2() const { return ihb[0].Dim[2]; }

  int run(std::string* out = nullptr) {
    int status = -99;
    ::testing::internal::CaptureStdout();
    vorn_pinv(&cb, num, ihb, &status);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return status;
  }
};

class VornPinvImage : public ::testing::Test {
 protected:
  void SetUp() override {
    qmrpack::detail::ipol_reset_state();
    vornpack::detail::vorn_error_reset_state();
  }
};

// Integral of image k over [a1, b1] x [a2, b2] (index coordinates, pixel p spans p +- 0.5) by
// exact overlap of each pixel, in double; dummies (value -1) left out.
void reference_area_sum(const std::vector<float>& img, int d1, int d2, double a1, double b1,
                        double a2, double b2, double* sum, double* weight) {
  *sum = 0.0;
  *weight = 0.0;
  for (int p2 = 0; p2 < d2; ++p2) {
    const double o2 = std::min(b2, p2 + 0.5) - std::max(a2, p2 - 0.5);
    if (o2 <= 0.0) continue;
    for (int p1 = 0; p1 < d1; ++p1) {
      const double o1 = std::min(b1, p1 + 0.5) - std::max(a1, p1 - 0.5);
      if (o1 <= 0.0) continue;
      const float v = img[p1 + static_cast<std::size_t>(p2) * d1];
      if (std::fabs(v - -1.0F) <= 0.1F) continue;
      *sum += o1 * o2 * v;
      *weight += o1 * o2;
    }
  }
}

TEST_F(VornPinvImage, ImageWithItselfAtNonIntegerCenterMatchesIndependentMean) {
  const int d1 = 37;
  const int d2 = 29;
  const double c1 = 17.3;
  const double c2 = 14.65;
  Job job(d1, d2, static_cast<float>(c1), static_cast<float>(c2));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(0.0F, 100.0F);
  for (int i2 = 0; i2 < d2; ++i2) {
    for (int i1 = 0; i1 < d1; ++i1) {
      float v = value(rng);
      if ((i1 + 3 * i2) % 11 == 0) v = -1.0F;  // scattered dummies
      job.at(1, i1, i2) = v;
      job.at(2, i1, i2) = v;
    }
  }
  ASSERT_EQ(job.run(), 0);

  // Output pixel i covers index [i - 0.5, i + 0.5]; its world interval [i - c, i + 1 - c] is
  // reflected to [c - i - 1, c - i], which in image 2's index coordinates is
  // [2c - i - 1.5, 2c - i - 0.5].
  int compared = 0;
  for (int i2 = 0; i2 < d2; ++i2) {
    for (int i1 = 0; i1 < d1; ++i1) {
      SCOPED_TRACE(::testing::Message() << "pixel " << i1 << "," << i2);
      const float v1 = job.at(1, i1, i2);
      const bool valid1 = std::fabs(v1 - -1.0F) > 0.1F;
      double s2 = 0.0;
      double w2 = 0.0;
      reference_area_sum(job.data[2], d1, d2, 2 * c1 - i1 - 1.5, 2 * c1 - i1 - 0.5,
                         2 * c2 - i2 - 1.5, 2 * c2 - i2 - 0.5, &s2, &w2);
      const bool valid2 = w2 >= 0.5 - 1e-5;
      const float got = job.at(0, i1, i2);
      if (!valid1 && !valid2) {
        EXPECT_EQ(got, -1.0F);
        continue;
      }
      const double s1 = valid1 ? v1 : 0.0;
      const double w1 = valid1 ? 1.0 : 0.0;
      const double expected = (s1 + s2) / (w1 + w2);
      EXPECT_NEAR(got, expected, 2e-4 * std::max(1.0, std::fabs(expected)));
      ++compared;
    }
  }
  EXPECT_GT(compared, d1 * d2 / 2);
}

TEST_F(VornPinvImage, SymmetricInputIsReproduced) {
  // Beam center on the middle pixel: the reflection maps pixels onto pixels.
  Job job(9, 7, 4.5F, 3.5F);
  for (int i2 = 0; i2 < 7; ++i2) {
    for (int i1 = 0; i1 < 9; ++i1) {
      const float v = 10.0F + static_cast<float>((i1 - 4) * (i1 - 4) + 2 * (i2 - 3) * (i2 - 3));
      job.at(1, i1, i2) = v;
      job.at(2, i1, i2) = v;
    }
  }
  ASSERT_EQ(job.run(), 0);
  EXPECT_EQ(job.data[0], job.data[1]);
}

TEST_F(VornPinvImage, CoverageAndAveraging) {
  // Center on pixel 1 of a 5 x 1 image: the reflection of image 2 covers output pixels 0 to 2
  // only (pixel i maps onto pixel 2 - i).
  struct Case {
    const char* name;
    int ave0;
    int ave1;
    float expected[5];
  };
  const Case cases[] = {
      // Mean of image 1 (10 + i) and reflected image 2 (100 + (2 - i)) where both exist.
      {"mean", 1, 0, {56.0F, 56.0F, 56.0F, 13.0F, 14.0F}},
      // Without averaging the area integrals add up.
      {"sum", 0, 0, {112.0F, 112.0F, 112.0F, 13.0F, 14.0F}},
      // Image 1 contributes its mean with weight 1 whatever its valid area.
      {"input mean", 1, 1, {56.0F, 56.0F, 56.0F, 13.0F, 14.0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(5, 1, 1.5F, 0.5F);
    job.ib[0].Ave.V = c.ave0;
    job.ib[1].Ave.V = c.ave1;
    for (int i = 0; i < 5; ++i) {
      job.at(1, i, 0) = 10.0F + static_cast<float>(i);
      job.at(2, i, 0) = 100.0F + static_cast<float>(i);
    }
    ASSERT_EQ(job.run(), 0);
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(job.at(0, i, 0), c.expected[i]) << i;
  }
}

TEST_F(VornPinvImage, PixelsCoveredByNeitherKeepTheDummyAndCyclesAdd) {
  Job job(5, 1, 1.5F, 0.5F);
  for (int i = 0; i < 5; ++i) {
    job.at(1, i, 0) = -1.0F;  // image 1 all dummies
    job.at(2, i, 0) = 100.0F + static_cast<float>(i);
  }
  ASSERT_EQ(job.run(), 0);
  const float first[5] = {102.0F, 101.0F, 100.0F, -1.0F, -1.0F};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(job.at(0, i, 0), first[i]) << i;
  // A second cycle adds into valid pixels and leaves dummies where nothing contributes.
  ASSERT_EQ(job.run(), 0);
  const float second[5] = {204.0F, 202.0F, 200.0F, -1.0F, -1.0F};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(job.at(0, i, 0), second[i]) << i;
}

TEST_F(VornPinvImage, Variances) {
  {
    SCOPED_TRACE("no input variances: 0 where computed, -1 elsewhere");
    Job job(5, 1, 1.5F, 0.5F);
    job.with_variances(false);
    for (int i = 0; i < 5; ++i) {
      job.at(1, i, 0) = i < 4 ? 10.0F : -1.0F;
      job.at(2, i, 0) = -1.0F;
    }
    ASSERT_EQ(job.run(), 0);
    const float expected[5] = {0.0F, 0.0F, 0.0F, 0.0F, -1.0F};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(job.var[0][i], expected[i]) << i;
  }
  {
    SCOPED_TRACE("unknown variance in image 2 drops its contribution");
    Job job(5, 1, 1.5F, 0.5F);
    job.with_variances(true);
    for (int i = 0; i < 5; ++i) {
      job.at(1, i, 0) = 10.0F;
      job.at(2, i, 0) = 20.0F;
      job.var[1][i] = 4.0F;
      job.var[2][i] = 9.0F;
    }
    job.var[2][2] = -1.0F;  // reflected onto output pixel 0
    ASSERT_EQ(job.run(), 0);
    // Pixel 0: image 2 unknown: E0 = 4 / 1^2. Pixels 1, 2: (4 + 9) / 2^2. Pixels 3, 4: image 1
    // alone (image 2's reflection misses them).
    const float expected[5] = {4.0F, 13.0F / 4.0F, 13.0F / 4.0F, 4.0F, 4.0F};
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(job.var[0][i], expected[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(job.at(0, i, 0), 15.0F) << i;
  }
}

// Image 1 of unknown variance where image 2's reflection brings none (a dummy, or outside
// image 2): no contribution has a known variance, so the output variance is unknown (-1), in
// both computations, with and without averaging, never 0 / 0.
TEST_F(VornPinvImage, NoKnownVarianceGivesUnknownVariance) {
  for (const bool fast : {false, true}) {
    for (const int ave0 : {1, 0}) {
      SCOPED_TRACE(::testing::Message() << "fast " << fast << " ave0 " << ave0);
      vornpinv::detail::set_fast_path(fast);
      Job job(5, 1, 1.5F, 0.5F);
      job.ib[0].Ave.V = ave0;
      job.with_variances(true);
      for (int i = 0; i < 5; ++i) {
        job.at(1, i, 0) = 10.0F;
        job.at(2, i, 0) = 20.0F;
        job.var[1][i] = 4.0F;
        job.var[2][i] = 9.0F;
      }
      job.var[1][1] = -1.0F;
      job.at(2, 1, 0) = -1.0F;  // a dummy reflected onto output pixel 1
      job.var[1][3] = -1.0F;    // output pixel 3 lies outside image 2's reflection
      ASSERT_EQ(job.run(), 0);
      EXPECT_EQ(job.var[0][1], -1.0F);
      EXPECT_EQ(job.var[0][3], -1.0F);
      EXPECT_FLOAT_EQ(job.at(0, 1, 0), 10.0F);
      EXPECT_FLOAT_EQ(job.at(0, 3, 0), 10.0F);
      // Pixel 0: both known; pixel 4: image 1 alone.
      EXPECT_FLOAT_EQ(job.var[0][0], ave0 != 0 ? 13.0F / 4.0F : 13.0F);
      EXPECT_FLOAT_EQ(job.var[0][4], 4.0F);
      // A further cycle with nothing of known variance keeps the variance unknown.
      ASSERT_EQ(job.run(), 0);
      EXPECT_EQ(job.var[0][1], -1.0F);
      EXPECT_FLOAT_EQ(job.at(0, 1, 0), 20.0F);
    }
  }
  vornpinv::detail::set_fast_path(true);
}

TEST_F(VornPinvImage, FailuresLeaveTheOutputAlone) {
  {
    SCOPED_TRACE("block count");
    Job job(3, 3, 1.0F, 1.0F);
    job.cb.ImgBlkLen = 2;
    std::string out;
    EXPECT_EQ(job.run(&out), Failed);
    EXPECT_EQ(out,
              "\n Calculating ihb[0, 1] = Function(ihb[ 1, 1] )\n"
              "2 images found, 2 input and 1 output image required\n");
    EXPECT_EQ(job.data[0], std::vector<float>(9, -1.0F));
  }
  {
    SCOPED_TRACE("missing beam center");
    Job job(3, 3, 1.0F, 1.0F);
    job.ihb[2].Center[1].I = 0;
    job.at(1, 1, 1) = 5.0F;
    std::vector<float> before = job.data[0];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(job.run(), Failed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "GetReferenceC : Missing parameters for the chosen reference system (Center)\n");
    EXPECT_EQ(job.data[0], before);
  }
}

TEST_F(VornPinvImage, ProtocolLine) {
  Job job(3, 3, 1.0F, 1.0F);
  job.ihb[0].ImNum = 12;
  job.ihb[1].ImNum = 3;
  job.ihb[2].ImNum = -4;
  std::string out;
  ASSERT_EQ(job.run(&out), 0);
  EXPECT_EQ(out, "\n Calculating ihb[0, 12] = Function(ihb[ 1, 3] ihb[ 2,-4] )\n");
}

// The row-wise computation on worker threads against the reference computation (one area sum
// per output pixel and input, one thread): the output data and variance arrays must agree bit
// for bit, over random centres (half-integers, integers, and centres a float rounding below a
// pixel centre), shapes, dummy densities, averaging settings, variances and output shifts, and
// also where the geometry or the settings leave the fast kernels (other pixel sizes,
// anti-aliasing, variance weighting).
class VornPinvPaths : public VornPinvImage {
 protected:
  void TearDown() override {
    SetNewOutputFill(1);
    vornpinv::detail::set_fast_path(true);
    qmrpack::detail::workers_reset_state();
  }
};

struct PathCase {
  int d1;
  int d2;
  float dummies;  // fraction of dummy pixels in the inputs
  int variance;   // 0 none, 1 output only, 2 inputs too (some unknown)
  int geometry;   // 0 equal pixels, 1 input 2 with twice the pixel size, 2 anti-aliased,
                  // 3 variance weighting, 4 output pixels 0.75 of the inputs', 5 an output
                  // larger than the inputs (they cover only part of it)
};

float pick_center(std::mt19937& rng, int d) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_real_distribution<float> any(-2.0F, static_cast<float>(d) + 2.0F);
  std::uniform_int_distribution<int> pixel(0, std::max(d - 1, 0));
  switch (kind(rng)) {
    case 0:
      return static_cast<float>(pixel(rng)) + 0.5F;
    case 1:
      return static_cast<float>(pixel(rng));
    case 2:
      return std::nextafter(static_cast<float>(pixel(rng)) + 0.5F, -1e9F);
    default:
      return any(rng);
  }
}

TEST_F(VornPinvPaths, RowWiseThreadedEqualsReferenceBitForBit) {
  const PathCase cases[] = {
      {37, 29, 0.0F, 0, 0},   {37, 29, 0.05F, 0, 0},  {37, 29, 0.5F, 0, 0},
      {37, 29, 1.0F, 0, 0},   {1, 41, 0.05F, 0, 0},   {53, 1, 0.05F, 0, 0},
      {64, 47, 0.05F, 1, 0},  {33, 65, 0.3F, 2, 0},   {1, 9, 0.0F, 2, 0},
      {40, 31, 0.05F, 0, 1},  {40, 31, 0.05F, 2, 1},  {35, 28, 0.1F, 0, 2},
      {35, 28, 0.1F, 2, 2},   {36, 30, 0.1F, 2, 3},   {45, 38, 0.1F, 0, 4},
      {45, 38, 0.1F, 2, 4},   {130, 97, 0.02F, 0, 0}, {130, 97, 0.02F, 2, 0},
      {1100, 7, 0.05F, 0, 0}, {1100, 7, 0.05F, 2, 0}, {45, 38, 0.1F, 0, 5},
      {45, 38, 0.1F, 2, 5},
  };
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<float> value(-50.0F, 1000.0F);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  for (const PathCase& pc : cases) {
    for (int rep = 0; rep < 6; ++rep) {
      SCOPED_TRACE("case " + std::to_string(pc.d1) + "x" + std::to_string(pc.d2) + " dummies " +
                   std::to_string(pc.dummies) + " variance " + std::to_string(pc.variance) +
                   " geometry " + std::to_string(pc.geometry) + " rep " + std::to_string(rep));
      Job job(pc.d1, pc.d2, pick_center(rng, pc.d1), pick_center(rng, pc.d2));
      job.ihb[2].Center[1].V = pick_center(rng, pc.d1);
      job.ihb[2].Center[2].V = pick_center(rng, pc.d2);
      job.ib[0].Ave.V = rep % 2 == 0 ? 1 : 0;
      job.ib[1].Ave.V = rep % 3 == 1 ? 1 : 0;
      job.ib[2].Ave.V = rep % 3 == 2 ? 1 : 0;
      if (rep >= 4) {
        // Whole shifts keep the samples of input 1 on its pixels, reaching past its borders.
        const float shift_1 = unit(rng) * 6.0F - 3.0F;
        job.ihb[0].Shift[1] = {rep == 4 ? std::floor(shift_1) : shift_1, -1};
        job.ihb[0].Shift[2] = {rep == 4 ? std::floor(unit(rng) * 4.0F) : unit(rng) * 4.0F, -1};
      }
      if (pc.variance > 0) job.with_variances(pc.variance == 2);
      for (int k = 1; k <= 2; ++k) {
        for (std::size_t i = 0; i < job.data[k].size(); ++i) {
          job.data[k][i] = unit(rng) < pc.dummies ? -1.0F : value(rng);
          if (pc.variance == 2) job.var[k][i] = unit(rng) < 0.03F ? -1.0F : unit(rng) * 40.0F;
        }
      }
      // A second cycle adds into an output that already holds values in places.
      if (rep == 3) {
        for (std::size_t i = 0; i < job.data[0].size(); i += 3) job.data[0][i] = 2.5F;
      }
      switch (pc.geometry) {
        case 1:
          for (int c = 1; c <= 2; ++c) job.ihb[2].PixSiz[c].V = 2.0F;
          break;
        case 2:
          Ipolmode(IPOL_ANTIALIASED);
          break;
        case 3:
          Ipolweight(IPOL_WEIGHTED);
          break;
        case 4:
          for (int c = 1; c <= 2; ++c) job.ihb[0].PixSiz[c] = {0.75F, -1};
          job.cb.RSys.V = IO_Normal;
          break;
        case 5: {
          job.ihb[0].Dim[1] = pc.d1 + pc.d1 / 2 + 3;
          job.ihb[0].Dim[2] = pc.d2 + 5;
          const auto n = static_cast<std::size_t>(job.ihb[0].Dim[1] * job.ihb[0].Dim[2]);
          job.data[0].assign(n, -1.0F);
          job.ihb[0].Data = job.data[0].data();
          if (!job.var[0].empty()) {
            job.var[0].assign(n, -1.0F);
            job.ihb[0].VarDat = job.var[0].data();
          }
          break;
        }
        default:
          break;
      }
      const std::vector<float> data0 = job.data[0];
      const std::vector<float> var0 = job.var[0];
      const ImgHeadBlk head0 = job.ihb[0];

      vornpinv::detail::set_fast_path(false);
      workers_set_count(1);
      ASSERT_EQ(job.run(), 0);
      const std::vector<float> want = job.data[0];
      const std::vector<float> want_var = job.var[0];

      vornpinv::detail::set_fast_path(true);
      for (int threads : {1, 2, 3, 7}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        workers_set_count(threads);
        job.data[0] = data0;
        job.var[0] = var0;
        job.ihb[0] = head0;
        job.ihb[0].Data = job.data[0].data();
        job.ihb[0].VarDat = job.var[0].empty() ? nullptr : job.var[0].data();
        ASSERT_EQ(job.run(), 0);
        ASSERT_EQ(0, std::memcmp(want.data(), job.data[0].data(), want.size() * sizeof(float)));
        if (!want_var.empty()) {
          ASSERT_EQ(
              0, std::memcmp(want_var.data(), job.var[0].data(), want_var.size() * sizeof(float)));
        }
      }
      // An output left unfilled by the image loop: the first call writes every pixel as if the
      // arrays had held the dummies (a NaN or a stale value left anywhere shows).
      if (rep != 3) {
        SCOPED_TRACE("unfilled output");
        SetNewOutputFill(0);
        workers_set_count(2);
        job.ihb[0] = head0;
        std::fill(job.data[0].begin(), job.data[0].end(), std::nanf(""));
        std::fill(job.var[0].begin(), job.var[0].end(), 7.0F);
        job.ihb[0].Data = job.data[0].data();
        job.ihb[0].VarDat = job.var[0].empty() ? nullptr : job.var[0].data();
        ASSERT_EQ(job.run(), 0);
        SetNewOutputFill(1);
        ASSERT_EQ(0, std::memcmp(want.data(), job.data[0].data(), want.size() * sizeof(float)));
        if (!want_var.empty()) {
          ASSERT_EQ(
              0, std::memcmp(want_var.data(), job.var[0].data(), want_var.size() * sizeof(float)));
        }
      }
      qmrpack::detail::ipol_reset_state();
    }
  }
}

}  // namespace
