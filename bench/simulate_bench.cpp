// The simulator beside the compiler, on the 12-layer BERT-base stack over all 1472 tiles:
// build_program of the stack, and the simulation of the program it builds (every launch from
// every tile's words, with the transfers and staged bytes checked).
#include <benchmark/benchmark.h>

#include "velk_compiler/encoder.hpp"
#include "velk_compiler/program.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_sim/simulator.hpp"

namespace {

constexpr velk_compiler::EncoderConfig BERT_BASE{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
constexpr velk_compiler::CompilerOptions WHOLE_CHIP{.tile_count = 1472};

void BM_BuildProgramBertBaseStack(benchmark::State& state) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Graph graph = *velk_compiler::encoder_stack(BERT_BASE, 12);
  for (auto _ : state) benchmark::DoNotOptimize(velk_compiler::build_program(graph, WHOLE_CHIP, r77));
}
BENCHMARK(BM_BuildProgramBertBaseStack)->Unit(benchmark::kMillisecond);

void BM_SimulateBertBaseStack(benchmark::State& state) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Program program =
      *velk_compiler::build_program(*velk_compiler::encoder_stack(BERT_BASE, 12), WHOLE_CHIP, r77);
  for (auto _ : state) {
    const velk_sim::Simulation run = velk_sim::simulate(program, r77);
    if (!run.clean()) state.SkipWithError("the stack does not simulate clean");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_SimulateBertBaseStack)->Unit(benchmark::kMillisecond);

}  // namespace
