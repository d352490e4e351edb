// The runnable plan at BERT-base size (sequence 128, hidden 768, 12 heads, feed-forward 3072)
// on all 1472 tiles, one block and the 12-layer stack: build_runnable_program, the simulation of
// the program it builds and evaluate of the same graph, both on every core, side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "stack_values.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_sim/runnable_simulator.hpp"

namespace {

constexpr velk_compiler::EncoderConfig BERT_BASE{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
// Only the tile count is set here; the other compiler options keep their defaults.
constexpr velk_compiler::CompilerOptions WHOLE_CHIP{.tile_count = 1472};

// hardware_concurrency may report 0 when the core count is unknown, so the max keeps at least one
// thread.
std::size_t every_core() { return std::max(1U, std::thread::hardware_concurrency()); }

velk_compiler::Graph bert_base(std::size_t layers) {
  // One layer is built with encoder_graph and more than one with encoder_stack.
  return layers == 1 ? *velk_compiler::encoder_graph(BERT_BASE) : *velk_compiler::encoder_stack(BERT_BASE, layers);
}

// Argument: the layers.
void BM_BuildRunnableBertBase(benchmark::State& state) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  // The topology and graph are built before the loop, so each iteration times only
  // build_runnable_program.
  const velk_compiler::Graph graph = bert_base(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk_compiler::build_runnable_program(graph, WHOLE_CHIP, r77));
}
BENCHMARK(BM_BuildRunnableBertBase)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_SimulateRunnableBertBaseOnEveryCore(benchmark::State& state) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Graph graph = bert_base(static_cast<std::size_t>(state.range(0)));
  // The program and the given values are made once, outside the timed loop, so the iterations
  // measure only the simulation.
  const velk_compiler::RunnableProgram program = *velk_compiler::build_runnable_program(graph, WHOLE_CHIP, r77);
  const velk_compiler::TensorValues given =
      velk_compiler::testing_values::stack_values(BERT_BASE, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto run = velk_sim::simulate_runnable(program, r77, given, velk_sim::SimulateOptions{false, every_core()});
    // A failed run, or one that is not clean, marks the benchmark as skipped with an error instead
    // of reporting a time.
    if (!run || !run->simulation.clean()) state.SkipWithError("the program does not simulate clean");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_SimulateRunnableBertBaseOnEveryCore)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_EvaluateBertBaseOnEveryCore(benchmark::State& state) {
  const velk_compiler::Graph graph = bert_base(static_cast<std::size_t>(state.range(0)));
  const velk_compiler::TensorValues given =
      velk_compiler::testing_values::stack_values(BERT_BASE, static_cast<std::size_t>(state.range(0)));
  // With no fixed path, evaluate picks the kernel path itself; the thread count matches the
  // simulation's, so the two rows compare on the same cores.
  const velk_compiler::KernelOptions options{.path = std::nullopt, .threads = every_core()};
  for (auto _ : state) benchmark::DoNotOptimize(velk_compiler::evaluate(graph, given, options));
}
// The same two layer counts as the build and simulation benchmarks, so the three sets of rows line
// up.
BENCHMARK(BM_EvaluateBertBaseOnEveryCore)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
