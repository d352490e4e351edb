// The simulator at the chip's full size: the encoder block and the 12-layer BERT-base stack
// (sequence 128, hidden 768, 12 heads, feed-forward 3072) on all 1472 tiles run clean, every
// launch in exactly the cycles its cost says; in the runnable plan, one BERT-base block and the
// 12-layer stack on every tile compute the evaluation's bits. Full scale, so it runs in optimised
// builds only, labelled full_scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stack_values.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/program.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_sim/runnable_simulator.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_sim {
namespace {

constexpr velk_compiler::EncoderConfig BERT_BASE{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};

void expect_clean_on_the_whole_chip(const velk_compiler::Graph& graph) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::CompilerOptions options{.tile_count = 1472};
  const velk_compiler::Result<velk_compiler::Program> program = velk_compiler::build_program(graph, options, r77);
  ASSERT_TRUE(program) << program.error();
  const Simulation run = simulate(*program, r77, SimulateOptions{true});
  EXPECT_TRUE(run.clean()) << to_string(run.faults.front());
  EXPECT_FALSE(run.launches.empty());
  for (const LaunchRecord& launch : run.launches) EXPECT_EQ(launch.simulated_cycles, launch.planned_cycles);
}

TEST(SimulateFullScale, EncoderBlockOnEveryTile) {
  expect_clean_on_the_whole_chip(*velk_compiler::encoder_graph(velk_compiler::EncoderConfig{}));
}

TEST(SimulateFullScale, BertBaseStackOnEveryTile) {
  expect_clean_on_the_whole_chip(*velk_compiler::encoder_stack(BERT_BASE, 12));
}

// The runnable program of the graph of `layers` layers on every tile, simulated with the stack's
// fixed values (stack_values.hpp), against evaluate: `output` bit for bit.
void expect_runnable_equals_the_evaluation(const velk_compiler::Graph& graph, std::size_t layers,
                                           const std::string& output) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Result<velk_compiler::RunnableProgram> program =
      velk_compiler::build_runnable_program(graph, velk_compiler::CompilerOptions{.tile_count = 1472}, r77);
  ASSERT_TRUE(program) << program.error();
  const velk_compiler::Result<void> verified = velk_compiler::verify_runnable_program(*program);
  ASSERT_TRUE(verified) << verified.error();
  const velk_compiler::TensorValues given = velk_compiler::testing_values::stack_values(BERT_BASE, layers);
  const velk_compiler::Result<RunnableSimulation> run = simulate_runnable(
      *program, r77, given, SimulateOptions{false, std::max(1U, std::thread::hardware_concurrency())});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->simulation.clean()) << to_string(run->simulation.faults.front());
  const velk_compiler::Result<velk_compiler::TensorValues> golden = velk_compiler::evaluate(graph, given);
  ASSERT_TRUE(golden) << golden.error();
  const std::vector<float>& got = run->outputs.at(output);
  const std::vector<float>& want = golden->at(output);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
}

TEST(SimulateFullScale, RunnableBertBaseBlockOnEveryTileEqualsTheEvaluation) {
  expect_runnable_equals_the_evaluation(*velk_compiler::encoder_graph(BERT_BASE), 1, "ffn_residual");
}

TEST(SimulateFullScale, RunnableBertBaseStackOnEveryTileEqualsTheEvaluation) {
  expect_runnable_equals_the_evaluation(*velk_compiler::encoder_stack(BERT_BASE, 12), 12, "l11_ffn_residual");
}

}  // namespace
}  // namespace velk_sim
