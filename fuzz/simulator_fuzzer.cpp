// Fuzz target: the simulator on programs a user could write. A schedule file is input anyone
// can edit, so the simulator must take any words in the rows: a small compiled program has its
// tiles' exchange rows changed by the input (words replaced, bits flipped, delays stretched to
// half a million cycles, words inserted or removed, rows made idle, steps renumbered or dropped)
// and is run, sometimes collecting every fault. It must never crash, hang or allocate without
// bound; the unchanged program runs clean; every fault has a kind and a place.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "velk_compiler/velk_compiler.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_sim/simulator.hpp"

namespace {

using velk_fuzz::FuzzInput;
using velk_fuzz::require;

constexpr std::uint16_t TILES = 16;
constexpr std::size_t MAX_EDITS = 8;

const velk_exchange::Topology& r77() {
  static const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  return topology;
}

const velk_compiler::Program& compiled() {
  static const velk_compiler::Program program = [] {
    const velk_compiler::EncoderConfig config{.sequence = 8, .hidden = 16, .heads = 2, .feed_forward = 32};
    return *velk_compiler::build_program(*velk_compiler::encoder_graph(config),
                                         velk_compiler::CompilerOptions{.tile_count = TILES}, r77());
  }();
  return program;
}

// Changes one tile's program; false when the change left it as it was.
bool edit(FuzzInput& in, velk_compiler::LoweredTileProgram& program) {
  if (program.steps.empty()) return false;
  const std::size_t s = in.in_range(0, static_cast<std::uint32_t>(program.steps.size() - 1));
  const std::uint8_t how = in.byte() % 8;
  if (how == 7) {
    program.steps.erase(program.steps.begin() + static_cast<std::ptrdiff_t>(s));
    return true;
  }
  auto* step = std::get_if<velk_compiler::ExchangeStep>(&program.steps[s]);
  if (step == nullptr) return false;
  std::vector<std::uint32_t>& row = step->row;
  const std::vector<std::uint32_t> before = row;
  const std::size_t at = row.empty() ? 0 : in.in_range(0, static_cast<std::uint32_t>(row.size() - 1));
  switch (how) {
    case 0:
      if (!row.empty()) row[at] = in.u32();
      break;
    case 1:
      if (!row.empty()) row[at] ^= 1U << (in.byte() % 32);
      break;
    case 2:
      if (!row.empty() && velk_exchange::instruction_kind(row[at]) == velk_exchange::InstructionKind::Delay) {
        row[at] = velk_exchange::delay(in.in_range(0, 0x7FFFF));
      }
      break;
    case 3: row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), in.u32()); break;
    case 4:
      if (!row.empty()) row.erase(row.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 5: row.assign(velk_compiler::IDLE_ROW.begin(), velk_compiler::IDLE_ROW.end()); break;
    default: {
      const std::size_t phase = step->phase;
      step->phase = in.in_range(0, 64);
      step->epoch = in.in_range(0, 2);
      return phase != step->phase || step->epoch != 0;
    }
  }
  return row != before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(std::span<const std::uint8_t>(data, size));
  velk_compiler::Program program = compiled();
  const bool collect_all = in.flag();
  const std::size_t edits = in.byte() % (MAX_EDITS + 1);
  bool changed = false;
  for (std::size_t e = 0; e < edits; ++e) {
    changed |= edit(in, program.tile_programs[in.in_range(0, TILES - 1)]);
  }
  const velk_sim::Simulation run = velk_sim::simulate(program, r77(), velk_sim::SimulateOptions{collect_all});
  if (!changed) require(run.clean(), "the compiled program runs clean", run.clean() ? "" : to_string(run.faults[0]));
  require(collect_all || run.faults.size() <= 1, "the first fault ends the run");
  for (const velk_sim::Fault& fault : run.faults) {
    require(velk_sim::fault_kind_name(fault.kind) != "unknown fault" && !fault.detail.empty(),
            "every fault has a kind and a detail", velk_sim::to_string(fault));
    require(fault.tile < TILES, "every fault names a tile of the program", velk_sim::to_string(fault));
  }
  return 0;
}
