// A runnable program simulated with its tiles' kernel steps on several threads, small enough for
// ThreadSanitizer (the tsan preset runs it): the run equals the run on one thread, outputs,
// launches and kernel steps alike.
#include <gtest/gtest.h>

#include "stack_values.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/topology.hpp"
#include "velk_sim/runnable_simulator.hpp"

namespace velk_sim {
namespace {

TEST(ThreadedSimulation, TheEncoderOnManyThreadsRunsAsOnOne) {
  const velk_compiler::EncoderConfig config{};
  const velk_compiler::Graph graph = *velk_compiler::encoder_graph(config);
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  const velk_compiler::Result<velk_compiler::RunnableProgram> program =
      velk_compiler::build_runnable_program(graph, velk_compiler::CompilerOptions{.tile_count = 16}, r77);
  ASSERT_TRUE(program) << program.error();
  const velk_compiler::TensorValues given = velk_compiler::testing_values::stack_values(config, 1);

  const velk_compiler::Result<RunnableSimulation> one = simulate_runnable(*program, r77, given, {false, 1});
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(one->simulation.clean());
  EXPECT_EQ(simulate_runnable(*program, r77, given, {false, 4}), one);
}

}  // namespace
}  // namespace velk_sim
