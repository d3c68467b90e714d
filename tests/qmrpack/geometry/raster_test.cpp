/*
 * Tests the raster routines, which number the axis orders of n-dimensional arrays, invert and
 * combine them, copy stored arrays into normal order and turn orders into matrices. An order array
 * holds the dimension n in element 0 and n signed axis numbers after it. Expected values come from
 * helpers that work from the definition: InverseOf and SignedPermutations make orders, Pattern
 * makes element bytes, and NormalIndexOfStored yields an index map that ExpectedNormal and
 * StoredFromNormal apply in opposite directions. The debug switch keeps its setting between calls,
 * so the fixture clears it around each test.
 */
#include "qmrpack/geometry/raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Order = std::vector<std::int32_t>;
using Bytes = std::vector<unsigned char>;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// Results that the raster routines allocate themselves, on a null buffer argument, are released
// with free, so a plain unique_ptr with its delete would not match.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

class Raster : public ::testing::Test {
 protected:
  // Debug output goes to stdout, where some tests compare captured text. Clearing the switch on
  // both sides keeps a test that stops early at an ASSERT after raster_debug(1) from changing the
  // output of later tests.
  void SetUp() override { raster_debug(0); }
  void TearDown() override { raster_debug(0); }
};

// The order array of `number` in `n` dimensions as a vector; empty when there is none.
Order OrderOf(std::int32_t n, std::int32_t number) {
  // A null buffer with length 0 asks the routine to allocate the result; the smart pointer then
  // owns it.
  Malloced<std::int32_t> order(raster_number2order(nullptr, 0, n, number));
  if (!order) return {};
  // The array has n + 1 elements because element 0 repeats the dimension.
  return Order(order.get(), order.get() + n + 1);
}

// Puts the dimension in front of the entries: Concat(3, {2, -1, 3}) gives {3, 2, -1, 3}. The
// number of entries is not checked against n, so invalid arrays can be built too.
Order Concat(std::int32_t n, std::initializer_list<std::int32_t> entries) {
  Order order{n};
  order.insert(order.end(), entries);
  return order;
}

// Checks that the n entries have distinct magnitudes within 1 ... n. With n entries and n possible
// magnitudes, no repeat means that each axis occurs once, so no separate search for missing axes
// is needed.
bool IsSignedPermutation(const Order& order) {
  const std::int32_t n = order[0];
  if (static_cast<std::int32_t>(order.size()) != n + 1) return false;
  std::vector<bool> seen(n + 1, false);
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t k = std::abs(order[i]);
    if (k < 1 || k > n || seen[k]) return false;
    seen[k] = true;
  }
  return true;
}

// The inverse written out from the meaning: stored axis i runs along normal axis |o[i]|, so
// normal axis |o[i]| runs along stored axis i, in the same direction.
Order InverseOf(const Order& order) {
  // For {2, -2, 1}, i = 1 sets inverse[2] = -1 and i = 2 sets inverse[1] = 2, which gives {2, 2,
  // -1}. The order must be a signed permutation, since its magnitudes serve as indices.
  Order inverse(order.size(), 0);
  inverse[0] = order[0];
  for (std::int32_t i = 1; i <= order[0]; ++i) {
    inverse[std::abs(order[i])] = order[i] > 0 ? i : -i;
  }
  return inverse;
}

// ---------------------------------------------------------------------------------------
// Arrays with an independent index formula

// Element bytes that differ between neighbouring elements and between the bytes of one
// element, so that a misplaced element or a torn copy shows.
Bytes Pattern(std::size_t count, std::size_t item, std::uint32_t seed) {
  Bytes bytes(count * item);
  for (std::size_t e = 0; e < count; ++e) {
    // The multiplier is odd, so different element numbers give different 32-bit values. The seed
    // shifts the sequence, so separate checks work on different data.
    const std::uint32_t h = (static_cast<std::uint32_t>(e) + seed) * 2654435761U;
    for (std::size_t b = 0; b < item; ++b) {
      // Byte b takes the hash byte b % 4, highest first. Items longer than four bytes would repeat
      // those, so the b * 37 term sets the repeats apart: bytes 0 and 4 use the same hash byte but
      // are combined with 0 and 148.
      bytes[e * item + b] = static_cast<unsigned char>((h >> (24 - 8 * (b % 4))) ^ (b * 37));
    }
  }
  return bytes;
}

std::size_t Count(const Order& dims) {
  // Starting at 1 makes the product right for a single axis and gives one element for zero
  // dimensions; an axis of size 0 makes the whole count 0.
  std::size_t count = 1;
  for (std::size_t k = 1; k < dims.size(); ++k) count *= static_cast<std::size_t>(dims[k]);
  return count;
}

// For every element of an array stored with `order` relative to a normal array of sizes
// dims[1..n], the linear index of the same element in the normal array. Stored axis i has
// the size of normal axis k = |order[i]| and its index j is the normal index j (forward) or
// dims[k]-1-j (backward).
std::vector<std::size_t> NormalIndexOfStored(const Order& dims, const Order& order) {
  const std::int32_t n = dims[0];
  // Axis 1 varies fastest and has stride 1; each further stride is the product of the sizes before
  // it. For dims {2, 3, 2} the strides are 1 and 3. Element 0 is unused, so that axis numbers
  // index directly.
  std::vector<std::size_t> normal_stride(n + 1, 1);
  for (std::int32_t k = 2; k <= n; ++k) {
    normal_stride[k] = normal_stride[k - 1] * static_cast<std::size_t>(dims[k - 1]);
  }
  const std::size_t count = Count(dims);
  std::vector<std::size_t> index(count);
  for (std::size_t s = 0; s < count; ++s) {
    // Splits the stored index into one index per stored axis, fastest first. With dims {2, 3, 2}
    // and order {2, 2, 1}, s = 1 gives j = 1 on normal axis 2 and j = 0 on axis 1, so the normal
    // index is 3; s = 2 gives j = 0 and then j = 1 on axis 1, so it is 1.
    std::size_t rest = s;
    std::size_t normal = 0;
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t k = std::abs(order[i]);
      const auto size = static_cast<std::size_t>(dims[k]);
      const std::size_t j = rest % size;
      rest /= size;
      // On a backward axis of size 3 the stored indices 0, 1, 2 become the normal indices 2, 1, 0.
      normal += (order[i] > 0 ? j : size - 1 - j) * normal_stride[k];
    }
    index[s] = normal;
  }
  return index;
}

// Scatters the stored elements to their normal places. For a valid order the index map is one to
// one, so each element of the result is written exactly once.
Bytes ExpectedNormal(const Bytes& stored, const Order& dims, const Order& order, std::size_t item) {
  const std::vector<std::size_t> index = NormalIndexOfStored(dims, order);
  Bytes normal(stored.size());
  for (std::size_t s = 0; s < index.size(); ++s) {
    std::memcpy(&normal[index[s] * item], &stored[s * item], item);
  }
  return normal;
}

// Gathers with the same index map that ExpectedNormal scatters with, so the two undo each other.
// It makes stored input from a known normal array.
Bytes StoredFromNormal(const Bytes& normal, const Order& dims, const Order& order,
                       std::size_t item) {
  const std::vector<std::size_t> index = NormalIndexOfStored(dims, order);
  Bytes stored(normal.size());
  for (std::size_t s = 0; s < index.size(); ++s) {
    std::memcpy(&stored[s * item], &normal[index[s] * item], item);
  }
  return stored;
}

// The sizes of the stored axes.
Order StoredDims(const Order& dims, const Order& order) {
  // Dims {3, 4, 3, 2} with order {3, 3, 1, 2} give {3, 2, 4, 3}: stored axis 1 has the size of
  // normal axis 3, and so on.
  Order stored{dims[0]};
  for (std::int32_t i = 1; i <= dims[0]; ++i) stored.push_back(dims[std::abs(order[i])]);
  return stored;
}

std::string DimsText(const Order& v) {
  std::string text;
  // The space after the last number separates it from whatever text the caller appends.
  for (std::int32_t x : v) text += std::to_string(x) + " ";
  return text;
}

// Normalizes into a separate buffer, with the order array or, when `by_number`, with the
// number of the order, and compares with the formula.
void CheckNormalization(const Order& dims, const Order& order, std::size_t item, std::uint32_t seed,
                        bool by_number = false) {
  SCOPED_TRACE("dims " + DimsText(dims) + "order " + DimsText(order) + "item " +
               std::to_string(item) + (by_number ? " by number" : ""));
  const Bytes src = Pattern(Count(dims), item, seed);
  Bytes dest(src.size() + 1, 0xEE);  // one guard byte behind the array
  // A start value other than 0 shows that a successful call writes the error value and does not
  // just leave it alone.
  int err = -7;
  // The number route converts the order with the library itself, so `by_number` is only for orders
  // that have a number, which rules out a turned axis above nine.
  const int rc = by_number ? raster_normalization(dest.data(), src.data(), dims.data(),
                                                  raster_order2number(order.data()), item, &err)
                           : raster_order_normalization(dest.data(), src.data(), dims.data(),
                                                        order.data(), item, &err);
  // In a helper this ASSERT leaves only the helper; the calling test goes on with its next case.
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(dest.back(), 0xEE);
  // The guard byte has to go before the comparison, since vectors of different length are unequal.
  dest.pop_back();
  EXPECT_TRUE(dest == ExpectedNormal(src, dims, order, item));
}

const std::size_t kItemSizes[] = {1, 2, 4, 8, 16, 3, 12};

// The order arrays of the two-dimensional orientations 1 ... 8.
const Order kTwoDimensional[8] = {{2, 1, 2}, {2, -1, 2}, {2, 1, -2}, {2, -1, -2},
                                  {2, 2, 1}, {2, 2, -1}, {2, -2, 1}, {2, -2, -1}};

// All signed permutations of n axes, made here rather than from orientation numbers.
std::vector<Order> SignedPermutations(std::int32_t n) {
  std::vector<Order> all;
  Order axes;
  // The axes must start in ascending order, because next_permutation steps upward and ends after
  // the last arrangement; any other start would skip those before it.
  for (std::int32_t k = 1; k <= n; ++k) axes.push_back(k);
  do {
    // Bit i of `signs` reverses the entry at position i. With axes 1, 2, 3 and signs = 5 the order
    // is {3, -1, 2, -3}. Each of the n! arrangements takes 2^n sign patterns, so n = 3 gives 6 * 8
    // = 48.
    for (std::uint32_t signs = 0; signs < (1U << n); ++signs) {
      Order order{n};
      for (std::int32_t i = 0; i < n; ++i) order.push_back(signs >> i & 1 ? -axes[i] : axes[i]);
      all.push_back(order);
    }
  } while (std::next_permutation(axes.begin(), axes.end()));
  return all;
}

// ---------------------------------------------------------------------------------------
// Numbers and order arrays

TEST_F(Raster, NumbersCountOrientationsUpToNineDimensions) {
  // There are 2^n * n! signed permutations: 8 * 6 = 48 for n = 3 and 512 * 362880 = 185794560 for
  // n = 9. For n = 10 it would be 3715891200, more than an int32 can hold, and the count is
  // reported as 0, as for a negative n.
  const struct {
    std::int32_t n;
    std::int32_t count;
  } cases[] = {{0, 1},        {1, 2},         {2, 8},  {3, 48}, {4, 384},
               {8, 10321920}, {9, 185794560}, {10, 0}, {-1, 0}, {kInt32Max, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(raster_numbers(c.n), c.count) << "n = " << c.n;
  }
  EXPECT_EQ(MAX_RASTER_NUMBER_DIMENSION, 9);
}

TEST_F(Raster, TwoDimensionalOrders) {
  for (std::int32_t r = 1; r <= 8; ++r) {
    SCOPED_TRACE("orientation " + std::to_string(r));
    EXPECT_EQ(OrderOf(2, r), kTwoDimensional[r - 1]);
    EXPECT_EQ(raster_order2number(kTwoDimensional[r - 1].data()), r);
  }
}

TEST_F(Raster, ThreeDimensionalOrders) {
  // Numbers advance in blocks of eight, with the two-dimensional orientation running inside a
  // block and the place and sign of axis 3 changing between blocks. 48 is the last entry of the
  // sixth block: axis 3 backward in first place, followed by {-2, -1} of orientation 8.
  const struct {
    std::int32_t number;
    Order order;
  } cases[] = {{5, {3, 2, 1, 3}},  {9, {3, 1, 2, -3}},  {17, {3, 1, 3, 2}},   {25, {3, 1, -3, 2}},
               {33, {3, 3, 1, 2}}, {41, {3, -3, 1, 2}}, {48, {3, -3, -2, -1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.number));
    EXPECT_EQ(OrderOf(3, c.number), c.order);
    EXPECT_EQ(raster_order2number(c.order.data()), c.number);
  }
  // 9 ... 16 are 1 ... 8 with axis 3 reversed; 1 ... 8 keep axis 3.
  for (std::int32_t r = 1; r <= 8; ++r) {
    Order two = OrderOf(2, r);
    EXPECT_EQ(OrderOf(3, r), Concat(3, {two[1], two[2], 3}));
    EXPECT_EQ(OrderOf(3, r + 8), Concat(3, {two[1], two[2], -3}));
  }
}

// Every number of 0 ... 5 dimensions gives a distinct signed permutation that converts back to
// the number; the negative number gives the inverse permutation.
TEST_F(Raster, EveryNumberRoundTripsUpToFiveDimensions) {
  for (std::int32_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::set<Order> seen;
    for (std::int32_t r = 1; r <= raster_numbers(n); ++r) {
      const Order order = OrderOf(n, r);
      ASSERT_TRUE(IsSignedPermutation(order)) << "orientation " << r;
      ASSERT_EQ(raster_order2number(order.data()), r);
      // Insertion fails on a repeat. As each order is also checked to be a signed permutation and
      // there are 2^n * n! numbers, no repeats means that the numbers cover all orders of that
      // dimension.
      ASSERT_TRUE(seen.insert(order).second) << "orientation " << r << " repeats an order";
      ASSERT_EQ(OrderOf(n, -r), InverseOf(order)) << "orientation " << -r;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(raster_numbers(n)));
  }
  // Orientation 6 is {2, 2, -1}; its inverse {2, -2, 1} is orientation 7, so -6 and 7 name the
  // same order.
  EXPECT_EQ(OrderOf(2, -6), Concat(2, {-2, 1}));
}

TEST_F(Raster, SampledNumbersRoundTripInSixToNineDimensions) {
  // A fixed seed repeats the same sample in every run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 generator(4711);
  for (std::int32_t n = 6; n <= 9; ++n) {
    std::uniform_int_distribution<std::int32_t> pick(1, raster_numbers(n));
    // The first and last two numbers are tested in any case; the random picks fill the range
    // between. Trying all of them, as the test for up to five dimensions does, would take
    // 185794560 rounds for n = 9.
    std::vector<std::int32_t> numbers{1, 2, raster_numbers(n) - 1, raster_numbers(n)};
    for (int i = 0; i < 200; ++i) numbers.push_back(pick(generator));
    for (std::int32_t r : numbers) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", orientation " + std::to_string(r));
      const Order order = OrderOf(n, r);
      ASSERT_TRUE(IsSignedPermutation(order));
      EXPECT_EQ(raster_order2number(order.data()), r);
      EXPECT_EQ(OrderOf(n, -r), InverseOf(order));
    }
  }
  EXPECT_EQ(OrderOf(9, 185794560), Concat(9, {-9, -8, -7, -6, -5, -4, -3, -2, -1}));
}

// An orientation of fewer dimensions leaves the higher axes of a larger array unchanged.
TEST_F(Raster, NumbersDoNotDependOnTheDimension) {
  for (std::int32_t m = 1; m <= 4; ++m) {
    for (std::int32_t r = 1; r <= raster_numbers(m); ++r) {
      const Order small = OrderOf(m, r);
      // The larger dimensions include 10 and 13, where raster_numbers gives 0 for the dimension
      // itself but numbers of lower-dimensional orientations still apply.
      for (std::int32_t n : {m + 1, 9, 10, 13}) {
        Order padded = small;
        padded[0] = n;
        for (std::int32_t i = m + 1; i <= n; ++i) padded.push_back(i);
        ASSERT_EQ(OrderOf(n, r), padded) << "m = " << m << ", r = " << r << ", n = " << n;
      }
    }
  }
}

TEST_F(Raster, TenDimensionalOrdersKeepAxesAboveNine) {
  for (std::int32_t r : {1, 48, 123456, 185794560}) {
    SCOPED_TRACE("orientation " + std::to_string(r));
    Order order = OrderOf(10, r);
    ASSERT_EQ(order.size(), 11U);
    EXPECT_EQ(order[10], 10);
    EXPECT_EQ(raster_order2number(order.data()), r);
    // A number can describe changes to axes 1 ... 9 only, so reversing axis 10 leaves a valid
    // order that converts to 0, meaning no number.
    order[10] = -10;
    EXPECT_EQ(raster_order2number(order.data()), 0);
  }
  // Axis 10 exchanged with a lower axis: a valid permutation without a number.
  Order swapped = OrderOf(10, 1);
  std::swap(swapped[1], swapped[10]);
  EXPECT_EQ(raster_order2number(swapped.data()), 0);
  // One more than the last nine-dimensional number is refused even though a tenth axis exists.
  EXPECT_TRUE(OrderOf(10, 185794561).empty());
}

TEST_F(Raster, InvalidNumbersGiveNoOrder) {
  // The limits are 8 for two dimensions, 48 for three, 2 for one and 1 for none, and each is
  // exceeded here by one. kInt32Min needs a case of its own because its negation does not fit in
  // an int32, so it cannot be handled by simply changing the sign.
  const struct {
    std::int32_t n;
    std::int32_t number;
  } cases[] = {{2, 0}, {2, -0}, {2, 9},         {2, -9},        {3, 49},        {0, 2},
               {1, 3}, {-1, 1}, {9, 185794561}, {2, kInt32Max}, {2, kInt32Min}, {12, kInt32Min}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", number " + std::to_string(c.number));
    EXPECT_TRUE(OrderOf(c.n, c.number).empty());
    // A caller's buffer is left as it was.
    std::int32_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 77);
    EXPECT_EQ(raster_number2order(buffer, 16, c.n, c.number), nullptr);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](auto v) { return v == 77; }));
  }
  // Zero dimensions have one order, the array holding just the 0. It differs from the empty vector
  // that OrderOf returns for a failure.
  EXPECT_EQ(OrderOf(0, 1), Order{0});
}

TEST_F(Raster, InvalidOrdersHaveNoNumber) {
  // The cases cover a repeated axis, also with opposite signs, entries of 0, entries beyond the
  // dimension, a negative dimension, and an entry whose magnitude does not fit in an int32.
  const Order cases[] = {{2, 1, 1},    {2, 2, 2}, {2, 1, -1},       {2, 0, 1},
                         {2, 3, 1},    {2, 1, 3}, {2, -3, 2},       {3, 1, 3, 3},
                         {3, 3, 2, 0}, {-1},      {2, kInt32Min, 1}};
  for (const Order& order : cases) {
    EXPECT_EQ(raster_order2number(order.data()), 0) << DimsText(order);
  }
  EXPECT_EQ(raster_order2number(nullptr), 0);
  EXPECT_EQ(raster_order2number(Order{0}.data()), 1);
}

// A caller's buffer needs n+1 elements; n are one too few.
TEST_F(Raster, CallerBuffersMustHoldTheOrder) {
  // The buffer has the four elements that n = 3 needs; the failing calls only claim a length of 3.
  // The same buffer then succeeds with its true length.
  std::int32_t buffer[4] = {9, 9, 9, 9};
  const Order x = Concat(3, {2, -1, 3});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(raster_number2order(buffer, 3, 3, 5), nullptr);
  EXPECT_EQ(raster_order_inversion(buffer, 3, x.data()), nullptr);
  EXPECT_EQ(raster_order_multiplication(buffer, 3, x.data(), x.data()), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: raster_number2order: dimension mismatch\n"
            "ERROR: raster_order_inversion: dimension mismatch\n"
            "ERROR: raster_order_multiplication: dimension mismatch\n");
  // With a caller's buffer the return value is that buffer, so nothing is allocated and nothing
  // must be freed.
  EXPECT_EQ(raster_number2order(buffer, 4, 3, 5), buffer);
  EXPECT_EQ(Order(buffer, buffer + 4), Concat(3, {2, 1, 3}));
}

// ---------------------------------------------------------------------------------------
// Inversion and composition

TEST_F(Raster, InversionAndMultiplicationOfNumbers) {
  // Only 6 and 7 exchange places. Pure reversals and the two other exchanges, 5 and 8, undo
  // themselves.
  const std::int32_t inverse[] = {1, 2, 3, 4, 5, 7, 6, 8};
  for (std::int32_t r = 1; r <= 8; ++r) EXPECT_EQ(raster_inversion(r), inverse[r - 1]) << r;

  // Entry i of the product is x's entry at |a[i]|, with the sign of a[i] applied. For a = 5 {2, 1}
  // and x = 2 {-1, 2} this gives {2, -1}, orientation 6, while 2 then 5 gives {-2, 1}, orientation
  // 7, so the operand order matters. Negative operands stand for inverses, and an invalid operand
  // gives 0.
  const struct {
    std::int32_t a, x, product;
  } products[] = {{5, 5, 1},  {2, 3, 4},  {6, 6, 4}, {6, 7, 1}, {5, 2, 6},        {2, 5, 7},
                  {-6, 1, 7}, {1, -7, 6}, {0, 1, 0}, {1, 0, 0}, {185794561, 1, 0}};
  for (const auto& c : products) {
    EXPECT_EQ(raster_multiplication(c.a, c.x), c.product) << c.a << " then " << c.x;
  }
  // -6 already means the inverse of 6, so inverting it leads back to 6.
  EXPECT_EQ(raster_inversion(-6), 6);
  EXPECT_EQ(raster_inversion(0), 0);
  EXPECT_EQ(raster_inversion(kInt32Min), 0);
  // The last number is the order -9 ... -1, in which axes i and 10 - i are exchanged and reversed;
  // doing this twice restores the array.
  EXPECT_EQ(raster_inversion(185794560), 185794560);
}

TEST_F(Raster, GroupLawsOfThreeDimensionalOrientations) {
  for (std::int32_t a = 1; a <= 48; ++a) {
    EXPECT_EQ(raster_multiplication(a, raster_inversion(a)), 1) << a;
    EXPECT_EQ(raster_multiplication(raster_inversion(a), a), 1) << a;
    EXPECT_EQ(raster_multiplication(1, a), a) << a;
    EXPECT_EQ(raster_multiplication(a, 1), a) << a;
    EXPECT_EQ(raster_inversion(a), raster_order2number(InverseOf(OrderOf(3, a)).data())) << a;
    // Steps of 7 and 5 keep the associativity check at 7 * 10 pairs for each a, 3360 triples
    // instead of 48 * 48 * 48.
    for (std::int32_t x = 1; x <= 48; x += 7) {
      for (std::int32_t y = 1; y <= 48; y += 5) {
        ASSERT_EQ(raster_multiplication(raster_multiplication(a, x), y),
                  raster_multiplication(a, raster_multiplication(x, y)));
      }
    }
  }
}

// An array stored with orientation a relative to an intermediate array, which is stored with
// orientation x relative to the normal array, normalizes with the product "a then x" in one
// step, and with a and then x in two.
TEST_F(Raster, CompositionMeansStoringTwice) {
  // Three different sizes make an exchange of axes change the layout, so a product taken in the
  // wrong order is not hidden by equal lengths.
  const Order dims{3, 4, 3, 2};
  const std::size_t item = 2;
  const Bytes normal = Pattern(Count(dims), item, 3);
  for (std::int32_t x = 1; x <= 48; ++x) {
    const Order x_order = OrderOf(3, x);
    // The intermediate array has its own axis sizes. They are the normal sizes for the step with
    // a, while x and the product work with `dims`.
    const Order mid_dims = StoredDims(dims, x_order);
    const Bytes mid = StoredFromNormal(normal, dims, x_order, item);
    for (std::int32_t a = 1; a <= 48; ++a) {
      SCOPED_TRACE("a = " + std::to_string(a) + ", x = " + std::to_string(x));
      const Order a_order = OrderOf(3, a);
      const Bytes stored = StoredFromNormal(mid, mid_dims, a_order, item);
      Bytes dest(normal.size());
      int err = 0;
      ASSERT_EQ(raster_normalization(dest.data(), stored.data(), dims.data(),
                                     raster_multiplication(a, x), item, &err),
                0);
      ASSERT_TRUE(dest == normal);

      Bytes step(normal.size());
      // For this step the intermediate array is the destination, so its sizes are passed: the size
      // argument describes the normal side of a copy, not the stored side.
      ASSERT_EQ(raster_normalization(step.data(), stored.data(), mid_dims.data(), a, item, &err),
                0);
      ASSERT_TRUE(step == mid);
      ASSERT_EQ(raster_normalization(dest.data(), step.data(), dims.data(), x, item, &err), 0);
      ASSERT_TRUE(dest == normal);
    }
  }
}

TEST_F(Raster, OrderInversionAndMultiplication) {
  // Orders of different dimensions: the result has the dimension of a and takes its entries
  // from x, here one beyond two dimensions.
  const Order a = Concat(2, {-2, 1});
  const Order x = Concat(3, {3, -1, 2});
  Malloced<std::int32_t> product(raster_order_multiplication(nullptr, 0, a.data(), x.data()));
  ASSERT_TRUE(product);
  // Entry 1 is -x[2] = 1 and entry 2 is x[1] = 3. With the dimension in front that makes three
  // elements.
  EXPECT_EQ(Order(product.get(), product.get() + 3), Concat(2, {1, 3}));
  // The other way round, the first operand has an axis 3 that the second cannot supply, and there
  // is no result at all.
  EXPECT_EQ(raster_order_multiplication(nullptr, 0, x.data(), a.data()), nullptr);
  EXPECT_EQ(raster_order_multiplication(nullptr, 0, nullptr, x.data()), nullptr);

  // Entries beyond the dimension make the results invalid.
  const Order bad = Concat(2, {3, 1});
  Malloced<std::int32_t> inverse(raster_order_inversion(nullptr, 0, bad.data()));
  // Here the operand is malformed but an array still comes back; the fault shows only when it is
  // converted to a number. Callers cannot take a non-null result as proof of a valid order.
  ASSERT_TRUE(inverse);
  EXPECT_EQ(raster_order2number(inverse.get()), 0);
  Malloced<std::int32_t> bad_product(
      raster_order_multiplication(nullptr, 0, bad.data(), OrderOf(2, 1).data()));
  ASSERT_TRUE(bad_product);
  EXPECT_EQ(raster_order2number(bad_product.get()), 0);
  EXPECT_EQ(raster_order_inversion(nullptr, 0, nullptr), nullptr);

  // The result may replace an operand.
  Order y = Concat(3, {2, -3, 1});
  // The expected value must be computed before the call overwrites y. The order {2, -3, 1} is a
  // real test of aliasing: writing the inverse straight into y would set y[2] = 1 before its old
  // value -3 had been read.
  const Order expected_inverse = InverseOf(y);
  EXPECT_EQ(raster_order_inversion(y.data(), y.size(), y.data()), y.data());
  EXPECT_EQ(y, expected_inverse);
  Order z = Concat(3, {2, -3, 1});
  // InverseOf(z) is evaluated before the call starts, so it still sees the old z. An order
  // combined with its inverse leaves orientation 1, all axes unchanged.
  EXPECT_EQ(raster_order_multiplication(z.data(), z.size(), z.data(), InverseOf(z).data()),
            z.data());
  EXPECT_EQ(z, OrderOf(3, 1));
}

// ---------------------------------------------------------------------------------------
// Normalization

TEST_F(Raster, NormalizesTheTransposedThreeByTwoExample) {
  // Normal array 3 fast by 2 slow, stored transposed (2 fast by 3 slow).
  const std::int32_t dims[] = {2, 3, 2};
  const std::int32_t src[] = {1, 2, 3, 4, 5, 6};
  std::int32_t dest[6] = {};
  int err = -1;
  ASSERT_EQ(raster_normalization(dest, src, dims, 5, sizeof(std::int32_t), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(std::vector<std::int32_t>(dest, dest + 6),
            (std::vector<std::int32_t>{1, 3, 5, 2, 4, 6}));
}

TEST_F(Raster, TwoDimensionalOrientationsMatchTheIndexFormula) {
  const struct {
    std::int32_t fast, slow;
  } shapes[] = {{1, 1},   {1, 9},   {9, 1},    {3, 2},    {2, 3},   {5, 3},
                {37, 23}, {64, 33}, {130, 70}, {33, 300}, {1, 400}, {400, 1}};
  for (const auto& shape : shapes) {
    const Order dims{2, shape.fast, shape.slow};
    for (std::int32_t r = 1; r <= 8; ++r) {
      for (std::size_t item : kItemSizes) {
        SCOPED_TRACE("orientation " + std::to_string(r));
        const Bytes src = Pattern(Count(dims), item, static_cast<std::uint32_t>(r));
        Bytes dest(src.size() + 1, 0xEE);
        int err = -1;
        ASSERT_EQ(raster_normalization(dest.data(), src.data(), dims.data(), r, item, &err), 0);
        EXPECT_EQ(dest.back(), 0xEE);
        dest.pop_back();
        // The expected order comes from the table and not from raster_number2order, so an error
        // shared by the library's own conversion and its copy would still show.
        ASSERT_TRUE(dest == ExpectedNormal(src, dims, kTwoDimensional[r - 1], item))
            << "dims " << DimsText(dims) << "item " << item;
      }
    }
  }
}

// All 48 orders, with sizes drawn at random, by order array and by number.
TEST_F(Raster, ThreeDimensionalOrdersMatchTheIndexFormula) {
  const std::vector<Order> orders = SignedPermutations(3);
  ASSERT_EQ(orders.size(), 48U);
  std::mt19937 generator(20111214);
  std::uniform_int_distribution<std::int32_t> small(1, 6);
  std::uniform_int_distribution<std::int32_t> large(1, 45);
  std::uint32_t seed = 0;
  for (const Order& order : orders) {
    for (std::size_t item : kItemSizes) {
      // There are seven item sizes, an odd count, so the parity of `seed` for a given size
      // alternates from one order to the next. Each size is thus tried by number and by order
      // array, for small and for large arrays. An even count would tie every size to one route.
      ++seed;
      // The sizes inside the braces are drawn from left to right, as the language requires for
      // braced lists, so the shapes follow from the seed of the generator.
      CheckNormalization({3, small(generator), small(generator), small(generator)}, order, item,
                         seed, seed % 2 == 0);
      CheckNormalization({3, large(generator), large(generator), large(generator)}, order, item,
                         seed, seed % 2 == 1);
    }
    // Sizes of 1 in every place, where axes drop out of the walk.
    for (const Order& dims : {Order{3, 1, 40, 33}, Order{3, 40, 1, 33}, Order{3, 40, 33, 1}}) {
      CheckNormalization(dims, order, 4, 11);
    }
  }
}

TEST_F(Raster, HigherDimensionalOrdersMatchTheIndexFormula) {
  std::mt19937 generator(99);
  for (std::int32_t n : {4, 5, 10}) {
    // The smaller limit for ten axes bounds the array at 3^10 = 59049 elements, the same as 9^5
    // for five axes.
    std::uniform_int_distribution<std::int32_t> size(1, n == 10 ? 3 : 9);
    for (int trial = 0; trial < 12; ++trial) {
      Order dims{n};
      for (std::int32_t k = 1; k <= n; ++k) dims.push_back(size(generator));
      // Any signed permutation, also of ten axes, which has no number.
      Order order{n};
      for (std::int32_t k = 1; k <= n; ++k) order.push_back(k);
      // Element 0 holds the dimension and must stay in front, so the shuffle starts behind it.
      std::shuffle(order.begin() + 1, order.end(), generator);
      for (std::int32_t k = 1; k <= n; ++k) {
        if (generator() % 2) order[k] = -order[k];
      }
      CheckNormalization(dims, order, trial % 2 ? 4 : 3, static_cast<std::uint32_t>(trial));
    }
  }
  // Ten dimensions by number: axes 1 ... 9 turned, axis 10 unchanged.
  const Order dims{10, 2, 3, 2, 2, 1, 2, 3, 2, 2, 3};
  for (std::int32_t r : {2, 5, 48, 1000, 185794560}) {
    const Bytes src = Pattern(Count(dims), 2, 5);
    Bytes dest(src.size());
    int err = -1;
    ASSERT_EQ(raster_normalization(dest.data(), src.data(), dims.data(), r, 2, &err), 0);
    EXPECT_TRUE(dest == ExpectedNormal(src, dims, OrderOf(10, r), 2)) << r;
  }
}

// Entries missing from a short order array are unchanged axes.
TEST_F(Raster, ShortOrderArraysLeaveTheRemainingAxesUnchanged) {
  const Order dims{3, 17, 9, 5};
  const Bytes src = Pattern(Count(dims), 4, 1);
  // Two entries for an array of three axes: the order is completed to {3, -2, 1, 3}.
  const Order short_order{2, -2, 1};
  Bytes dest(src.size());
  int err = -1;
  ASSERT_EQ(
      raster_order_normalization(dest.data(), src.data(), dims.data(), short_order.data(), 4, &err),
      0);
  EXPECT_TRUE(dest == ExpectedNormal(src, dims, Concat(3, {-2, 1, 3}), 4));
}

TEST_F(Raster, InPlaceNormalizationEqualsSeparateBuffers) {
  // With unequal sizes, exchanging the axes in place is not a matter of swapping pairs of
  // elements, because the row length changes as well.
  const Order dims{2, 37, 23};
  for (std::size_t item : {std::size_t{4}, std::size_t{3}}) {
    for (std::int32_t r = 1; r <= 8; ++r) {
      SCOPED_TRACE("orientation " + std::to_string(r) + ", item " + std::to_string(item));
      const Bytes src = Pattern(Count(dims), item, 8);
      Bytes separate(src.size());
      Bytes in_place = src;
      int err = -1;
      ASSERT_EQ(raster_normalization(separate.data(), src.data(), dims.data(), r, item, &err), 0);
      ::testing::internal::CaptureStderr();
      ASSERT_EQ(raster_normalization(in_place.data(), in_place.data(), dims.data(), r, item, &err),
                0);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_TRUE(in_place == separate);
      if (r == 1) {
        EXPECT_TRUE(in_place == src);
      }
    }
  }
  const Order dims3{3, 7, 5, 9};
  for (std::int32_t r : {9, 22, 41, 48}) {
    const Bytes src = Pattern(Count(dims3), 8, 2);
    Bytes in_place = src;
    // The error value pointer is optional, on success as well as on failure.
    ASSERT_EQ(raster_normalization(in_place.data(), in_place.data(), dims3.data(), r, 8, nullptr),
              0);
    EXPECT_TRUE(in_place == ExpectedNormal(src, dims3, OrderOf(3, r), 8)) << r;
  }
}

// Source and destination that share part of one buffer, shifted by whole and by partial
// elements in both directions.
TEST_F(Raster, OverlappingRangesGiveTheSameResult) {
  const Order dims{2, 41, 19};
  const std::size_t item = 4;
  const std::size_t bytes = Count(dims) * item;
  for (std::int32_t r : {1, 2, 3, 4, 5, 8}) {
    // A shift of 1 is a partial element, 4 is one element and 100 is 25 elements. The last one,
    // 3115 of 3116 bytes, leaves the two ranges a single byte in common.
    for (std::size_t shift : {std::size_t{1}, std::size_t{4}, std::size_t{100}, bytes - 1}) {
      for (bool dest_first : {true, false}) {
        SCOPED_TRACE("orientation " + std::to_string(r) + ", shift " + std::to_string(shift) +
                     (dest_first ? ", destination first" : ", source first"));
        const Bytes src = Pattern(Count(dims), item, 4);
        // The buffer is just long enough for both ranges together. Writing the destination
        // destroys part of the source, so the expected result is computed from the separate copy
        // `src`.
        Bytes buffer(bytes + shift, 0);
        unsigned char* s = buffer.data() + (dest_first ? shift : 0);
        unsigned char* d = buffer.data() + (dest_first ? 0 : shift);
        std::memcpy(s, src.data(), bytes);
        int err = -1;
        ASSERT_EQ(raster_normalization(d, s, dims.data(), r, item, &err), 0);
        EXPECT_TRUE(Bytes(d, d + bytes) == ExpectedNormal(src, dims, kTwoDimensional[r - 1], item));
      }
    }
  }
}

TEST_F(Raster, EmptyArraysAndEmptyItemsCopyNothing) {
  // Source bytes are 1 and destination bytes 0, so a single copied byte would be noticed at the
  // end.
  const Bytes src(64, 1);
  Bytes dest(64, 0);
  int err = -1;
  // An axis of size 0 is a valid empty array and succeeds, whereas a dimension count of 0 is an
  // error.
  const Order empty_axis{2, 8, 0};
  EXPECT_EQ(raster_normalization(dest.data(), src.data(), empty_axis.data(), 5, 4, &err), 0);
  EXPECT_EQ(err, 0);
  const Order dims{2, 4, 4};
  EXPECT_EQ(raster_normalization(dest.data(), src.data(), dims.data(), 6, 0, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](unsigned char c) { return c == 0; }));
}

TEST_F(Raster, FailuresSetErrorValuesAndPrintOneLine) {
  const Order two{2, 3, 2};
  const Order none{0};
  const Order negative_n{-2, 3, 2};
  const Order negative_size{2, 3, -2};
  const std::int32_t big = kInt32Max;
  // The element count is about 2^93, too large for a 64-bit size, and must be refused before
  // anything is copied.
  const Order huge{3, big, big, big};
  const Order repeated{2, 1, 1};
  const Order too_long{3, 1, 2, 4};
  const Order negative_order_n{-1};
  // Error values: 1 for bad sizes or dimension, 2 for a bad number or order, 3 for an array that
  // is too large. The message names the routine that found the fault: a negative size with the
  // valid number 5 passes the number routine and is refused in the order routine. The huge sizes
  // together with a bad order give 2, so the order is checked before the total size.
  const struct {
    const Order* dims;
    std::int32_t number;  // used when order is null
    const Order* order;
    int err;
    const char* message;
  } cases[] = {
      {&none, 1, nullptr, 1, "ERROR: raster_normalization: data_dim no or zero dimension\n"},
      {&negative_n, 1, nullptr, 1, "ERROR: raster_normalization: data_dim no or zero dimension\n"},
      {&two, 0, nullptr, 2,
       "ERROR: raster_normalization: raster_number=0 bad raster configuration\n"},
      {&two, 9, nullptr, 2,
       "ERROR: raster_normalization: raster_number=9 bad raster configuration\n"},
      {&two, -9, nullptr, 2,
       "ERROR: raster_normalization: raster_number=-9 bad raster configuration\n"},
      {&negative_size, 5, nullptr, 1,
       "ERROR: raster_order_normalization: data_dim negative axis size\n"},
      {&huge, 2, nullptr, 3, "ERROR: raster_order_normalization: data_dim array too large\n"},
      {&none, 0, &two, 1, "ERROR: raster_order_normalization: data_dim no or zero dimension\n"},
      {&two, 0, &repeated, 2,
       "ERROR: raster_order_normalization: order bad raster configuration\n"},
      {&huge, 0, &too_long, 2,
       "ERROR: raster_order_normalization: order bad raster configuration\n"},
      {&two, 0, &negative_order_n, 2,
       "ERROR: raster_order_normalization: order bad raster configuration\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Six items of 8 bytes would not fit in these 24-byte arrays, so this table may hold only
    // cases that fail before the copy.
    std::int32_t src[6] = {1, 2, 3, 4, 5, 6};
    std::int32_t dest[6] = {};
    int err = 0;
    ::testing::internal::CaptureStderr();
    const int rc =
        c.order == nullptr
            ? raster_normalization(dest, src, c.dims->data(), c.number, 8, &err)
            : raster_order_normalization(dest, src, c.dims->data(), c.order->data(), 8, &err);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, c.err);
  }
  // Without an error value pointer the failure is still reported.
  ::testing::internal::CaptureStderr();
  // The bad number is found before the data pointers are looked at. Otherwise the null pointers
  // would end the process, as the death tests below expect.
  EXPECT_EQ(raster_normalization(nullptr, nullptr, two.data(), 0, 4, nullptr), -1);
  ::testing::internal::GetCapturedStderr();
}

using RasterDeathTest = Raster;

// GoogleTest runs suites whose names end in DeathTest before the others, which is the use of the
// alias. Each statement ends a child process, so the test itself continues. Where two pointers are
// missing, the message shows the order of the checks: sizes, order array, destination, source.
TEST_F(RasterDeathTest, MissingPointersEndTheProcess) {
  const std::int32_t dims[] = {2, 2, 2};
  const std::int32_t order[] = {2, 1, 2};
  std::int32_t src[4] = {};
  std::int32_t dest[4] = {};
  EXPECT_EXIT(raster_order_normalization(dest, src, nullptr, nullptr, 4, nullptr),
              ::testing::ExitedWithCode(255),
              "^SEVERE ERROR: raster_order_normalization: Data dimension pointer missing!$");
  EXPECT_EXIT(raster_order_normalization(nullptr, src, dims, nullptr, 4, nullptr),
              ::testing::ExitedWithCode(255),
              "^SEVERE ERROR: raster_order_normalization: Order array  pointer missing!$");
  EXPECT_EXIT(raster_order_normalization(nullptr, nullptr, dims, order, 4, nullptr),
              ::testing::ExitedWithCode(255),
              "^SEVERE ERROR: raster_order_normalization: Destination pointer missing!$");
  EXPECT_EXIT(raster_order_normalization(dest, nullptr, dims, order, 4, nullptr),
              ::testing::ExitedWithCode(255),
              "^SEVERE ERROR: raster_order_normalization: Source pointer missing!$");
  EXPECT_EXIT(raster_normalization(dest, src, nullptr, 1, 4, nullptr),
              ::testing::ExitedWithCode(255),
              "^SEVERE ERROR: raster_normalization: Data dimension pointer missing!$");
  // A valid number reaches the pointer checks of the order routine.
  EXPECT_EXIT(raster_normalization(dest, nullptr, dims, 5, 4, nullptr),
              ::testing::ExitedWithCode(255),
              "^SEVERE ERROR: raster_order_normalization: Source pointer missing!$");
}

TEST_F(Raster, DebugPrintsTheWalk) {
  const std::int32_t dims[] = {2, 3, 2};
  const std::int32_t src[6] = {1, 2, 3, 4, 5, 6};
  std::int32_t dest[6];
  raster_debug(1);
  ::testing::internal::CaptureStdout();
  raster_normalization(dest, src, dims, 6, 4, nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Searching backward from position 0 can match only there, so this tests that the output starts
  // with the line.
  EXPECT_EQ(out.rfind("raster_order_normalization BEGIN\n", 0), 0U) << out;
  // Two further lines are expected between the BEGIN and END lines; their wording is left open.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_NE(out.find("raster_order_normalization END\n"), std::string::npos) << out;
  raster_debug(0);
  ::testing::internal::CaptureStdout();
  raster_normalization(dest, src, dims, 6, 4, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------------------
// Matrices

std::vector<double> MatrixOf(const Order& order) {
  const auto n = static_cast<std::size_t>(order[0]);
  std::vector<double> m(n * n);
  EXPECT_EQ(raster_order2matrix(m.data(), m.size(), order.data()), m.data());
  return m;
}

TEST_F(Raster, OrderMatricesAreSignedPermutationsByColumn) {
  // Column i has the sign of entry i in row |order[i]|. Orientation 6 is {2, -1}, so column 1 is
  // (0, 1) and column 2 is (-1, 0).
  EXPECT_EQ(MatrixOf(OrderOf(2, 6)), (std::vector<double>{0, 1, -1, 0}));
  EXPECT_EQ(MatrixOf(OrderOf(3, 33)), (std::vector<double>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(MatrixOf(OrderOf(3, 48)), (std::vector<double>{0, 0, -1, 0, -1, 0, -1, 0, 0}));
  Malloced<double> allocated(raster_order2matrix(nullptr, 0, OrderOf(2, 7).data()));
  ASSERT_TRUE(allocated);
  EXPECT_EQ(std::vector<double>(allocated.get(), allocated.get() + 4),
            (std::vector<double>{0, -1, 1, 0}));
}

// The composition "a then x" is M(x) * M(a), and the inverse is the transpose.
TEST_F(Raster, MatricesComposeInReverseOrder) {
  for (std::int32_t a = 1; a <= 48; ++a) {
    const std::vector<double> ma = MatrixOf(OrderOf(3, a));
    const std::vector<double> inverse = MatrixOf(OrderOf(3, raster_inversion(a)));
    for (int r = 0; r < 3; ++r) {
      // Element (r, c) is at r + 3 * c, so swapping the two indices reads the transpose.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(inverse[r + 3 * c], ma[c + 3 * r]);
    }
    for (std::int32_t x = 1; x <= 48; ++x) {
      const std::vector<double> mx = MatrixOf(OrderOf(3, x));
      double product[9];
      // Column i of M(a) picks column |a[i]| of M(x) and applies its sign, which is the rule for
      // combining orders; hence x stands on the left. Entries are 0, 1 and -1, so the comparison
      // can be exact.
      ASSERT_EQ(raster_matrix_product(product, 9, mx.data(), ma.data(), 3, 3, 3), product);
      ASSERT_EQ(std::vector<double>(product, product + 9),
                MatrixOf(OrderOf(3, raster_multiplication(a, x))))
          << "a = " << a << ", x = " << x;
    }
  }
}

TEST_F(Raster, MatrixProductOfRectangularMatrices) {
  // A is 2 x 3 (rows 1 2 3 and 4 5 6), B is 3 x 2 (rows 7 8, 9 10, 11 12), by columns.
  const double a[] = {1, 4, 2, 5, 3, 6};
  const double b[] = {7, 9, 11, 8, 10, 12};
  // By rows and columns, 1*7 + 2*9 + 3*11 = 58 and 4*7 + 5*9 + 6*11 = 139 form the first column.
  // The size arguments 2, 3, 2 read the same in both directions, so this call does not show their
  // order.
  Malloced<double> c(raster_matrix_product(nullptr, 0, a, b, 2, 3, 2));
  ASSERT_TRUE(c);
  EXPECT_EQ(std::vector<double>(c.get(), c.get() + 4), (std::vector<double>{58, 139, 64, 154}));
  // B' is 3 x 1.
  const double ones[] = {1, 1, 1};
  double column[2];
  // This call fixes the meaning of the sizes: columns of the right matrix, common size, rows of
  // the left matrix. The results are the row sums 1 + 2 + 3 and 4 + 5 + 6.
  ASSERT_EQ(raster_matrix_product(column, 2, a, ones, 1, 3, 2), column);
  EXPECT_EQ(column[0], 6);
  EXPECT_EQ(column[1], 15);
}

TEST_F(Raster, MatrixFailuresPrintOneLine) {
  const Order out_of_bounds{2, 3, 1};
  const Order zero_entry{2, 0, 1};
  double buffer[4];
  const double a[] = {1, 0, 0, 1};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(raster_order2matrix(buffer, 4, nullptr), nullptr);
  // The order is valid here; the claimed length of 3 is one short of the four elements of a 2 by 2
  // matrix. The calls must stay in step with the expected lines further down.
  EXPECT_EQ(raster_order2matrix(buffer, 3, OrderOf(2, 5).data()), nullptr);
  EXPECT_EQ(raster_order2matrix(buffer, 4, out_of_bounds.data()), nullptr);
  EXPECT_EQ(raster_order2matrix(buffer, 4, zero_entry.data()), nullptr);
  EXPECT_EQ(raster_matrix_product(buffer, 3, a, a, 2, 2, 2), nullptr);
  EXPECT_EQ(raster_matrix_product(buffer, 4, a, nullptr, 2, 2, 2), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: raster_order2matrix: order is NULL pointer:\n"
            "ERROR: raster_order2matrix: dimension mismatch\n"
            "ERROR: raster_order2matrix: order index out of bounds\n"
            "ERROR: raster_order2matrix: order index out of bounds\n"
            "ERROR: raster_matrix_product: dimension mismatch\n"
            "ERROR: raster_matrix_product: matrix is NULL pointer:\n");
}

TEST_F(Raster, PrintsMatricesRowByRow) {
  // The file is closed on each way out of the test, and the deleter is not run for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  // Rows 1 -1 and 0 0.5, by columns.
  const double m[] = {1, 0, -1, 0.5};
  EXPECT_EQ(raster_fprint_matrix(file.get(), 2, 2, m, "M(6)"), 0);
  // A stream that has been written must be repositioned before it is read.
  std::rewind(file.get());
  std::string text;
  // The character is kept in an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(file.get())) != EOF;) text.push_back(static_cast<char>(c));
  // The title and each number are set flush right in 14 columns and followed by a space, and an
  // empty line ends the matrix.
  EXPECT_EQ(text,
            "          M(6) \n"
            "             1             -1 \n"
            "             0            0.5 \n"
            "\n");
}

TEST_F(Raster, DebugPrintsMatrixRoutineBoundaries) {
  raster_debug(1);
  ::testing::internal::CaptureStdout();
  // OrderOf also runs with the switch on, but the expected text holds only the two lines of the
  // matrix routine, so converting a number must print nothing.
  MatrixOf(OrderOf(2, 5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "raster_order2matrix BEGIN\nraster_order2matrix END\n");
}

}  // namespace
