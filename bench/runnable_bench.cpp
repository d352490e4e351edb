// The runnable plan at BERT-base size (sequence 128, hidden 768, 12 heads, feed-forward 3072)
// on all 1472 tiles, one block: build_runnable_program, the simulation of the program it builds,
// and evaluate of the same graph on every core, side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/reference.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_sim/runnable_simulator.hpp"

namespace {

constexpr velk_compiler::EncoderConfig BERT_BASE{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
constexpr velk_compiler::CompilerOptions WHOLE_CHIP{.tile_count = 1472};

velk_compiler::TensorValues block_values(const velk_compiler::Graph& graph) {
  velk_compiler::TensorValues given = velk_compiler::EncoderWeights::deterministic(BERT_BASE).values_for(graph);
  std::vector<float>& input = given["input"];
  input.resize(std::size_t{BERT_BASE.sequence} * BERT_BASE.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 48.0F - 1.0F;
  return given;
}

void BM_BuildRunnableBertBaseBlock(benchmark::State& state) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Graph graph = *velk_compiler::encoder_graph(BERT_BASE);
  for (auto _ : state) benchmark::DoNotOptimize(velk_compiler::build_runnable_program(graph, WHOLE_CHIP, r77));
}
BENCHMARK(BM_BuildRunnableBertBaseBlock)->Unit(benchmark::kMillisecond);

void BM_SimulateRunnableBertBaseBlock(benchmark::State& state) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Graph graph = *velk_compiler::encoder_graph(BERT_BASE);
  const velk_compiler::RunnableProgram program = *velk_compiler::build_runnable_program(graph, WHOLE_CHIP, r77);
  const velk_compiler::TensorValues given = block_values(graph);
  for (auto _ : state) {
    const auto run = velk_sim::simulate_runnable(program, r77, given);
    if (!run || !run->simulation.clean()) state.SkipWithError("the block does not simulate clean");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_SimulateRunnableBertBaseBlock)->Unit(benchmark::kMillisecond);

void BM_EvaluateBertBaseBlockOnEveryCore(benchmark::State& state) {
  const velk_compiler::Graph graph = *velk_compiler::encoder_graph(BERT_BASE);
  const velk_compiler::TensorValues given = block_values(graph);
  const velk_compiler::KernelOptions every_core{.path = std::nullopt,
                                                .threads = std::max(1U, std::thread::hardware_concurrency())};
  for (auto _ : state) benchmark::DoNotOptimize(velk_compiler::evaluate(graph, given, every_core));
}
BENCHMARK(BM_EvaluateBertBaseBlockOnEveryCore)->Unit(benchmark::kMillisecond);

}  // namespace
