// Tests of the kernels: on every path this processor runs and on 1 and 16 threads, each
// kernel gives exactly the bits of the plain loop below that states its order, on shapes
// that are no multiple of any vector or block width (1, 7, 17 and 1023 columns, one row,
// an inner dimension of 1, and sizes past the cache block), from a C that already holds
// values; and the paths are the ones the processor reports.
#include "velk_compiler/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velk_compiler {
namespace {

// Compare through this so that +0 and -0 count as different and a NaN equals a NaN with the same
// bits, which float == would not do; every exact check in the kernels tests compares these
// vectors.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> result;
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// Irregular values of both signs and many magnitudes, so that rounding differs with order.
std::vector<float> sample(std::size_t count, std::uint32_t seed) {
  std::vector<float> values(count);
  // Mixes the seed into the starting state, so seeds 1, 2 and 3 give A, B and C streams that
  // differ from the first value on.
  std::uint32_t state = seed * 2654435761U + 1U;
  for (float& value : values) {
    state = state * 1664525U + 1013904223U;
    // The top 24 bits of the state over 2^24 give a value in [0, 1); taking 0.5 away centres it on
    // zero, so about half the samples are negative.
    const float unit = static_cast<float>(state >> 8) / 16777216.0F - 0.5F;
    // Scales by 1 to 64 picked from the state. For example, state % 7 == 3 scales by 8, so that
    // value lies in [-4, 4).
    value = unit * static_cast<float>(1U << (state % 7));
  }
  return values;
}

// ---- the plain loops: each kernel's order, written out ----

void plain_matmul(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c, std::size_t rows,
                  std::size_t inner, std::size_t columns) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < columns; ++j) {
      // Starts from the value already in C, so the loop accumulates instead of overwriting, and
      // adds over k upward. The product is rounded on its own before each add: one rounding per
      // step, which a kernel must match bit for bit.
      float sum = c[r * columns + j];
      for (std::size_t k = 0; k < inner; ++k) {
        const float product = a[r * inner + k] * b[k * columns + j];
        sum = sum + product;
      }
      c[r * columns + j] = sum;
    }
  }
}

std::vector<float> plain_layer_norm(const std::vector<float>& input, std::size_t columns, float epsilon) {
  std::vector<float> output(input.size());
  const float count = static_cast<float>(columns);
  for (std::size_t r = 0; r < input.size() / columns; ++r) {
    // Starting at -0.0 leaves the first element's bits as they are, because -0.0 + x is exactly x
    // even for x = -0.0. A start of +0 would turn an all -0.0 row into +0.
    float sum = -0.0F;
    for (std::size_t c = 0; c < columns; ++c) sum = sum + input[r * columns + c];
    const float mean = sum / count;
    float squares = -0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      const float deviation = input[r * columns + c] - mean;
      const float square = deviation * deviation;
      squares = squares + square;
    }
    // Epsilon is added after the variance is divided. The row is then scaled by the reciprocal
    // rather than divided by the denominator, and the two forms round differently.
    const float denominator = std::sqrt(squares / count + epsilon);
    const float scale = 1.0F / denominator;
    for (std::size_t c = 0; c < columns; ++c) output[r * columns + c] = (input[r * columns + c] - mean) * scale;
  }
  return output;
}

std::vector<float> plain_softmax(std::vector<float> values, std::size_t columns) {
  for (std::size_t r = 0; r < values.size() / columns; ++r) {
    // Because the test is a strict >, a NaN never becomes the maximum; only a larger ordinary
    // value replaces it.
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < columns; ++c)
      maximum = values[r * columns + c] > maximum ? values[r * columns + c] : maximum;
    // Each term is exp of a value at most zero, so it lies in (0, 1], and the maximum's own term
    // is exactly 1. The total is therefore at least 1 and the final division never divides by
    // zero.
    float total = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      values[r * columns + c] = std::exp(values[r * columns + c] - maximum);
      total = total + values[r * columns + c];
    }
    for (std::size_t c = 0; c < columns; ++c) values[r * columns + c] = values[r * columns + c] / total;
  }
  return values;
}

// Tanh form of GELU, with every intermediate held in a float so each step rounds in this order.
float plain_gelu(float x) {
  const float half = 0.5F * x;
  const float square = x * x;
  const float cube = x * square;
  const float scaled_cube = 0.044715F * cube;
  const float inner = x + scaled_cube;
  const float t = std::tanh(0.7978846F * inner);
  const float one_plus = 1.0F + t;
  return half * one_plus;
}

float plain_gelu_erf(float x) {
  const float half = 0.5F * x;
  // Multiplies by the float nearest 1/sqrt(2) rather than dividing by sqrt(2), which is the order
  // the erf kernel must reproduce.
  const float scaled = x * 0.70710677F;
  const float e = std::erf(scaled);
  const float one_plus = 1.0F + e;
  return half * one_plus;
}

// ---- the table ----

struct Shape3 {
  std::size_t rows;
  std::size_t inner;
  std::size_t columns;
};

// Rows, inner dimension and columns per case. Column counts of 1, 7, 17, 45 and 1023 leave a
// partial vector at the end of every row. {64, 64, 64} is the one regular shape.
const Shape3 AWKWARD_SHAPES[] = {
    {1, 1, 1},     {1, 5, 7},    {3, 1, 17},    {1, 300, 1023}, {9, 17, 1},  {13, 7, 17},
    {17, 1, 1023}, {8, 256, 32}, {37, 513, 45}, {130, 3, 7},    {2, 260, 1}, {64, 64, 64},
};

// Two layouts per reported path, one on 1 thread and one on 16, so each path is also checked when
// the work is split.
std::vector<KernelOptions> every_layout() {
  std::vector<KernelOptions> layouts;
  for (const KernelPath path : available_kernel_paths()) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{16}}) layouts.push_back({path, threads});
  }
  return layouts;
}

std::string layout_name(const KernelOptions& options) {
  // Dereferences the path, which every_layout always sets.
  return std::string(kernel_path_name(*options.path)) + " on " + std::to_string(options.threads) + " threads";
}

TEST(Kernels, MatmulAccumulateEqualsThePlainLoopOnEveryPath) {
  for (const Shape3& shape : AWKWARD_SHAPES) {
    const std::vector<float> a = sample(shape.rows * shape.inner, 1);
    const std::vector<float> b = sample(shape.inner * shape.columns, 2);
    std::vector<float> expected = sample(shape.rows * shape.columns, 3);
    // Keeps C as it was before the product, so each layout starts from the same values that the
    // plain loop started from.
    const std::vector<float> start = expected;
    plain_matmul(a, b, expected, shape.rows, shape.inner, shape.columns);
    for (const KernelOptions& options : every_layout()) {
      std::vector<float> c = start;
      // Arguments are A and its row stride, B and its stride, C and its stride, then the three
      // sizes. The strides equal inner and columns here because the matrices are dense.
      matmul_accumulate(a.data(), shape.inner, b.data(), shape.columns, c.data(), shape.columns, shape.rows,
                        shape.inner, shape.columns, options);
      EXPECT_EQ(bits(c), bits(expected)) << shape.rows << " x " << shape.inner << " x " << shape.columns << ", "
                                         << layout_name(options);
    }
  }
}

// A block of larger matrices through the strides, from +0 as the whole product starts: only
// the block changes, the rest of C keeps its values.
TEST(Kernels, MatmulAccumulateWorksOnBlocksThroughStrides) {
  constexpr std::size_t ROWS = 19;
  constexpr std::size_t INNER = 23;
  constexpr std::size_t COLUMNS = 41;
  const std::vector<float> a = sample(ROWS * 30, 4);   // the block is columns 5 .. 27 of A
  const std::vector<float> b = sample(INNER * 50, 5);  // and columns 3 .. 43 of B
  std::vector<float> packed_a;
  std::vector<float> packed_b;
  // Copies the block out densely so the plain loop, which has no strides, can compute the expected
  // block.
  for (std::size_t r = 0; r < ROWS; ++r) packed_a.insert(packed_a.end(), &a[r * 30 + 5], &a[r * 30 + 5 + INNER]);
  for (std::size_t k = 0; k < INNER; ++k) packed_b.insert(packed_b.end(), &b[k * 50 + 3], &b[k * 50 + 3 + COLUMNS]);
  std::vector<float> expected(ROWS * COLUMNS, 0.0F);
  plain_matmul(packed_a, packed_b, expected, ROWS, INNER, COLUMNS);
  for (const KernelOptions& options : every_layout()) {
    // Every byte outside the block holds -1, so any write past the block's 41 columns or into
    // another row shows up.
    std::vector<float> c(ROWS * 60, -1.0F);  // the block is columns 10 .. 50 of C
    for (std::size_t r = 0; r < ROWS; ++r) std::fill_n(&c[r * 60 + 10], COLUMNS, 0.0F);
    // Each pointer starts at its block's first column, and each stride is the full row width of
    // the larger matrix: 30, 50 and 60.
    matmul_accumulate(&a[5], 30, &b[3], 50, &c[10], 60, ROWS, INNER, COLUMNS, options);
    for (std::size_t r = 0; r < ROWS; ++r) {
      for (std::size_t j = 0; j < 60; ++j) {
        const bool inside = j >= 10 && j < 10 + COLUMNS;
        const float want = inside ? expected[r * COLUMNS + j - 10] : -1.0F;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(c[r * 60 + j]), std::bit_cast<std::uint32_t>(want))
            << "(" << r << ", " << j << "), " << layout_name(options);
      }
    }
  }
}

TEST(Kernels, MatmulAccumulateOfNoInnerDimensionLeavesC) {
  std::vector<float> c{-0.0F, 1.5F};
  // With an inner dimension of 0 the null A and B must not be read. C must keep its bits,
  // including the sign of -0.0, which adding a +0 product would lose.
  matmul_accumulate(nullptr, 0, nullptr, 2, c.data(), 2, 1, 0, 2);
  EXPECT_EQ(bits(c), bits({-0.0F, 1.5F}));
}

TEST(Kernels, RowKernelsEqualThePlainLoopsOnEveryPath) {
  for (const Shape3& shape : AWKWARD_SHAPES) {
    const std::size_t columns = shape.columns;
    const std::vector<float> input = sample(shape.rows * columns, 6);
    const std::vector<float> other = sample(shape.rows * columns, 7);
    const std::vector<float> expected_norm = plain_layer_norm(input, columns, 1e-5F);
    // plain_softmax takes its argument by value, so input stays unchanged for the other
    // expectations.
    const std::vector<float> expected_softmax = plain_softmax(input, columns);
    std::vector<float> expected_gelu;
    std::vector<float> expected_add;
    std::vector<float> expected_mul;
    std::vector<float> expected_gelu_erf;
    std::vector<float> expected_relu;
    std::vector<float> expected_sub;
    std::vector<float> expected_div;
    for (std::size_t i = 0; i < input.size(); ++i) {
      expected_gelu.push_back(plain_gelu(input[i]));
      expected_add.push_back(input[i] + other[i]);
      expected_mul.push_back(input[i] * other[i]);
      expected_gelu_erf.push_back(plain_gelu_erf(input[i]));
      // The comparison is false for -0.0 and for NaN, so both pass through unchanged.
      expected_relu.push_back(input[i] < 0.0F ? 0.0F : input[i]);
      expected_sub.push_back(input[i] - other[i]);
      expected_div.push_back(input[i] / other[i]);
    }
    for (const KernelOptions& options : every_layout()) {
      const std::string where =
          std::to_string(shape.rows) + " x " + std::to_string(columns) + ", " + layout_name(options);
      std::vector<float> out(input.size());
      layer_norm_rows(input, out, columns, 1e-5F, options);
      EXPECT_EQ(bits(out), bits(expected_norm)) << "layer norm, " << where;
      // Softmax works in place, so out must hold the input again first. The element kernels below
      // write every element of out, so they need no reset.
      out = input;
      softmax_rows_in_place(out, columns, options);
      EXPECT_EQ(bits(out), bits(expected_softmax)) << "softmax, " << where;
      gelu_elements(input, out, options);
      EXPECT_EQ(bits(out), bits(expected_gelu)) << "gelu, " << where;
      add_elements(input, other, out, options);
      EXPECT_EQ(bits(out), bits(expected_add)) << "add, " << where;
      multiply_elements(input, other, out, options);
      EXPECT_EQ(bits(out), bits(expected_mul)) << "multiply, " << where;
      gelu_erf_elements(input, out, options);
      EXPECT_EQ(bits(out), bits(expected_gelu_erf)) << "gelu_erf, " << where;
      relu_elements(input, out, options);
      EXPECT_EQ(bits(out), bits(expected_relu)) << "relu, " << where;
      subtract_elements(input, other, out, options);
      EXPECT_EQ(bits(out), bits(expected_sub)) << "subtract, " << where;
      divide_elements(input, other, out, options);
      EXPECT_EQ(bits(out), bits(expected_div)) << "divide, " << where;
    }
  }
}

// Large enough that every kernel spreads over threads, and in place.
TEST(Kernels, ThreadedRowKernelsWorkInPlace) {
  const std::size_t columns = 257;
  const std::vector<float> input = sample(300 * columns, 8);
  std::vector<float> out = input;
  // The same vector serves as input and output, on 300 rows of 257 columns (77,100 values), with
  // the path left unset.
  layer_norm_rows(out, out, columns, 1e-5F, {.path = std::nullopt, .threads = 16});
  EXPECT_EQ(bits(out), bits(plain_layer_norm(input, columns, 1e-5F)));
  out = input;
  gelu_elements(out, out, {.path = std::nullopt, .threads = 16});
  // Stops at the first mismatch rather than reporting all 77,100.
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(out[i], plain_gelu(input[i])) << i;
}

TEST(Kernels, PathsArePortableFirstAndNamed) {
  const std::vector<KernelPath> paths = available_kernel_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), KernelPath::Portable);
#if defined(__x86_64__)
  // On x86-64 the list must match the CPU's feature report both ways: a path that is reported must
  // be listed, and a path that is not reported must be absent.
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0,
            std::find(paths.begin(), paths.end(), KernelPath::Avx2) != paths.end());
  EXPECT_EQ(__builtin_cpu_supports("avx512f") != 0,
            std::find(paths.begin(), paths.end(), KernelPath::Avx512) != paths.end());
#endif
  EXPECT_EQ(kernel_path_name(KernelPath::Portable), "portable");
  EXPECT_EQ(kernel_path_name(KernelPath::Avx2), "avx2");
  EXPECT_EQ(kernel_path_name(KernelPath::Avx512), "avx512");
}

TEST(Kernels, GeluOfSpecialValues) {
  // Requires +0 exactly, not -0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(gelu(0.0F)), 0U);
  EXPECT_EQ(gelu(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(gelu(std::numeric_limits<float>::quiet_NaN())));
}

// The erf form against its definition in double precision: within a few float roundings.
TEST(Kernels, GeluErfFollowsItsDefinition) {
  // Steps of 1/64 from -6.25 to 6.25, which is 801 points including 0.
  for (int i = -400; i <= 400; ++i) {
    const float x = static_cast<float>(i) / 64.0F;
    const double exact = 0.5 * static_cast<double>(x) * (1.0 + std::erf(static_cast<double>(x) / std::sqrt(2.0)));
    // The tolerance is absolute below magnitude 1 and relative above it. For example, an exact
    // value of 6.25 allows 2.5e-6.
    EXPECT_NEAR(gelu_erf(x), exact, 4e-7 * std::max(1.0, std::abs(exact))) << x;
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(gelu_erf(0.0F)), 0U);
  EXPECT_EQ(gelu_erf(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(gelu_erf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(Kernels, ReluOfSpecialValues) {
  const std::vector<float> input{-0.0F, std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::infinity(), 2.5F};
  std::vector<float> out(input.size());
  relu_elements(input, out);
  // -0.0 keeps its sign bit, while -infinity becomes +0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), std::bit_cast<std::uint32_t>(-0.0F));
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_EQ(bits({out[2], out[3]}), bits({0.0F, 2.5F}));
}

}  // namespace
}  // namespace velk_compiler
