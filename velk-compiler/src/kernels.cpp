// The arithmetic kernels. The build compiles this source with -ffp-contract=off and
// -fno-fast-math, so every multiply and add below is a separate, correctly rounded float
// operation, vector lanes included.
//
// The matrix product computes each element of C exactly as the plain loop would (start from
// C, add a(r, k) * b(k, j) for k ascending) but lays the work out for speed:
//   - a register block of MR rows by NR columns of C (NR a few SIMD vectors) is kept in
//     registers while k runs; each step broadcasts one a(r, k) per row and multiplies it by
//     the vectors of row k of B, then adds: every lane is one element's own sum;
//   - k runs in cache blocks of KC ascending: C is stored after a block and loaded before
//     the next, which rounds nothing (the sum is a float either way) and never reorders it;
//   - each block of B is packed into panels of NR columns (zero beyond the last column) and
//     each block of A into panels of MR rows (zero beyond the last row), so the inner loop
//     reads memory in order; the padding only feeds lanes whose results are thrown away;
//   - threads take disjoint ranges of column panels (or of row panels, when there are
//     fewer column panels than threads), each with its own packing buffers.
// The paths differ only in the vector width and the block shape, chosen by the processor
// at run time; each is compiled for its instruction set with a target attribute.
#include "velk_compiler/kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

static_assert(FLT_EVAL_METHOD == 0, "float expressions must be evaluated in float");
#if defined(__FAST_MATH__)
#error "kernels.cpp must be compiled without fast-math: its results are defined bit for bit"
#endif

#if defined(__x86_64__) || defined(__i386__)
#define VELK_X86_PATHS 1
#endif

namespace velk_compiler {
namespace {

// ---- threads ----

// Below this much work (multiply-adds or elements) a kernel stays on the calling thread:
// starting threads would cost more than it saves.
constexpr std::size_t MIN_WORK_PER_THREAD = std::size_t{1} << 15;

std::size_t thread_count(const KernelOptions& options, std::size_t units, std::size_t work) {
  const std::size_t by_work = std::max<std::size_t>(1, work / MIN_WORK_PER_THREAD);
  return std::max<std::size_t>(1, std::min({std::max<std::size_t>(options.threads, 1), units, by_work}));
}

// Runs body(begin, end) over `threads` contiguous, disjoint ranges covering [0, units), the
// first on the calling thread. Which thread computes a unit never changes its result.
template <class Body>
void split(std::size_t units, std::size_t threads, const Body& body) {
  if (threads <= 1) {
    body(std::size_t{0}, units);
    return;
  }
  const auto begin_of = [&](std::size_t part) { return units * part / threads; };
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (std::size_t part = 1; part < threads; ++part) {
    workers.emplace_back([&body, begin = begin_of(part), end = begin_of(part + 1)] { body(begin, end); });
  }
  body(begin_of(0), begin_of(1));
}

// ---- the matrix product ----

constexpr std::size_t KC = 256;  // inner-dimension block: an A panel and a B panel fit in L1

struct Operands {
  const float* a;
  std::size_t a_stride;
  const float* b;
  std::size_t b_stride;
  float* c;
  std::size_t c_stride;
  std::size_t rows;
  std::size_t inner;
  std::size_t columns;
};

// Rows k0 .. k0+kc-1 of B, columns j0 .. j1-1, as panels of NR columns: panel p holds
// b(k0 + k, j0 + p*NR + j) at p*kc*NR + k*NR + j, zero past column j1.
template <std::size_t NR>
[[gnu::always_inline]] inline void pack_b(const Operands& m, std::size_t k0, std::size_t kc, std::size_t j0,
                                          std::size_t j1, float* packed) {
  for (std::size_t j = j0; j < j1; j += NR) {
    const std::size_t width = std::min(NR, j1 - j);
    for (std::size_t k = 0; k < kc; ++k) {
      const float* source = m.b + (k0 + k) * m.b_stride + j;
      std::size_t c = 0;
      for (; c < width; ++c) packed[c] = source[c];
      for (; c < NR; ++c) packed[c] = 0.0F;
      packed += NR;
    }
  }
}

// Rows i0 .. i1-1 of A, columns k0 .. k0+kc-1, as panels of MR rows: panel p holds
// a(i0 + p*MR + r, k0 + k) at p*kc*MR + k*MR + r, zero past row i1.
template <std::size_t MR>
[[gnu::always_inline]] inline void pack_a(const Operands& m, std::size_t i0, std::size_t i1, std::size_t k0,
                                          std::size_t kc, float* packed) {
  for (std::size_t i = i0; i < i1; i += MR) {
    const std::size_t height = std::min(MR, i1 - i);
    for (std::size_t k = 0; k < kc; ++k) {
      std::size_t r = 0;
      for (; r < height; ++r) packed[r] = m.a[(i + r) * m.a_stride + k0 + k];
      for (; r < MR; ++r) packed[r] = 0.0F;
      packed += MR;
    }
  }
}

// The register block: c(r, j) = c(r, j) + a(r, k) * b(k, j) for k ascending below kc, over
// an MR x NV*lanes block of C at c (row stride ldc), from packed panels.
template <class V, std::size_t MR, std::size_t NV>
[[gnu::always_inline]] inline void block(const float* a_panel, const float* b_panel, std::size_t kc, float* c,
                                         std::size_t ldc) {
  constexpr std::size_t LANES = sizeof(V) / sizeof(float);
  // The loops over the block are unrolled so that the sums stay in registers.
  V sums[MR][NV];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) std::memcpy(&sums[r][v], c + r * ldc + v * LANES, sizeof(V));
  }
  for (std::size_t k = 0; k < kc; ++k) {
    V b[NV];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) std::memcpy(&b[v], b_panel + (k * NV + v) * LANES, sizeof(V));
#pragma GCC unroll 16
    for (std::size_t r = 0; r < MR; ++r) {
      const float a = a_panel[k * MR + r];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < NV; ++v) {
        const V product = a * b[v];
        sums[r][v] = sums[r][v] + product;
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < NV; ++v) std::memcpy(c + r * ldc + v * LANES, &sums[r][v], sizeof(V));
  }
}

// One register block at row i and column j of C, of `height` rows and `width` columns at
// most MR and NR: a partial block goes through a full-size copy of its part of C.
template <class V, std::size_t MR, std::size_t NV>
[[gnu::always_inline]] inline void block_at(const Operands& m, const float* a_panel, const float* b_panel,
                                            std::size_t kc, std::size_t i, std::size_t j, std::size_t height,
                                            std::size_t width) {
  constexpr std::size_t NR = NV * sizeof(V) / sizeof(float);
  float* c = m.c + i * m.c_stride + j;
  if (height == MR && width == NR) {
    block<V, MR, NV>(a_panel, b_panel, kc, c, m.c_stride);
    return;
  }
  float part[MR * NR] = {};
  for (std::size_t r = 0; r < height; ++r) std::memcpy(part + r * NR, c + r * m.c_stride, width * sizeof(float));
  block<V, MR, NV>(a_panel, b_panel, kc, part, NR);
  for (std::size_t r = 0; r < height; ++r) std::memcpy(c + r * m.c_stride, part + r * NR, width * sizeof(float));
}

// Rows i0 .. i1-1 and columns j0 .. j1-1 of C, all of k; i0 and j0 on block boundaries.
template <class V, std::size_t MR, std::size_t NV>
[[gnu::always_inline]] inline void product_part(const Operands& m, std::size_t i0, std::size_t i1, std::size_t j0,
                                                std::size_t j1) {
  constexpr std::size_t NR = NV * sizeof(V) / sizeof(float);
  const std::size_t row_panels = (i1 - i0 + MR - 1) / MR;
  const std::size_t column_panels = (j1 - j0 + NR - 1) / NR;
  std::vector<float> a_packed(row_panels * MR * std::min(KC, m.inner));
  std::vector<float> b_packed(column_panels * NR * std::min(KC, m.inner));
  for (std::size_t k0 = 0; k0 < m.inner; k0 += KC) {
    const std::size_t kc = std::min(KC, m.inner - k0);
    pack_a<MR>(m, i0, i1, k0, kc, a_packed.data());
    pack_b<NR>(m, k0, kc, j0, j1, b_packed.data());
    for (std::size_t q = 0; q < column_panels; ++q) {
      const std::size_t j = j0 + q * NR;
      for (std::size_t p = 0; p < row_panels; ++p) {
        const std::size_t i = i0 + p * MR;
        block_at<V, MR, NV>(m, a_packed.data() + p * kc * MR, b_packed.data() + q * kc * NR, kc, i, j,
                            std::min(MR, i1 - i), std::min(NR, j1 - j));
      }
    }
  }
}

// One path's product over rows i0 .. i1-1 and columns j0 .. j1-1 of C, with its block shape.
struct ProductPath {
  void (*part)(const Operands&, std::size_t, std::size_t, std::size_t, std::size_t);
  std::size_t block_rows;     // MR
  std::size_t block_columns;  // NR
};

// The whole product over threads: ranges of column panels, or of row panels when there
// are fewer column panels than threads. The part functions carry the target attribute of
// their path, so the work is compiled for it whichever thread runs it.
void product(const Operands& m, const ProductPath& path, std::size_t threads) {
  const std::size_t mr = path.block_rows;
  const std::size_t nr = path.block_columns;
  const std::size_t row_panels = (m.rows + mr - 1) / mr;
  const std::size_t column_panels = (m.columns + nr - 1) / nr;
  if (column_panels >= std::min(threads, row_panels)) {
    split(column_panels, std::min(threads, column_panels), [&](std::size_t begin, std::size_t end) {
      if (begin < end) path.part(m, 0, m.rows, begin * nr, std::min(end * nr, m.columns));
    });
  } else {
    split(row_panels, std::min(threads, row_panels), [&](std::size_t begin, std::size_t end) {
      if (begin < end) path.part(m, begin * mr, std::min(end * mr, m.rows), 0, m.columns);
    });
  }
}

using Floats4 = float __attribute__((vector_size(16)));

void part_portable(const Operands& m, std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
  product_part<Floats4, 4, 2>(m, i0, i1, j0, j1);
}
constexpr ProductPath PORTABLE{part_portable, 4, 8};

#if defined(VELK_X86_PATHS)
using Floats8 = float __attribute__((vector_size(32)));
using Floats16 = float __attribute__((vector_size(64)));

__attribute__((target("avx2"))) void part_avx2(const Operands& m, std::size_t i0, std::size_t i1, std::size_t j0,
                                               std::size_t j1) {
  product_part<Floats8, 4, 2>(m, i0, i1, j0, j1);
}
constexpr ProductPath AVX2{part_avx2, 4, 16};

__attribute__((target("avx512f"))) void part_avx512(const Operands& m, std::size_t i0, std::size_t i1, std::size_t j0,
                                                    std::size_t j1) {
  product_part<Floats16, 8, 2>(m, i0, i1, j0, j1);
}
constexpr ProductPath AVX512{part_avx512, 8, 32};
#endif

KernelPath chosen_path(const KernelOptions& options) {
  const std::vector<KernelPath> available = available_kernel_paths();
  if (options.path && std::ranges::find(available, *options.path) != available.end()) return *options.path;
  return available.back();
}

// ---- rows and elements ----

void normalise_row(std::span<const float> row, std::span<float> out, float epsilon) {
  const float count = static_cast<float>(row.size());
  float sum = -0.0F;
  for (const float x : row) sum = sum + x;
  const float mean = sum / count;
  float squares = -0.0F;
  for (const float x : row) {
    const float deviation = x - mean;
    squares = squares + deviation * deviation;
  }
  const float variance = squares / count;
  const float scale = 1.0F / std::sqrt(variance + epsilon);
  for (std::size_t c = 0; c < row.size(); ++c) out[c] = (row[c] - mean) * scale;
}

void softmax_row(std::span<float> row) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (const float x : row) {
    if (x > maximum) maximum = x;
  }
  float total = 0.0F;
  for (float& x : row) {
    x = std::exp(x - maximum);
    total = total + x;
  }
  for (float& x : row) x = x / total;
}

// body(begin, end) over element ranges of [0, count), spread as the options allow; `cost`
// weighs one element against a multiply-add.
template <class Body>
void over_elements(std::size_t count, std::size_t cost, const KernelOptions& options, const Body& body) {
  split(count, thread_count(options, count, count * cost), body);
}

}  // namespace

std::vector<KernelPath> available_kernel_paths() {
  std::vector<KernelPath> paths{KernelPath::Portable};
#if defined(VELK_X86_PATHS)
  if (__builtin_cpu_supports("avx2")) paths.push_back(KernelPath::Avx2);
  if (__builtin_cpu_supports("avx512f")) paths.push_back(KernelPath::Avx512);
#endif
  return paths;
}

std::string_view kernel_path_name(KernelPath path) {
  switch (path) {
    case KernelPath::Portable: return "portable";
    case KernelPath::Avx2: return "avx2";
    case KernelPath::Avx512: return "avx512";
  }
  return "portable";
}

void matmul_accumulate(const float* a, std::size_t a_stride, const float* b, std::size_t b_stride, float* c,
                       std::size_t c_stride, std::size_t rows, std::size_t inner, std::size_t columns,
                       const KernelOptions& options) {
  if (rows == 0 || inner == 0 || columns == 0) return;
  const Operands m{a, a_stride, b, b_stride, c, c_stride, rows, inner, columns};
  const std::size_t threads = thread_count(options, std::max(rows, columns), rows * inner * columns);
  switch (chosen_path(options)) {
    case KernelPath::Portable: product(m, PORTABLE, threads); return;
#if defined(VELK_X86_PATHS)
    case KernelPath::Avx2: product(m, AVX2, threads); return;
    case KernelPath::Avx512: product(m, AVX512, threads); return;
#else
    case KernelPath::Avx2:
    case KernelPath::Avx512: product(m, PORTABLE, threads); return;
#endif
  }
}

void layer_norm_rows(std::span<const float> input, std::span<float> output, std::size_t columns, float epsilon,
                     const KernelOptions& options) {
  const std::size_t rows = input.size() / columns;
  split(rows, thread_count(options, rows, input.size() * 4), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      normalise_row(input.subspan(r * columns, columns), output.subspan(r * columns, columns), epsilon);
    }
  });
}

void softmax_rows_in_place(std::span<float> values, std::size_t columns, const KernelOptions& options) {
  const std::size_t rows = values.size() / columns;
  split(rows, thread_count(options, rows, values.size() * 16), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) softmax_row(values.subspan(r * columns, columns));
  });
}

void softmax_lines_in_place(std::span<float> values, std::size_t length, std::size_t inner,
                            const KernelOptions& options) {
  if (inner == 1) {
    softmax_rows_in_place(values, length, options);
    return;
  }
  // A line that is not contiguous is gathered, normalised as one row and scattered back.
  std::vector<float> line(length);
  for (std::size_t start = 0; start + length * inner <= values.size(); start += length * inner) {
    for (std::size_t i = 0; i < inner; ++i) {
      for (std::size_t j = 0; j < length; ++j) line[j] = values[start + i + j * inner];
      softmax_rows_in_place(line, length);
      for (std::size_t j = 0; j < length; ++j) values[start + i + j * inner] = line[j];
    }
  }
}

float gelu(float value) {
  const float x = value;
  const float a = 0.5F * x;
  const float cube = x * (x * x);
  const float inner = x + 0.044715F * cube;
  const float t = std::tanh(0.7978846F * inner);
  return a * (1.0F + t);
}

void gelu_elements(std::span<const float> input, std::span<float> output, const KernelOptions& options) {
  over_elements(input.size(), 16, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = gelu(input[i]);
  });
}

void add_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                  const KernelOptions& options) {
  over_elements(left.size(), 1, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = left[i] + right[i];
  });
}

void multiply_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                       const KernelOptions& options) {
  over_elements(left.size(), 1, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = left[i] * right[i];
  });
}

void subtract_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                       const KernelOptions& options) {
  over_elements(left.size(), 1, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = left[i] - right[i];
  });
}

void divide_elements(std::span<const float> left, std::span<const float> right, std::span<float> output,
                     const KernelOptions& options) {
  over_elements(left.size(), 4, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = left[i] / right[i];
  });
}

float gelu_erf(float value) {
  const float x = value;
  const float a = 0.5F * x;
  const float t = std::erf(x * 0.70710677F);
  return a * (1.0F + t);
}

void gelu_erf_elements(std::span<const float> input, std::span<float> output, const KernelOptions& options) {
  over_elements(input.size(), 16, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = gelu_erf(input[i]);
  });
}

void relu_elements(std::span<const float> input, std::span<float> output, const KernelOptions& options) {
  over_elements(input.size(), 1, options, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) output[i] = input[i] < 0.0F ? 0.0F : input[i];
  });
}

}  // namespace velk_compiler
