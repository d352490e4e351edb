// The simulator at the chip's full size: the encoder block and the 12-layer BERT-base stack
// (sequence 128, hidden 768, 12 heads, feed-forward 3072) on all 1472 tiles run clean, every
// launch in exactly the cycles its cost says. Full scale, so it runs in optimised builds only,
// labelled full_scale.
#include <gtest/gtest.h>

#include "velk_compiler/encoder.hpp"
#include "velk_compiler/program.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_sim {
namespace {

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
  const velk_compiler::EncoderConfig bert_base{.sequence = 128, .hidden = 768, .heads = 12, .feed_forward = 3072};
  expect_clean_on_the_whole_chip(*velk_compiler::encoder_stack(bert_base, 12));
}

}  // namespace
}  // namespace velk_sim
