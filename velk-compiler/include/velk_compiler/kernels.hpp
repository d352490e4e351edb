// The arithmetic kernels of the project: the matrix product, layer normalisation, softmax,
// GELU in both forms, ReLU and the element-wise add, subtract, multiply and divide in 32-bit floating point. The golden
// evaluation, the encoder's host reference and the simulator all compute with these, so each operation has exactly one
// definition of its bits.
//
// Every kernel states its order of operations below, and that order is all that decides its
// results: each float operation is rounded on its own (a product is rounded before it is
// added, nothing is fused into a multiply-add or reassociated), and exp, tanh and erf are the
// platform library's float functions. How the work is laid out (register blocks, cache
// blocks, SIMD lanes, threads) never changes a bit: a sum is never split, only its
// neighbours are computed alongside it. The same call therefore gives the same bits on
// every path and with any number of threads.
//
// Matrices are row-major: element (r, c) of a matrix with row stride s is at r*s + c.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velk_compiler {

// The instruction sets a kernel can run on. Portable uses only what every x86-64 processor
// (or, elsewhere, the compiler's generic vectors) has; Avx2 and Avx512 need the processor's
// AVX2 or AVX-512F.
enum class KernelPath { Portable, Avx2, Avx512 };

// The paths this processor runs, Portable first, each faster than the one before.
[[nodiscard]] std::vector<KernelPath> available_kernel_paths();

// "portable", "avx2", "avx512".
[[nodiscard]] std::string_view kernel_path_name(KernelPath path);

// How a kernel lays out its work; none of it changes a result.
struct KernelOptions {
  // Nothing: the fastest path of this processor. A path it cannot run is replaced by the
  // fastest one it can.
  std::optional<KernelPath> path;
  // Threads to spread independent rows or columns over; 0 counts as 1. Small work runs on
  // the calling thread alone.
  std::size_t threads = 1;
  bool operator==(const KernelOptions&) const = default;
};

// C += A·B on blocks of larger matrices: A is rows x inner (row stride a_stride), B is
// inner x columns (row stride b_stride), C is rows x columns (row stride c_stride) and must
// not overlap A or B. For each element of C, for k ascending from 0 below inner:
//   c(r, j) = c(r, j) + a(r, k) * b(k, j)
// the product rounded, then the sum rounded, starting from whatever C holds (the whole
// product starts from C = +0). An inner dimension of 0 leaves C as it is.
void matmul_accumulate(const float* a, std::size_t a_stride, const float* b, std::size_t b_stride, float* c,
                       std::size_t c_stride, std::size_t rows, std::size_t inner, std::size_t columns,
                       const KernelOptions& options = {});

// Each row of `columns` values normalised to zero mean and unit population variance, with no
// gain or bias. Per row, in this order:
//   sum = -0, then sum = sum + x for each x in column order; mean = sum / columns
//   squares = -0, then squares = squares + (x - mean) * (x - mean) in column order
//   variance = squares / columns; scale = 1 / sqrt(variance + epsilon)
//   output x' = (x - mean) * scale
// Both sums start from -0 so that a row of negative zeros normalises to +0. `output` may be
// `input`; both hold whole rows (a size that is a multiple of columns; columns > 0).
void layer_norm_rows(std::span<const float> input, std::span<float> output, std::size_t columns, float epsilon,
                     const KernelOptions& options = {});

// Each row of `columns` values replaced by its softmax, in place. Per row, in this order:
//   maximum = -infinity, then maximum = x wherever x > maximum, in column order (a NaN
//   never becomes the maximum)
//   total = +0, then for each x in column order: x = exp(x - maximum); total = total + x
//   x = x / total for each x
// `values` holds whole rows (a size that is a multiple of columns; columns > 0).
void softmax_rows_in_place(std::span<float> values, std::size_t columns, const KernelOptions& options = {});

// The softmax of every line of `length` elements `inner` apart, in place: `values` holds groups
// of length × inner elements, and line (g, i) is the elements g·length·inner + j·inner + i, j
// below length. Each line is computed as softmax_rows_in_place computes a row (with inner = 1
// the lines are the rows of one call).
void softmax_lines_in_place(std::span<float> values, std::size_t length, std::size_t inner,
                            const KernelOptions& options = {});

// The tanh form of GELU, in this order: a = 0.5 * x; cube = x * (x * x);
// inner = x + 0.044715 * cube; t = tanh(0.7978846 * inner); result a * (1 + t).
[[nodiscard]] float gelu(float value);

// output[i] = gelu(input[i]); `output` may be `input`; equal sizes.
void gelu_elements(std::span<const float> input, std::span<float> output, const KernelOptions& options = {});

// The exact erf form of GELU, in this order: a = 0.5 * x; t = erf(x * 0.70710677) (x times
// the float nearest 1/sqrt(2), with the platform's erff); result a * (1 + t).
[[nodiscard]] float gelu_erf(float value);

// output[i] = gelu_erf(input[i]); `output` may be `input`; equal sizes.
void gelu_erf_elements(std::span<const float> input, std::span<float> output, const KernelOptions& options = {});

// output[i] = 0 where input[i] < 0, else input[i] (a NaN stays NaN, -0 stays -0); `output` may
// be `input`; equal sizes.
void relu_elements(std::span<const float> input, std::span<float> output, const KernelOptions& options = {});

// output[i] = left[i] + right[i], left first; equal sizes, `output` may be either operand.
void add_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                  const KernelOptions& options = {});

// output[i] = left[i] * right[i], left first; equal sizes, `output` may be either operand.
void multiply_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                       const KernelOptions& options = {});

// output[i] = left[i] - right[i]; equal sizes, `output` may be either operand.
void subtract_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                       const KernelOptions& options = {});

// output[i] = left[i] / right[i]; equal sizes, `output` may be either operand.
void divide_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                     const KernelOptions& options = {});

}  // namespace velk_compiler
