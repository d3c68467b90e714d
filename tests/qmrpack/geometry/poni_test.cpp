/*
 * Checks the conversion between PONI geometries and header geometries, and the reading and writing
 * of PONI files. In one direction a Python script lets pyFAI write files and expected numbers,
 * which the tests read, convert and compare pixel by pixel; in the other the tests write files and
 * the script's exit status says whether pyFAI reads the same values. Round trips then need no
 * Python: they go header to PONI and back, or through a file, and compare either the numbers or
 * the rotation matrices. The remaining tests pin exact file text and exact error messages, and
 * that a failed call leaves its output untouched.
 */
#include "qmrpack/geometry/poni.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qmrpack/geometry/r2t.h"
#include "qmrpack/geometry/rot3d.h"
#include "tests/support/test_support.h"

namespace {

using vorn_test::read_file;
using vorn_test::TempDir;
using vorn_test::write_file;

const std::string kScript = std::string(VORN_SOURCE_DIR) + "/tests/support/ponifixture.py";

// The Python that imports pyFAI (empty: none).
const std::string& python() { return vorn_test::python_with("pyFAI"); }

// Returns the raw status of std::system, which callers only compare with 0, meaning the shell ran
// and the script succeeded. The shell splits the command at spaces, so each argument must be free
// of spaces and shell characters. Callers check that python() is not empty first, as otherwise the
// script path itself would be the command.
int run_fixture(const std::string& args) {
  const std::string command = python() + " " + kScript + " " + args;
  return std::system(command.c_str());
}

// Seventeen significant digits identify every double, so the script receives exactly the value
// held here. The longest finite result, such as -1.2345678901234567e-308, has 24 characters and
// fits the buffer.
std::string g17(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// ---- pyFAI writes, we read and compute ---------------------------------------------------

struct Expected {
  // Beam center in pixels; x is compared with the result for axis 1 and y with that for axis 2.
  double center_x = 0, center_y = 0;
  struct Pixel {
    // Zero-based array indices, row first, whereas the header functions take the column coordinate
    // first.
    int row, col;
    // The angles come twice: tth and chi are held to 1e-12, the two array values only to 1e-6.
    double x, y, z, tth, chi, tth_array, chi_array;
  };
  std::vector<Pixel> pixels;
};

// Reads records that each start with a word: "fit2d" is followed by the two beam center numbers,
// any other word by the nine numbers of one pixel. A file that cannot be opened yields no pixels,
// which the caller notices by counting them.
Expected read_expected(const std::string& path) {
  Expected e;
  std::ifstream in(path);
  std::string kind;
  while (in >> kind) {
    if (kind == "fit2d") {
      in >> e.center_x >> e.center_y;
    } else {
      // Zeroed first, so that fields after a failed extraction hold 0 and not indeterminate
      // values. The failed stream then ends the loop.
      Expected::Pixel p{};
      in >> p.row >> p.col >> p.x >> p.y >> p.z >> p.tth >> p.chi >> p.tth_array >> p.chi_array;
      e.pixels.push_back(p);
    }
  }
  return e;
}

// Has to agree with the number of geometries the script writes, since the tests open g0 to g6 by
// index.
constexpr int kGeometries = 7;  // the table of ponifixture.py

// The script runs once for the whole suite and its output directory is shared by all parameters
// through static members. The outcome is kept in ok_ and turned into a failure by SetUp, so each
// parameter reports it before touching any file.
class PyFaiWritten : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // Without a suitable Python nothing is run and ok_ stays false.
    if (!python().empty()) ok_ = run_fixture("write " + dir_->path().string()) == 0;
  }
  // Releases the directory as soon as the last parameter is done, not during static destruction.
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    // Tested before ok_, which is false in this case too, so that the message names the actual
    // cause.
    ASSERT_FALSE(python().empty()) << "no python3 imports pyFAI: install python3-pyfai (make deps)";
    ASSERT_TRUE(ok_) << "ponifixture.py write failed";
  }
  static std::unique_ptr<TempDir> dir_;
  static bool ok_;
};
std::unique_ptr<TempDir> PyFaiWritten::dir_;
bool PyFaiWritten::ok_ = false;

TEST_P(PyFaiWritten, HeaderValuesGiveTheBeamCenterPositionsAndAnglesOfPyFai) {
  const std::string base = dir_->file("g" + std::to_string(GetParam()));
  PoniGeometry p;
  std::string error;
  ASSERT_EQ(poni_read((base + ".poni").c_str(), &p, &error), 0) << error;
  HeaderGeometry h;
  ASSERT_EQ(poni_to_header(p, &h, &error), 0) << error;
  const Expected e = read_expected(base + ".expect");
  // Besides the count, this stops the test when the file of expected values was absent or cut
  // short; the loop below would otherwise pass without checking anything.
  ASSERT_EQ(e.pixels.size(), 6u);
  // The numbering of the axes is crossed: PONI axis 1 runs over the rows and axis 2 over the
  // columns, while header axis 1 runs over the columns. Sizes and pixel sizes must be carried over
  // bit for bit, hence the exact comparisons.
  EXPECT_EQ(h.Dim_1, p.MaxShape2);
  EXPECT_EQ(h.Dim_2, p.MaxShape1);
  EXPECT_EQ(h.PSize_1, p.Pixel2);
  EXPECT_EQ(h.PSize_2, p.Pixel1);

  // The beam center as the system derives it from the PONI description.
  const double ROT[3] = {h.DetectorRotation_1, h.DetectorRotation_2, h.DetectorRotation_3};
  double R[3][3];
  ASSERT_EQ(rot3d_matrix(ROT, R), 0);
  double bcen1 = 0, bcen2 = 0;
  ASSERT_EQ(r2t_bcen1(&bcen1, h.PSize_1, h.Center_1, h.SampleDistance, R), 0);
  ASSERT_EQ(r2t_bcen2(&bcen2, h.PSize_2, h.Center_2, h.SampleDistance, R), 0);
  // The tolerance is in pixels: with pixels of 1e-4 it amounts to 1e-10 in the unit of the
  // distance.
  EXPECT_NEAR(bcen1, e.center_x, 1e-6);
  EXPECT_NEAR(bcen2, e.center_y, 1e-6);

  double M[3][3];
  // Depends only on the header, so one matrix serves all pixels of this geometry.
  ASSERT_EQ(header_detector_matrix(h, M, &error), 0) << error;
  for (const Expected::Pixel& px : e.pixels) {
    SCOPED_TRACE(testing::Message() << "row " << px.row << " column " << px.col);
    // Column j, row i of the array: centre at array coordinates (j + 0.5, i + 0.5).
    const double a1 = px.col + 0.5, a2 = px.row + 0.5;
    double x[3];
    header_pixel_position(h, M, a1, a2, x);
    EXPECT_NEAR(x[0], px.x, 1e-13);
    EXPECT_NEAR(x[1], px.y, 1e-13);
    EXPECT_NEAR(x[2], px.z, 1e-13);
    double tth = 0, chi = 0;
    header_pixel_angles(h, M, a1, a2, &tth, &chi);
    EXPECT_NEAR(tth, px.tth, 1e-12);
    // Compared without wrapping, so both sides must also agree on the branch of the angle, not
    // just on the direction.
    EXPECT_NEAR(chi, px.chi, 1e-12);
    // twoThetaArray and chiArray evaluate the same functions on float32 pixel indices, which
    // pyFAI then carries through its position arithmetic in float32: the positions are good
    // to about 6e-8 of their size, chi near the PONI correspondingly less.
    EXPECT_NEAR(tth, px.tth_array, 1e-6);
    EXPECT_NEAR(chi, px.chi_array, 1e-6);
  }
}

// Range excludes its end, giving the parameters 0 to 6.
INSTANTIATE_TEST_SUITE_P(Geometries, PyFaiWritten, ::testing::Range(0, kGeometries));

// ---- we write, pyFAI reads ---------------------------------------------------------------

HeaderGeometry header(double c1, double c2, double dis, double p1, double p2, double r1, double r2,
                      double r3, double wvl, std::int32_t d1, std::int32_t d2, double o1 = 0,
                      double o2 = 0) {
  // Arguments go center, distance, pixel sizes, rotations, wavelength, dimensions, offsets. The
  // offsets default to 0, so only headers that test them need to name them.
  HeaderGeometry h;
  h.Center_1 = c1;
  h.Center_2 = c2;
  h.SampleDistance = dis;
  h.PSize_1 = p1;
  h.PSize_2 = p2;
  h.DetectorRotation_1 = r1;
  h.DetectorRotation_2 = r2;
  h.DetectorRotation_3 = r3;
  h.WaveLength = wvl;
  h.Dim_1 = d1;
  h.Dim_2 = d2;
  h.Offset_1 = o1;
  h.Offset_2 = o2;
  return h;
}

// Shared by the pyFAI check and the header round trip; the first entry is also the valid base that
// the rejection test spoils, so it must stay valid. The entries cover no rotation, one rotation at
// a time, all three together with array offsets, and large angles. The second has a center outside
// the array and zero for wavelength and dimensions, which the writer treats as not given.
const HeaderGeometry kHeaders[] = {
    header(512.5, 400.25, 0.3, 172e-6, 172e-6, 0, 0, 0, 1e-10, 1024, 800),
    header(-30.7, 1200.1, 1.2, 75e-6, 100e-6, 0.04, 0, 0, 0, 0, 0),
    header(100, 50, 0.15, 55e-6, 172e-6, 0, -0.08, 0, 0.9e-10, 300, 200),
    header(100, 50, 0.15, 55e-6, 172e-6, 0, 0, 0.087, 0.9e-10, 300, 200),
    header(731.3, 612.9, 0.45, 100e-6, 75e-6, -0.05, 0.03, -0.07, 1.1e-10, 1475, 1679, 10, -4),
    header(20, 30, 0.1, 1e-4, 2e-4, 0.7, -1.1, 2.9, 1e-10, 64, 32),
};

// Tests the file format, not the conversion: the script gets the file and, on its command line,
// the values that were meant to be written.
TEST(PoniWrite, PyFaiReadsTheSameGeometry) {
  ASSERT_FALSE(python().empty()) << "no python3 imports pyFAI: install python3-pyfai (make deps)";
  TempDir dir;
  int k = 0;
  for (const HeaderGeometry& h : kHeaders) {
    SCOPED_TRACE(testing::Message() << "header " << k);
    PoniGeometry p;
    std::string error;
    ASSERT_EQ(header_to_poni(h, &p, &error), 0) << error;
    // The counter advances here, after the trace message has used it, so the file name and the
    // trace carry the same number.
    const std::string file = dir.file("w" + std::to_string(k++) + ".poni");
    ASSERT_EQ(poni_write(file.c_str(), p, &error), 0) << error;
    // The arguments are positional, so their order must match what the script's "check" mode
    // expects.
    const std::string args = "check " + file + " " + g17(p.Distance) + " " + g17(p.Poni1) + " " +
                             g17(p.Poni2) + " " + g17(p.Rot1) + " " + g17(p.Rot2) + " " +
                             g17(p.Rot3) + " " + g17(p.Pixel1) + " " + g17(p.Pixel2) + " " +
                             g17(p.Wavelength) + " " + std::to_string(p.MaxShape1) + " " +
                             std::to_string(p.MaxShape2);
    // Not fatal, so that the remaining headers are still checked after a mismatch.
    EXPECT_EQ(run_fixture(args), 0) << args;
  }
}

// ---- round trips ---------------------------------------------------------------------------

void expect_close(double got, double want, double rel, const char* what) {
  // The tolerance is relative above 1 and absolute below it. For a wanted 512.5 and rel 4e-16 it
  // is about 2.05e-13, a little over one rounding step of a double that size; for a wanted 0 it is
  // 4e-16 itself.
  EXPECT_NEAR(got, want, rel * std::fmax(1.0, std::fabs(want))) << what;
}

// Compares rotations by their matrices, because different angle triples can describe the same
// rotation. A failed ASSERT leaves only this helper, not the calling test.
void expect_same_matrix(const HeaderGeometry& a, const HeaderGeometry& b) {
  double A[3][3], B[3][3];
  ASSERT_EQ(header_detector_matrix(a, A, nullptr), 0);
  ASSERT_EQ(header_detector_matrix(b, B, nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(A[i][j], B[i][j], 1e-15) << i << j;
  }
}

TEST(PoniRoundTrip, HeaderToPoniToHeaderIsExactToRounding) {
  for (const HeaderGeometry& h : kHeaders) {
    PoniGeometry p;
    HeaderGeometry back;
    ASSERT_EQ(header_to_poni(h, &p, nullptr), 0);
    ASSERT_EQ(poni_to_header(p, &back, nullptr), 0);
    // A PONI file knows no array offset: the centre comes back relative to the array.
    expect_close(back.Center_1, h.Center_1 - h.Offset_1, 4e-16, "Center_1");
    // With the offsets 10 and -4 of the fifth header, the centers 731.3 and 612.9 must come back
    // as 721.3 and 616.9.
    expect_close(back.Center_2, h.Center_2 - h.Offset_2, 4e-16, "Center_2");
    // The distance, pixel sizes, wavelength and dimensions must survive without any rounding,
    // unlike the centers and angles.
    EXPECT_EQ(back.SampleDistance, h.SampleDistance);
    EXPECT_EQ(back.PSize_1, h.PSize_1);
    EXPECT_EQ(back.PSize_2, h.PSize_2);
    EXPECT_EQ(back.WaveLength, h.WaveLength);
    EXPECT_EQ(back.Dim_1, h.Dim_1);
    EXPECT_EQ(back.Dim_2, h.Dim_2);
    // Comparing angles directly works because each middle angle in kHeaders lies within (-pi/2,
    // pi/2) and the others within (-pi, pi), where the triple is unique.
    expect_close(back.DetectorRotation_1, h.DetectorRotation_1, 2e-15, "rot1");
    expect_close(back.DetectorRotation_2, h.DetectorRotation_2, 2e-15, "rot2");
    expect_close(back.DetectorRotation_3, h.DetectorRotation_3, 2e-15, "rot3");
  }
}

// An angle difference brought into [-pi, pi].
double turn(double a) { return std::remainder(a, 2 * 3.141592653589793); }

// Angles over the whole range, through a file as well. Where one convention meets its gimbal
// lock the angles are not unique and only the rotation itself must survive.
TEST(PoniRoundTrip, EveryRotationSurvivesBothWays) {
  TempDir dir;
  const std::string file = dir.file("r.poni");
  // Ten values for each of three angles give 1000 combinations. The two values of pi/2 put Rot2
  // exactly on its gimbal lock, and 3.14... lies at the end of the angle range.
  const double angles[] = {-3.0, -1.5707963267948966, -0.9, -0.05, 0, 0.02, 0.6, 1.5707963267948966,
                           2.5,  3.141592653589793};
  int n = 0;
  for (double a : angles) {
    for (double b : angles) {
      for (double c : angles) {
        SCOPED_TRACE(testing::Message() << a << " " << b << " " << c);
        PoniGeometry p;
        p.Detector = "Detector";
        p.Pixel1 = 75e-6;
        p.Pixel2 = 172e-6;
        p.Distance = 0.3;
        p.Poni1 = 0.011;
        p.Poni2 = -0.004;
        p.Rot1 = a;
        p.Rot2 = b;
        p.Rot3 = c;
        HeaderGeometry h, h2;
        PoniGeometry p2, p3;
        ASSERT_EQ(poni_to_header(p, &h, nullptr), 0);
        ASSERT_EQ(header_to_poni(h, &p2, nullptr), 0);
        // The same file is overwritten for every combination, and read back before the next one.
        ASSERT_EQ(poni_write(file.c_str(), p2, nullptr), 0);
        ASSERT_EQ(poni_read(file.c_str(), &p3, nullptr), 0);
        // Exact equality: the text form of the angles must lose nothing.
        EXPECT_EQ(p3.Rot1, p2.Rot1);
        EXPECT_EQ(p3.Rot2, p2.Rot2);
        EXPECT_EQ(p3.Rot3, p2.Rot3);
        ASSERT_EQ(poni_to_header(p3, &h2, nullptr), 0);
        // Holds for all combinations, gimbal locks included, since h and h2 need only describe the
        // same rotation.
        expect_same_matrix(h, h2);
        // Away from both gimbal locks and inside (-pi/2, pi/2) for the middle angle, the
        // angles themselves come back.
        if (std::fabs(b) < 1.5 && std::fabs(h.DetectorRotation_2) < 1.5) {
          // The outer angles may come back a full turn away: pi returned as -pi differs by -2 pi,
          // which turn() reduces to 0. Rot2 needs no such step because it is limited to less than
          // 1.5 here.
          EXPECT_NEAR(turn(p2.Rot1 - a), 0, 1e-14);
          EXPECT_NEAR(p2.Rot2, b, 1e-14);
          EXPECT_NEAR(turn(p2.Rot3 - c), 0, 1e-14);
          ++n;
        }
      }
    }
  }
  // Guards against a condition that skips nearly everything. Five of the ten values of b pass the
  // first half of it, so n can reach at most 500.
  EXPECT_GT(n, 300);
}

// To first order the system's rotations are (-Rot2, -Rot1, -Rot3); the second order shows
// that the orders of the turns differ.
TEST(PoniConversion, SmallRotationsSwapAxesAndSigns) {
  PoniGeometry p;
  p.Pixel1 = p.Pixel2 = 1e-4;
  p.Distance = 1;
  p.Rot1 = 1e-3;
  p.Rot2 = 2e-3;
  p.Rot3 = 3e-3;
  HeaderGeometry h;
  ASSERT_EQ(poni_to_header(p, &h, nullptr), 0);
  // Expected are about -0.002, -0.001 and -0.003. The tolerance 1e-5 leaves room for second-order
  // terms, the products of two angles, of which the largest is 2e-3 * 3e-3 = 6e-6.
  EXPECT_NEAR(h.DetectorRotation_1, -p.Rot2, 1e-5);
  EXPECT_NEAR(h.DetectorRotation_2, -p.Rot1, 1e-5);
  EXPECT_NEAR(h.DetectorRotation_3, -p.Rot3, 1e-5);
  // A mere change of sign would make this sum 0. The second-order remainder must show instead;
  // Rot1 * Rot2 = 2e-6 gives the scale, well above the limit of 1e-7.
  EXPECT_GT(std::fabs(h.DetectorRotation_3 + p.Rot3), 1e-7);
}

TEST(PoniConversion, RejectsValuesThatDescribeNoDetector) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why the cases use NAN
    // and HUGE_VAL and not the local nan and inf.
    void (*spoil)(HeaderGeometry*);
  };
  const Case cases[] = {
      {"zero pixel", [](HeaderGeometry* h) { h->PSize_1 = 0; }},
      {"negative pixel", [](HeaderGeometry* h) { h->PSize_2 = -1e-4; }},
      {"zero distance", [](HeaderGeometry* h) { h->SampleDistance = 0; }},
      {"nan rotation", [](HeaderGeometry* h) { h->DetectorRotation_2 = NAN; }},
      {"infinite center", [](HeaderGeometry* h) { h->Center_1 = HUGE_VAL; }},
      {"negative wavelength", [](HeaderGeometry* h) { h->WaveLength = -1e-10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so exactly one field is wrong at a time.
    HeaderGeometry h = kHeaders[0];
    c.spoil(&h);
    PoniGeometry p;
    // A marker value that must still be there after the failed call.
    p.Distance = 42;
    std::string error;
    EXPECT_EQ(header_to_poni(h, &p, &error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(p.Distance, 42);  // untouched
  }
  PoniGeometry p;
  p.Pixel1 = p.Pixel2 = 1e-4;
  p.Distance = 1;
  // The opposite direction, with a single non-finite angle in an otherwise acceptable geometry.
  for (double bad : {inf, nan}) {
    PoniGeometry q = p;
    q.Rot3 = bad;
    HeaderGeometry h;
    std::string error;
    EXPECT_EQ(poni_to_header(q, &h, &error), -1);
    EXPECT_EQ(error, "the PONI and the rotations must be finite");
  }
}

// ---- reading -------------------------------------------------------------------------------

TEST(PoniRead, ReadsVersionOneAndTheVariantsPyFaiAccepts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    int version;
    std::int32_t rows, cols;
  };
  const std::string body =
      "Distance: 0.25\nPoni1: 0.0061\nPoni2: 0.0157\nRot1: 0.03\nRot2: -0.045\nRot3: 0.087\n";
  // All texts describe the same geometry, so one set of expectations serves them; only version and
  // shape differ. They show that a file without poni_version counts as version 1, that a missing
  // Detector key gives "Detector", that keys ignore case and blanks before the colon, and that the
  // last line may lack a newline. In the last case Poni1 is first 7 and then 0.0061, and the later
  // value must win.
  const Case cases[] = {
      {"version 1",
       "# comment: with a colon\nPixelSize1: 1e-4\nPixelSize2: 1.72e-4\n" + body +
           "Wavelength: 1e-10\n",
       1, 0, 0},
      {"version 1 without poni_version, spline None",
       "Detector: Detector\nPixelSize1: 0.0001\nPixelSize2: 0.000172\nSplineFile: None\n" + body +
           "Wavelength: 1e-10\n",
       1, 0, 0},
      {"version 2, CRLF and other case",
       "POni_Version: 2\r\nDetector: Detector\r\nDetector_config: {\"pixel1\": 0.0001, "
       "\"pixel2\": 0.000172, \"max_shape\": [96, 140]}\r\nDISTANCE: 0.25\r\nponi1:0.0061\r\n"
       "Poni2 : 0.0157\r\nRot1: 0.03\r\nRot2: -0.045\r\nRot3: 0.087\r\nWavelength: 1e-10\r\n",
       2, 96, 140},
      {"version 2.1, orientation 3, Dist, later key wins",
       "poni_version: 2.1\nDetector: Detector\nDetector_config: {\"pixel1\": 1e-4, \"pixel2\": "
       "1.72e-4, \"max_shape\": null, \"orientation\": 3, \"splineFile\": null}\nDist: 0.25\n"
       "Poni1: 7\nPoni1: 0.0061\nPoni2: 0.0157\nRot1: 0.03\nRot2: -0.045\nRot3: 0.087\n"
       "Wavelength: 1e-10",
       2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("v.poni");
    write_file(file, c.text);
    PoniGeometry g;
    std::string error;
    ASSERT_EQ(poni_read(file.c_str(), &g, &error), 0) << error;
    // A version of 2.1 is reported as 2.
    EXPECT_EQ(g.Version, c.version);
    EXPECT_EQ(g.Detector, "Detector");
    // Exact comparison works across the spellings 1e-4 and 0.0001 because both must be parsed to
    // the same nearest double.
    EXPECT_EQ(g.Pixel1, 1e-4);
    EXPECT_EQ(g.Pixel2, 1.72e-4);
    EXPECT_EQ(g.MaxShape1, c.rows);
    EXPECT_EQ(g.MaxShape2, c.cols);
    EXPECT_EQ(g.Distance, 0.25);
    EXPECT_EQ(g.Poni1, 0.0061);
    EXPECT_EQ(g.Poni2, 0.0157);
    EXPECT_EQ(g.Rot1, 0.03);
    EXPECT_EQ(g.Rot2, -0.045);
    EXPECT_EQ(g.Rot3, 0.087);
    EXPECT_EQ(g.Wavelength, 1e-10);
  }
}

TEST(PoniRead, HostileInputGivesOneLineErrors) {
  TempDir dir;
  const std::string v2 = "poni_version: 2\nDetector: Detector\n";
  const std::string cfg = "Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4}\n";
  const std::string geo = "Distance: 0.2\nPoni1: 0.01\nPoni2: 0.02\nRot1: 0\nRot2: 0\nRot3: 0\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // after "PONI file <name>: "
  };
  const Case cases[] = {
      {"empty", "", "no PixelSize1"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "line 3: holds a NUL byte"},
      {"unknown version", "poni_version: 3\n" + geo, "line 1: unknown poni_version \"3\""},
      {"version text", "poni_version: two\n" + geo, "line 1: unknown poni_version \"two\""},
      {"no config", v2 + geo, "no Detector_config"},
      {"no detector", "poni_version: 2\n" + cfg + geo, "no Detector"},
      {"named detector", v2 + "Detector_config: {}\n" + geo,
       "line 3: Detector_config of detector Detector has no pixel1 (detectors known only by "
       "name are not supported)"},
      {"json unterminated", v2 + "Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4\n" + geo,
       "line 3: Detector_config expects ',' or '}'"},
      {"json trailing", v2 + "Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4} x\n" + geo,
       "line 3: Detector_config has text after its closing '}'"},
      {"json nested", v2 + "Detector_config: {\"pixel1\": {\"a\": 1}, \"pixel2\": 1e-4}\n" + geo,
       "line 3: Detector_config holds a value that is not a number, text, true, false, null or "
       "a flat array"},
      {"json nan", v2 + "Detector_config: {\"pixel1\": NaN, \"pixel2\": 1e-4}\n" + geo,
       "line 3: Detector_config holds a value that is not a number, text, true, false, null or "
       "a flat array"},
      {"json not object", v2 + "Detector_config: [1e-4, 1e-4]\n" + geo,
       "line 3: Detector_config does not start with '{'"},
      {"pixel text", v2 + "Detector_config: {\"pixel1\": \"1e-4\", \"pixel2\": 1e-4}\n" + geo,
       "line 3: Detector_config: pixel1 is not a number"},
      {"bad shape",
       v2 + "Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4, \"max_shape\": [10.5, 3]}\n" +
           geo,
       "line 3: Detector_config: max_shape is not null or two positive integers"},
      {"huge shape",
       v2 + "Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4, \"max_shape\": [1e10, 3]}\n" +
           geo,
       "line 3: Detector_config: max_shape is not null or two positive integers"},
      {"spline",
       v2 +
           "Detector_config: {\"pixel1\": 1e-4, \"pixel2\": 1e-4, \"splineFile\": "
           "\"/a/b.spline\"}\n" +
           geo,
       "line 3: a detector with a spline file (distortion) is not supported"},
      {"orientation",
       "poni_version: 2.1\nDetector: Detector\nDetector_config: {\"pixel1\": 1e-4, \"pixel2\": "
       "1e-4, \"orientation\": 2}\n" +
           geo,
       "line 3: only detector orientation 3 is supported"},
      {"v1 spline", "PixelSize1: 1e-4\nPixelSize2: 1e-4\nSplineFile: /x.spline\n" + geo,
       "line 3: a detector with a spline file (distortion) is not supported"},
      {"missing rot", v2 + cfg + "Distance: 0.2\nPoni1: 0.01\nPoni2: 0.02\nRot1: 0\nRot2: 0\n",
       "no Rot3"},
      {"nan value", v2 + cfg + "Distance: nan\n" + geo.substr(geo.find('\n') + 1),
       "line 4: Distance is not a finite number: \"nan\""},
      {"inf value", v2 + cfg + geo + "Rot2: inf\n",
       "line 10: Rot2 is not a finite number: \"inf\""},
      {"overflow", v2 + cfg + geo + "Poni1: 1e999\n",
       "line 10: Poni1 is not a finite number: \"1e999\""},
      {"trailing text", v2 + cfg + geo + "Rot1: 0.1 rad\n",
       "line 10: Rot1 is not a finite number: \"0.1 rad\""},
      {"empty value", v2 + cfg + geo + "Poni2:\n", "line 10: Poni2 is not a finite number: \"\""},
      {"zero distance", v2 + cfg + geo + "Distance: 0\n", "Distance is not positive"},
      {"negative pixel", "PixelSize1: -1e-4\nPixelSize2: 1e-4\n" + geo,
       "pixel sizes are not positive"},
      {"zero wavelength", v2 + cfg + geo + "Wavelength: 0\n", "Wavelength is not positive"},
      {"long line", v2 + cfg + geo + "# " + std::string(PoniMaxLineLen, 'x') + "\n",
       "line 10: longer than 8192 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("bad.poni");
    write_file(file, c.text);
    PoniGeometry g;
    g.Distance = 42;
    std::string error;
    EXPECT_EQ(poni_read(file.c_str(), &g, &error), -1);
    // The whole message is compared, so file name, line number and wording are all part of what is
    // tested.
    EXPECT_EQ(error, "PONI file " + file + ": " + c.message);
    EXPECT_EQ(g.Distance, 42);  // untouched
  }
}

TEST(PoniRead, BoundsTheFileAndReportsMissingFiles) {
  TempDir dir;
  const std::string big = dir.file("big.poni");
  // One byte over the limit. Newlines alone keep every line short, so the line length limit cannot
  // be what fails.
  write_file(big, std::string(PoniMaxFileSize + 1, '\n'));
  PoniGeometry g;
  std::string error;
  EXPECT_EQ(poni_read(big.c_str(), &g, &error), -1);
  EXPECT_EQ(error, "PONI file " + big + ": larger than 1048576 bytes");

  const std::string none = dir.file("none.poni");
  // The error string still holds the previous message, so the exact comparison also shows that a
  // new error replaces the old text.
  EXPECT_EQ(poni_read(none.c_str(), &g, &error), -1);
  EXPECT_EQ(error, "PONI file " + none + ": No such file or directory");
  // Only failure and a one-line message are required here, not a particular wording.
  EXPECT_EQ(poni_read(dir.path().c_str(), &g, &error), -1);  // a directory
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

// ---- writing -------------------------------------------------------------------------------

TEST(PoniWrite, WritesVersionTwoWithShortestRoundTripNumbers) {
  TempDir dir;
  PoniGeometry g;
  g.Detector = "Detector";
  g.Pixel1 = 1e-4;
  g.Pixel2 = 0.000172;
  g.MaxShape1 = 96;
  g.MaxShape2 = 140;
  g.Distance = 0.25;
  g.Poni1 = 0.1 + 0.2;  // 0.30000000000000004: needs all 17 digits
  g.Poni2 = -0.0157;
  g.Rot1 = 0;
  g.Rot2 = -0.045;
  g.Rot3 = 1.0 / 3.0;
  g.Wavelength = 1e-10;
  const std::string file = dir.file("w.poni");
  std::string error;
  ASSERT_EQ(poni_write(file.c_str(), g, &error), 0) << error;
  // Pins the order of the keys and the number format: each value has the fewest digits that read
  // back to the same double, and a whole number keeps a decimal part, as in 0.0.
  EXPECT_EQ(read_file(file),
            "# Nota: C-Order, 1 refers to the Y axis, 2 to the X axis\n"
            "poni_version: 2\n"
            "Detector: Detector\n"
            "Detector_config: {\"pixel1\": 0.0001, \"pixel2\": 0.000172, \"max_shape\": [96, "
            "140]}\n"
            "Distance: 0.25\n"
            "Poni1: 0.30000000000000004\n"
            "Poni2: -0.0157\n"
            "Rot1: 0.0\n"
            "Rot2: -0.045\n"
            "Rot3: 0.3333333333333333\n"
            "Wavelength: 1e-10\n");

  // Without a shape and a wavelength.
  g.MaxShape2 = 0;
  // MaxShape1 is still 96 here: one zero dimension is enough to make the whole shape null. A zero
  // wavelength drops its line altogether.
  g.Wavelength = 0;
  ASSERT_EQ(poni_write(file.c_str(), g, &error), 0) << error;
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\"max_shape\": null}"), std::string::npos) << text;
  EXPECT_EQ(text.find("Wavelength"), std::string::npos) << text;
  PoniGeometry back;
  ASSERT_EQ(poni_read(file.c_str(), &back, &error), 0) << error;
  EXPECT_EQ(back.Poni1, g.Poni1);
  EXPECT_EQ(back.Rot3, g.Rot3);
  // The 96 left in g was never written, so it comes back as 0.
  EXPECT_EQ(back.MaxShape1, 0);
  EXPECT_EQ(back.Wavelength, 0);
}

TEST(PoniWrite, FailsCleanly) {
  PoniGeometry g;
  g.Pixel1 = g.Pixel2 = 1e-4;
  g.Distance = 1;
  std::string error;
  // On Linux this device opens normally but refuses data, which exercises the write error; the
  // next path fails at opening instead.
  EXPECT_EQ(poni_write("/dev/full", g, &error), -1);
  EXPECT_EQ(error, "PONI file /dev/full: write error: No space left on device");
  EXPECT_EQ(poni_write("/nonexistent/dir/x.poni", g, &error), -1);
  EXPECT_EQ(error, "PONI file /nonexistent/dir/x.poni: No such file or directory");
  PoniGeometry bad = g;
  // Written as it stands, this name would spill into a second line that reads as a Distance entry.
  bad.Detector = "Det\nDistance: 5";
  // The null device accepts all output, so a failure here can only come from checking the values.
  EXPECT_EQ(poni_write("/dev/null", bad, &error), -1);
  EXPECT_EQ(error, "PONI file /dev/null: the detector name holds a control character or quote");
  bad = g;
  bad.Distance = 0;
  EXPECT_EQ(poni_write("/dev/null", bad, &error), -1);
  EXPECT_EQ(error, "PONI file /dev/null: the distance must be positive and finite");
}

}  // namespace
