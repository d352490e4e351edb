// The whole-chip simulator: runs a compiled program from its records and its words.
//
// Every tile has a sparse memory (4 KiB pages, made on first touch). Before the first phase
// every home region of every input and weight holds its tensor's pattern (below); then the
// phases run in order. A compute step of the shares plan has no arithmetic: it fills its
// output's home with the output's pattern, so that later exchanges carry bytes that tell
// where they came from. An exchange launch runs from the words each tile's program holds for
// it: every row is read into timed send and receive runs (velk_exchange/data_path.hpp), each
// receive is matched to its sender's send at the exact cycle, and the words are copied send by
// send, a relay's after the receive that fills it. After the launch the runs are compared with
// the schedule: the transfers the words move must be the phase's transfers, and every staging
// region must hold the bytes of the source copy its transfer names.
//
// Pattern: the word at byte offset o of the home of tensor t on the k-th tile of its layout
// (homes of size h) is (t mod 4096) × 2^20 + ((k × h + o) ÷ 4 mod 2^20).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velk_compiler/exchange_lowering.hpp"
#include "velk_compiler/program.hpp"
#include "velk_compiler/schedule.hpp"
#include "velk_compiler/tile_program.hpp"
#include "velk_exchange/topology.hpp"
#include "velk_sim/fault.hpp"

namespace velk_sim {

struct SimulateOptions {
  bool collect_all_faults = false;  // by default the first fault ends the run
  // The runnable plan's kernel steps between two launches run on this many threads, tiles
  // spread over them (0 counts as 1). Tiles share no memory, so the run is the same on any number.
  std::size_t threads = 1;
  bool operator==(const SimulateOptions&) const = default;
};

// One exchange launch as it ran.
struct LaunchRecord {
  std::size_t phase = 0;
  std::size_t launch = 0;
  std::uint64_t planned_cycles = 0;    // the launch's cost
  std::uint64_t simulated_cycles = 0;  // the end of the last word any tile ran
  std::uint64_t sends = 0;
  std::uint64_t receives = 0;
  std::uint64_t words = 0;  // words that landed, counted once per receiver
  bool operator==(const LaunchRecord&) const = default;
};
constexpr auto describe(std::type_identity<LaunchRecord>) {
  using velk_compiler::field;
  using L = LaunchRecord;
  return velk_compiler::describe_record<L>(
      {.print = "LaunchRecord", .python = "SimulatedLaunch"}, field("phase", &L::phase), field("launch", &L::launch),
      field("planned_cycles", &L::planned_cycles), field("simulated_cycles", &L::simulated_cycles),
      field("sends", &L::sends), field("receives", &L::receives), field("words", &L::words));
}

struct Simulation {
  std::vector<LaunchRecord> launches;  // in the order they ran
  std::vector<Fault> faults;           // in the order they were found
  std::uint64_t simulated_cycles = 0;  // the launches' cycles added up
  std::uint64_t planned_cycles = 0;
  bool clean() const { return faults.empty(); }
  bool operator==(const Simulation&) const = default;
};
// As Python shows a run (velk.simulate): whether it is clean, then its figures and records.
constexpr auto describe(std::type_identity<Simulation>) {
  using velk_compiler::derived;
  using velk_compiler::field;
  return velk_compiler::describe_record<Simulation>(
      {.print = "Simulation", .python = "Simulation"},
      derived(
          "clean", +[](const Simulation& simulation) { return simulation.clean(); }),
      field("planned_cycles", &Simulation::planned_cycles), field("simulated_cycles", &Simulation::simulated_cycles),
      field("launches", &Simulation::launches), field("faults", &Simulation::faults));
}

// Runs a program given as its parts: the schedule, its lowered exchanges (whose costs the
// launches are held to) and one program per tile (whose rows are run). A run stopped by its
// first fault keeps the launches that ran before it.
[[nodiscard]] Simulation simulate(const velk_compiler::Schedule& schedule,
                                  std::span<const velk_compiler::LoweredExchangePhase> exchanges,
                                  std::span<const velk_compiler::LoweredTileProgram> tile_programs,
                                  const velk_exchange::Topology& topology, const SimulateOptions& options = {});

[[nodiscard]] Simulation simulate(const velk_compiler::Program& program, const velk_exchange::Topology& topology,
                                  const SimulateOptions& options = {});

}  // namespace velk_sim
