// Whole programs through the simulator: every program the compiler makes runs clean, the
// launches take the cycles their costs say, and single-word changes to a lowered row give
// the fault they should.
#include "velk_sim/simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>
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

// Uses the default encoder configuration and returns the compiled program by move.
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
  // The tile count comes from the schedule, not from a fixed number.
  options.tile_count = schedule.tile_count;
  auto program = velk_compiler::lower_schedule(std::move(schedule), options, r77());
  EXPECT_TRUE(program.has_value());
  return std::move(*program);
}

void expect_clean(const Program& program, const std::string& what) {
  // Collects every fault, then checks one launch per epoch over all exchange phases, and that each
  // launch, and the whole run, takes its planned cycles.
  const Simulation run = simulate(program, r77(), SimulateOptions{true});
  EXPECT_TRUE(run.clean()) << what << ": " << (run.faults.empty() ? "" : to_string(run.faults[0]));
  std::size_t launches = 0;
  for (const auto& phase : program.exchanges) launches += phase.epochs.size();
  EXPECT_EQ(run.launches.size(), launches) << what;
  for (const LaunchRecord& launch : run.launches) EXPECT_EQ(launch.simulated_cycles, launch.planned_cycles) << what;
  EXPECT_EQ(run.simulated_cycles, run.planned_cycles);
}

TEST(Simulator, EncoderProgramsRunClean) {
  for (const std::uint16_t tiles : std::initializer_list<std::uint16_t>{1, 2, 64, 256}) {
    expect_clean(encoder_program(tiles), std::to_string(tiles) + " tiles");
  }
}

TEST(Simulator, SchedulerScenarioTransfersRunClean) {
  std::vector<velk_compiler::Transfer> ring;
  std::vector<velk_compiler::Transfer> all_to_all;
  for (std::uint16_t s = 0; s < 16; ++s) {
    // A ring of 16 tiles, one word each, with tile 15 sending to tile 0. The all-to-all adds 16 ×
    // 15 = 240 transfers, and each tile's tensor is named by its own index.
    ring.push_back({s, static_cast<std::uint16_t>((s + 1) % 16), velk_compiler::TensorId{s}, 4});
    for (std::uint16_t d = 0; d < 16; ++d) {
      if (d != s) all_to_all.push_back({s, d, velk_compiler::TensorId{s}, 4});
    }
  }
  expect_clean(transfers_program(ring), "ring");
  // Sizes are in bytes: 16 words to two receivers, and 16592 bytes, or 4148 words, in one
  // multicast.
  expect_clean(transfers_program({{0, 1, velk_compiler::TensorId{0}, 64},
                                  {0, 2, velk_compiler::TensorId{0}, 64},
                                  {3, 4, velk_compiler::TensorId{1}, 16592}}),
               "fan-out and the largest multicast");
  // The scheduler's fixture puts every staging region of a tile at one address, so where a
  // tile receives several tensors in one launch their words land on the same bytes.
  const Simulation crowded = simulate(transfers_program(all_to_all), r77());
  // Default options stop at the first fault, so exactly one is reported.
  ASSERT_EQ(crowded.faults.size(), 1U);
  EXPECT_EQ(crowded.faults[0].kind, FaultKind::OverlappingReceives);
  EXPECT_EQ(crowded.faults[0].tile, 0);
}

// A program whose one word of one tile's row of one launch is changed.
struct Change {
  const char* what;
  // Whether the edit goes into a receiving tile's row or into a sending tile's row.
  bool receiver;  // change a receiving tile's row, else a sending tile's
  int role_word;  // which word of the run: 0 its first word, 1 and 2 the frame's next ones
  std::uint32_t (*change)(std::uint32_t);
  // Any of these kinds passes; two are listed where either check can catch the change first.
  std::vector<FaultKind> kinds;  // the fault it may give, in the simulator's order of checks
  // False where the fault may be reported on the other end of the transfer.
  bool on_changed_tile;
};

std::uint32_t one_cycle_longer(std::uint32_t word) {
  std::uint32_t changed = word;
  // EXPECT that the advance field can hold the new value; the word is returned either way.
  EXPECT_TRUE(velk_exchange::set_instruction_advance(changed, velk_exchange::instruction_advance(word) + 1));
  return changed;
}
std::uint32_t one_cycle_shorter(std::uint32_t word) {
  std::uint32_t changed = word;
  EXPECT_TRUE(velk_exchange::set_instruction_advance(changed, velk_exchange::instruction_advance(word) - 1));
  return changed;
}
std::uint32_t low_address_bit(std::uint32_t word) { return word ^ 0x1U; }
std::uint32_t send_address_bit(std::uint32_t word) { return word ^ (0x1U << 3U); }
std::uint32_t one_more_word(std::uint32_t word) { return word + (1U << 14U); }  // an XPIC delay's a
std::uint32_t one_more_sent(std::uint32_t word) { return word + (1U << 21U); }  // a send's count
// Sets bits 14 to 17 of the address.
std::uint32_t far_address(std::uint32_t word) { return word | 0x3C000U; }
// Keeps the low 27 bits and sets the top bits to 0111.
std::uint32_t send_off(std::uint32_t word) { return (word & 0x07FFFFFFU) | 0x70000000U; }
std::uint32_t no_kind(std::uint32_t) { return 0x12345678U; }

TEST(Simulator, EverySingleWordChangeGivesItsFault) {
  // Receives of 16 and 32 words: the count word follows the select word, then the address.
  const Program base = transfers_program({{0, 1, velk_compiler::TensorId{0}, 64},
                                          {0, 2, velk_compiler::TensorId{0}, 64},
                                          {3, 4, velk_compiler::TensorId{1}, 128}});
  const Change changes[] = {
      {"select word one cycle late", true, 0, one_cycle_longer, {FaultKind::NoMatchingSend}, true},
      {"select word one cycle early", true, 0, one_cycle_shorter, {FaultKind::NoMatchingSend}, true},
      {"count one word more", true, 1, one_more_word, {FaultKind::CountMismatch}, true},
      {"receive address one word on",
       true,
       2,
       low_address_bit,
       {FaultKind::TransferMismatch, FaultKind::StagedBytes},
       true},
      {"receive address outside the window", true, 2, far_address, {FaultKind::ReceiveOutsideWindow}, true},
      {"closing delay one cycle longer", true, 3, one_cycle_longer, {FaultKind::RowsEndApart}, true},
      {"select word of no kind", true, 0, no_kind, {FaultKind::MalformedRow}, true},
      {"send address one word on", false, 0, send_address_bit, {FaultKind::TransferMismatch}, true},
      {"send one word more", false, 0, one_more_sent, {FaultKind::CountMismatch}, false},
      {"send made a send-off", false, 0, send_off, {FaultKind::SendOffWithoutSend}, true},
  };
  for (const Change& change : changes) {
    Program program = base;
    bool done = false;
    std::uint16_t changed_tile = 0;
    for (auto& tile_program : program.tile_programs) {
      for (auto& step : tile_program.steps) {
        auto* exchange = std::get_if<velk_compiler::ExchangeStep>(&step);
        // done stops the walk after the first edit, so exactly one word in the whole program
        // changes; idle rows are skipped.
        if (done || exchange == nullptr ||
            exchange->row == std::vector<std::uint32_t>(velk_compiler::IDLE_ROW.begin(), velk_compiler::IDLE_ROW.end()))
          continue;
        // The runs are decoded against the tile's physical id.
        auto runs = velk_exchange::read_exchange_runs(exchange->row, *r77().physical(tile_program.tile));
        ASSERT_TRUE(runs);
        std::uint32_t word = 0;
        if (change.receiver) {
          // Only a tile's first receive run, and only when its count is at most 51.
          if (runs->receives.empty() || runs->receives[0].count > 51) continue;
          word = runs->receives[0].word + static_cast<std::uint32_t>(change.role_word);
        } else {
          if (runs->sends.empty() || runs->sends[0].count > 64) continue;
          word = runs->sends[0].word;
        }
        // word is an index into the row: the run's first word plus the role offset.
        exchange->row[word] = change.change(exchange->row[word]);
        changed_tile = tile_program.tile;
        done = true;
      }
    }
    ASSERT_TRUE(done) << change.what;
    // Default options stop at the first fault.
    const Simulation run = simulate(program, r77());
    ASSERT_EQ(run.faults.size(), 1U) << change.what;
    const Fault& fault = run.faults[0];
    EXPECT_NE(std::ranges::find(change.kinds, fault.kind), change.kinds.end())
        << change.what << ": " << to_string(fault);
    if (change.on_changed_tile) {
      EXPECT_EQ(fault.tile, changed_tile) << change.what << ": " << to_string(fault);
    }
  }
}

TEST(Simulator, FaultsNameTheirPlace) {
  Program program = encoder_program(64);
  // Tile programs out of step with the schedule.
  Program missing = program;
  // Dropping tile 5's last step puts its program out of step with the schedule.
  missing.tile_programs[5].steps.pop_back();
  const Simulation run = simulate(missing, r77());
  ASSERT_FALSE(run.clean());
  EXPECT_EQ(run.faults[0].kind, FaultKind::ProgramOrder);
  EXPECT_EQ(run.faults[0].tile, 5);
  // rfind from position 0 checks that the text starts with tile 5, phase.
  EXPECT_EQ(to_string(run.faults[0]).rfind("tile 5, phase ", 0), 0U) << to_string(run.faults[0]);
  // Collecting every fault goes on past the first.
  Program twice = program;
  // Two tiles lose every step: collecting finds at least two faults, while the default stops at
  // one.
  twice.tile_programs[3].steps.clear();
  twice.tile_programs[9].steps.clear();
  EXPECT_GE(simulate(twice, r77(), SimulateOptions{true}).faults.size(), 2U);
  EXPECT_EQ(simulate(twice, r77()).faults.size(), 1U);
}

}  // namespace
}  // namespace velk_sim
