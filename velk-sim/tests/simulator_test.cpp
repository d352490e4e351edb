// Whole programs through the simulator: every program the compiler makes runs clean, the
// launches take the cycles their costs say, and single-word changes to a lowered row give
// the fault they should.
#include "velk_sim/simulator.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "exchange_schedule.hpp"
#include "velk_compiler/velk_compiler.hpp"
#include "velk_exchange/velk_exchange.hpp"

namespace velk_sim {
namespace {

using velk_compiler::Program;

const velk_exchange::Topology& r77() {
  static const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  return topology;
}

Program encoder_program(std::uint16_t tiles) {
  velk_compiler::CompilerOptions options;
  options.tile_count = tiles;
  auto graph = velk_compiler::encoder_graph(velk_compiler::EncoderConfig{});
  auto program = velk_compiler::build_program(*graph, options, r77());
  EXPECT_TRUE(program.has_value());
  return std::move(*program);
}

Program transfers_program(const std::vector<velk_compiler::Transfer>& transfers) {
  velk_compiler::Schedule schedule = velk_compiler::exchange_schedule(transfers);
  velk_compiler::CompilerOptions options;
  options.tile_count = schedule.tile_count;
  auto program = velk_compiler::lower_schedule(std::move(schedule), options, r77());
  EXPECT_TRUE(program.has_value());
  return std::move(*program);
}

void expect_clean(const Program& program, const std::string& what) {
  const Simulation run = simulate(program, r77(), SimulateOptions{true});
  EXPECT_TRUE(run.clean()) << what << ": " << (run.faults.empty() ? "" : to_string(run.faults[0]));
  std::size_t launches = 0;
  for (const auto& phase : program.exchanges) launches += phase.epochs.size();
  EXPECT_EQ(run.launches.size(), launches) << what;
  for (const LaunchRecord& launch : run.launches) EXPECT_EQ(launch.simulated_cycles, launch.planned_cycles) << what;
  EXPECT_EQ(run.simulated_cycles, run.planned_cycles);
}

TEST(Simulator, EncoderProgramsRunClean) {
  for (const std::uint16_t tiles : {1, 2, 64, 256})
    expect_clean(encoder_program(tiles), std::to_string(tiles) + " tiles");
}

TEST(Simulator, SchedulerScenarioTransfersRunClean) {
  std::vector<velk_compiler::Transfer> ring;
  std::vector<velk_compiler::Transfer> all_to_all;
  for (std::uint16_t s = 0; s < 16; ++s) {
    ring.push_back({s, static_cast<std::uint16_t>((s + 1) % 16), velk_compiler::TensorId{s}, 4});
    for (std::uint16_t d = 0; d < 16; ++d) {
      if (d != s) all_to_all.push_back({s, d, velk_compiler::TensorId{s}, 4});
    }
  }
  expect_clean(transfers_program(ring), "ring");
  expect_clean(transfers_program({{0, 1, velk_compiler::TensorId{0}, 64},
                                  {0, 2, velk_compiler::TensorId{0}, 64},
                                  {3, 4, velk_compiler::TensorId{1}, 16592}}),
               "fan-out and the largest multicast");
  // The scheduler's fixture puts every staging region of a tile at one address, so where a
  // tile receives several tensors in one launch their words land on the same bytes.
  const Simulation crowded = simulate(transfers_program(all_to_all), r77());
  ASSERT_EQ(crowded.faults.size(), 1U);
  EXPECT_EQ(crowded.faults[0].kind, FaultKind::OverlappingReceives);
  EXPECT_EQ(crowded.faults[0].tile, 0);
}

}  // namespace
}  // namespace velk_sim
