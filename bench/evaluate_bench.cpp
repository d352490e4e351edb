// The golden evaluation: the 12-layer BERT-base stack (sequence 128, hidden 768, 12 heads,
// feed-forward 3072) on one thread and on every core, its largest matrix product on one core
// per kernel path, and the machine's peak for separate multiply and add, against which the
// product's rate is read.
//
// The peak: one core issuing only independent vector multiplies and adds (AVX-512 where the
// processor has it), each a separate instruction as the kernels use them, 24 independent
// accumulators so that no latency shows; "flops" counts each lane of each multiply and each
// add as one operation, as the products' figures do (2 per multiply-add).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/kernels.hpp"
#include "velk_compiler/reference.hpp"

namespace {

using namespace velk_compiler;

constexpr EncoderConfig BERT_BASE{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
constexpr std::size_t LAYERS = 12;

TensorValues bert_base_values() {
  const EncoderWeights weights = EncoderWeights::deterministic(BERT_BASE);
  TensorValues values;
  std::vector<float> input(BERT_BASE.sequence * BERT_BASE.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 19) - 9.0F) / 16.0F;
  values.emplace("l0_input", std::move(input));
  for (std::size_t layer = 0; layer < LAYERS; ++layer) {
    const std::string prefix = "l" + std::to_string(layer) + "_";
    for (const auto& [name, matrix] :
         {std::pair{"wq", &weights.wq}, std::pair{"wk", &weights.wk}, std::pair{"wv", &weights.wv},
          std::pair{"wo", &weights.wo}, std::pair{"w1", &weights.w1}, std::pair{"w2", &weights.w2}}) {
      values.emplace(prefix + name, *matrix);
    }
  }
  return values;
}

// Multiply-adds of one evaluation: per layer four H x H projections, the scores and the
// context (S x S x H each) and the two feed-forward products.
constexpr double bert_base_multiply_adds() {
  const double s = BERT_BASE.sequence;
  const double h = BERT_BASE.hidden;
  const double f = BERT_BASE.feed_forward;
  return LAYERS * (4 * s * h * h + 2 * s * s * h + 2 * s * h * f);
}

// state.range(0): threads, 0 for every core.
void BM_EvaluateBertBase(benchmark::State& state) {
  const Result<Graph> graph = encoder_stack(BERT_BASE, LAYERS);
  const TensorValues values = bert_base_values();
  const auto every_core = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads = state.range(0) == 0 ? every_core : static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Result<TensorValues> outputs = evaluate(*graph, values, {.path = std::nullopt, .threads = threads});
    if (!outputs) state.SkipWithError("evaluate failed");
    benchmark::DoNotOptimize(outputs);
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["flops"] =
      benchmark::Counter(2 * bert_base_multiply_adds(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EvaluateBertBase)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The feed-forward up projection, 128 x 768 times 768 x 3072, on one core; range(0) is the path.
void BM_MatmulOneCore(benchmark::State& state) {
  const auto path = static_cast<KernelPath>(state.range(0));
  const std::vector<KernelPath> available = available_kernel_paths();
  if (std::find(available.begin(), available.end(), path) == available.end()) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  const std::size_t m = 128;
  const std::size_t k = 768;
  const std::size_t n = 3072;
  const std::vector<float> a(m * k, 0.5F);
  const std::vector<float> b(k * n, 0.25F);
  std::vector<float> c(m * n);
  for (auto _ : state) {
    std::fill(c.begin(), c.end(), 0.0F);
    matmul_accumulate(a.data(), k, b.data(), n, c.data(), n, m, k, n, {.path = path, .threads = 1});
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(std::string(kernel_path_name(path)));
  state.counters["flops"] =
      benchmark::Counter(2.0 * static_cast<double>(m * k * n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MatmulOneCore)
    ->Arg(static_cast<int>(KernelPath::Portable))
    ->Arg(static_cast<int>(KernelPath::Avx2))
    ->Arg(static_cast<int>(KernelPath::Avx512))
    ->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
using Floats16 = float __attribute__((vector_size(64)));

// 24 independent chains of x = x * m, then x = x + a, per round: 48 vector instructions.
__attribute__((target("avx512f"), noinline)) void multiply_add_rounds(float* lanes, std::int64_t rounds) {
  Floats16 x[24];
  for (std::size_t i = 0; i < 24; ++i) {
    for (std::size_t l = 0; l < 16; ++l) x[i][l] = lanes[l];
  }
  const Floats16 scale = x[0] * 0.0F + 0.999999F;
  const Floats16 offset = x[0] * 0.0F + 1e-7F;
  for (std::int64_t round = 0; round < rounds; ++round) {
#pragma GCC unroll 24
    for (std::size_t i = 0; i < 24; ++i) x[i] = x[i] * scale;
#pragma GCC unroll 24
    for (std::size_t i = 0; i < 24; ++i) x[i] = x[i] + offset;
  }
  for (std::size_t i = 1; i < 24; ++i) x[0] = x[0] + x[i];
  for (std::size_t l = 0; l < 16; ++l) lanes[l] = x[0][l];
}

void BM_PeakSeparateMultiplyAdd(benchmark::State& state) {
  if (__builtin_cpu_supports("avx512f") == 0) {
    state.SkipWithError("no AVX-512");
    return;
  }
  constexpr std::int64_t ROUNDS = 1 << 16;
  std::vector<float> lanes(16, 1.0F);
  for (auto _ : state) {
    multiply_add_rounds(lanes.data(), ROUNDS);
    benchmark::DoNotOptimize(lanes.data());
  }
  state.counters["flops"] =
      benchmark::Counter(static_cast<double>(ROUNDS) * 48 * 16, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PeakSeparateMultiplyAdd)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
