// The simulator's phases: memory loaded as regions come to life, compute steps, exchange
// launches, and each exchange phase's transfers checked against the schedule.
#include "velk_sim/simulator.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <variant>

#include "exchange_launch.hpp"
#include "fault_sink.hpp"
#include "tile_memory.hpp"
#include "velk_compiler/allocation_index.hpp"
#include "velk_compiler/epoch_assembly.hpp"
#include "velk_compiler/lifetime.hpp"
#include "velk_io/text_format.hpp"

namespace velk_sim {
namespace {

using velk_compiler::Allocation;
using velk_compiler::ComputePhase;
using velk_compiler::ExchangePhase;
using velk_compiler::ExchangeStep;
using velk_compiler::LoweredComputeCommand;
using velk_compiler::LoweredTileProgram;
using velk_compiler::Schedule;
using velk_compiler::TensorId;
using velk_compiler::Transfer;
using velk_io::hex;

// A transfer as (source tile, destination tile, tensor, bytes).
using TransferKey = std::tuple<std::uint16_t, std::uint16_t, std::size_t, std::uint32_t>;
TransferKey key_of(const Transfer& t) { return {t.source_tile, t.destination_tile, t.tensor.index, t.bytes}; }

std::string transfer_text(const TransferKey& t) {
  return "tensor " + std::to_string(std::get<2>(t)) + " from tile " + std::to_string(std::get<0>(t)) + " to tile " +
         std::to_string(std::get<1>(t)) + " (" + std::to_string(std::get<3>(t)) + " bytes)";
}

class Run {
 public:
  Run(const Schedule& schedule, std::span<const velk_compiler::LoweredExchangePhase> exchanges,
      std::span<const LoweredTileProgram> programs, const velk_exchange::Topology& topology,
      const SimulateOptions& options)
      : schedule_(schedule),
        lowered_(velk_compiler::lowered_by_phase(exchanges)),
        index_(schedule.allocations),
        faults_(simulation_.faults, options.collect_all_faults),
        programs_(schedule.tile_count, nullptr),
        cursor_(schedule.tile_count, 0) {
    map_tiles(topology);
    if (!faults_.stopped()) map_programs(programs);
    memory_.resize(schedule.tile_count);
    plan_loads();
    index_regions();
  }

  Simulation run() && {
    for (std::size_t p = 0; p < schedule_.phases.size() && !faults_.stopped(); ++p) {
      load_regions_born_in(p);
      if (const auto* compute = std::get_if<ComputePhase>(&schedule_.phases[p])) {
        run_compute(p, *compute);
      } else {
        run_exchange(p, std::get<ExchangePhase>(schedule_.phases[p]));
      }
    }
    if (!faults_.stopped()) check_programs_ran_out();
    for (const LaunchRecord& launch : simulation_.launches) {
      simulation_.simulated_cycles += launch.simulated_cycles;
      simulation_.planned_cycles += launch.planned_cycles;
    }
    return std::move(simulation_);
  }

 private:
  // Staging regions by (exchange phase, tile), in allocation order within each.
  struct StagingEntry {
    std::size_t phase;
    std::uint16_t tile;
    const Allocation* allocation;
  };

  void fault(FaultKind kind, std::size_t phase, std::size_t launch, std::uint16_t tile, std::uint32_t word,
             std::uint64_t cycle, std::string detail) {
    faults_.add(Fault{kind, phase, launch, tile, word, cycle, std::move(detail)});
  }

  void map_tiles(const velk_exchange::Topology& topology) {
    std::expected<TileMap, std::uint16_t> mapped = velk_sim::map_tiles(topology, schedule_.tile_count);
    if (!mapped) {
      fault(FaultKind::ProgramOrder, 0, 0, mapped.error(), 0, 0, "the tile has no place on the fabric");
      return;
    }
    tiles_ = std::move(*mapped);
  }

  void map_programs(std::span<const LoweredTileProgram> programs) {
    for (const LoweredTileProgram& program : programs) {
      if (program.tile >= schedule_.tile_count || programs_[program.tile] != nullptr) {
        fault(FaultKind::ProgramOrder, 0, 0, program.tile, 0, 0,
              program.tile >= schedule_.tile_count ? "a program for a tile the schedule does not have"
                                                   : "a second program for the tile");
        if (faults_.stopped()) return;
        continue;
      }
      programs_[program.tile] = &program;
    }
    for (std::uint16_t t = 0; t < schedule_.tile_count && !faults_.stopped(); ++t) {
      if (programs_[t] == nullptr) fault(FaultKind::ProgramOrder, 0, 0, t, 0, 0, "the tile has no program");
    }
  }

  // Homes of tensors no kernel writes (inputs and weights) take their pattern when their life
  // begins.
  void plan_loads() {
    std::vector<bool> computed(schedule_.layouts.size() + 1, false);
    for (const velk_compiler::Phase& phase : schedule_.phases) {
      if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
        for (const velk_compiler::KernelCommand& command : compute->commands) {
          if (command.output.index < computed.size()) computed[command.output.index] = true;
        }
      }
    }
    for (const Allocation& a : schedule_.allocations) {
      if (!velk_compiler::is_home(a) || a.tile >= schedule_.tile_count) continue;
      if (a.tensor.index < computed.size() && computed[a.tensor.index]) continue;
      loads_.push_back(&a);
    }
    std::ranges::stable_sort(loads_, {}, &Allocation::live_from);
  }

  void load_regions_born_in(std::size_t phase) {
    for (; next_load_ < loads_.size() && loads_[next_load_]->live_from <= phase; ++next_load_) {
      fill_home(*loads_[next_load_]);
    }
  }

  void fill_home(const Allocation& home) {
    std::uint64_t position = 0;
    if (home.tensor.index < schedule_.layouts.size()) {
      const std::vector<std::uint16_t>& tiles = schedule_.layouts[home.tensor.index].tiles;
      // Layouts list their tiles in ascending order.
      const auto at = std::ranges::lower_bound(tiles, home.tile);
      position = static_cast<std::uint64_t>(at - tiles.begin()) * home.size;
    }
    memory_[home.tile].fill_pattern(
        PatternFill{home.address, home.size, static_cast<std::uint32_t>(home.tensor.index), position / 4});
  }

  void index_regions() {
    homes_by_tile_.assign(schedule_.tile_count, {});
    for (const Allocation& a : schedule_.allocations) {
      if (a.tile >= schedule_.tile_count) continue;
      if (velk_compiler::is_home(a)) {
        homes_by_tile_[a.tile].push_back(HomeEntry{a.address, a.live_from, a.live_until, &a});
      }
      if (const auto* staging = std::get_if<velk_compiler::ExchangeStaging>(&a.kind)) {
        staging_.push_back(StagingEntry{staging->phase, a.tile, &a});
      }
    }
    std::ranges::stable_sort(staging_, {}, [](const StagingEntry& e) { return std::pair{e.phase, e.tile}; });
    for (auto& homes : homes_by_tile_) {
      std::ranges::stable_sort(homes, {}, [](const HomeEntry& h) { return std::pair{h.address, h.live_from}; });
    }
  }

  // The region of `tile` a kernel of phase `phase` reads or writes at `address`.
  const Allocation* live_region_at(std::uint16_t tile, std::uint32_t address, std::size_t phase, bool home_only) const {
    // Homes at one address follow each other in time: the last born by `phase` is the one.
    const std::vector<HomeEntry>& homes = homes_by_tile_[tile];
    const auto after = std::ranges::upper_bound(homes, std::pair{address, phase}, {}, [](const HomeEntry& h) {
      return std::pair{h.address, h.live_from};
    });
    if (after != homes.begin()) {
      const HomeEntry& home = *(after - 1);
      if (home.address == address && phase <= home.live_until) return home.allocation;
    }
    if (home_only || phase == 0) return nullptr;
    for (const StagingEntry& entry : staging_of(phase - 1, tile)) {
      const Allocation* a = entry.allocation;
      if (a->address == address && velk_compiler::staged_for(*a, phase)) return a;
    }
    return nullptr;
  }

  // The staging regions exchange phase `phase` fills on `tile`.
  std::span<const StagingEntry> staging_of(std::size_t phase, std::uint16_t tile) const {
    const auto found = std::ranges::equal_range(staging_, std::pair{phase, tile}, {}, [](const StagingEntry& e) {
      return std::pair{e.phase, e.tile};
    });
    return {found.begin(), found.end()};
  }

  const velk_compiler::LoweredTileStep* next_step(std::uint16_t tile) const {
    const LoweredTileProgram* program = programs_[tile];
    if (program == nullptr || cursor_[tile] >= program->steps.size()) return nullptr;
    return &program->steps[cursor_[tile]];
  }

  // Only the tiles the schedule launches kernels on are visited; a kernel step on any other
  // tile stays where it is and fails the next step that tile's program must take.
  void run_compute(std::size_t phase, const ComputePhase& compute) {
    launched_.clear();
    for (const velk_compiler::KernelCommand& command : compute.commands) {
      if (command.tile < schedule_.tile_count) launched_.push_back(command.tile);
    }
    std::ranges::sort(launched_);
    for (auto run = launched_.begin(); run != launched_.end() && !faults_.stopped();) {
      const std::uint16_t t = *run;
      const auto run_end = std::find_if(run, launched_.end(), [t](std::uint16_t other) { return other != t; });
      const auto kernels = static_cast<std::size_t>(run_end - run);
      run = run_end;
      std::size_t ran = 0;
      for (const velk_compiler::LoweredTileStep* step = next_step(t); step != nullptr && ran < kernels;
           step = next_step(t)) {
        const auto* command = std::get_if<LoweredComputeCommand>(step);
        if (command == nullptr || command->op != compute.op) break;
        run_kernel(phase, t, *command);
        ++cursor_[t];
        ++ran;
      }
      if (ran != kernels && !faults_.stopped()) {
        fault(FaultKind::ProgramOrder, phase, 0, t, static_cast<std::uint32_t>(cursor_[t]), 0,
              "the schedule launches " + std::to_string(kernels) + " kernels of operation " +
                  std::to_string(compute.op.index) + " on the tile, its program " + std::to_string(ran));
      }
    }
  }

  // A shares-plan kernel: its operands must be regions live in its phase, and its output's
  // home takes the output's pattern.
  void run_kernel(std::size_t phase, std::uint16_t tile, const LoweredComputeCommand& command) {
    const auto step = static_cast<std::uint32_t>(cursor_[tile]);
    for (const std::uint32_t input : command.input_addresses) {
      if (live_region_at(tile, input, phase, false) == nullptr) {
        fault(FaultKind::ProgramOrder, phase, 0, tile, step, 0,
              "a kernel reads an operand at " + hex(input) + ", where no region of the phase begins");
        return;
      }
    }
    const Allocation* output = live_region_at(tile, command.output_address, phase, true);
    if (output == nullptr) {
      fault(FaultKind::ProgramOrder, phase, 0, tile, step, 0,
            "a kernel writes its output at " + hex(command.output_address) + ", where no home of the phase begins");
      return;
    }
    fill_home(*output);
  }

  void run_exchange(std::size_t phase, const ExchangePhase& exchange) {
    const auto lowered = lowered_.find(phase);
    const std::size_t launches = lowered == lowered_.end() ? 0 : lowered->second->epochs.size();
    std::vector<std::pair<SendRef, Delivery>> moved;
    std::vector<const std::vector<std::uint32_t>*> rows(schedule_.tile_count, nullptr);
    for (std::size_t e = 0; e < launches && !faults_.stopped(); ++e) {
      for (std::uint16_t t = 0; t < schedule_.tile_count && !faults_.stopped(); ++t) {
        const velk_compiler::LoweredTileStep* step = next_step(t);
        const auto* exchange_step = step == nullptr ? nullptr : std::get_if<ExchangeStep>(step);
        if (exchange_step == nullptr || exchange_step->phase != phase || exchange_step->epoch != e) {
          fault(FaultKind::ProgramOrder, phase, e, t, static_cast<std::uint32_t>(cursor_[t]), 0,
                "the tile's program has no step for this launch where it should");
          rows[t] = nullptr;
          continue;
        }
        rows[t] = &exchange_step->row;
        ++cursor_[t];
      }
      if (faults_.stopped()) return;
      LaunchOutcome outcome =
          run_launch(phase, e, lowered->second->epochs[e].cost.estimated_cycles, rows, tiles_, memory_, faults_);
      simulation_.launches.push_back(outcome.record);
      for (const Delivery& d : outcome.deliveries) moved.emplace_back(outcome.sends[d.send], d);
    }
    if (!faults_.stopped()) check_transfers(phase, exchange, moved);
  }

  // The transfers the words moved, through the staging regions they landed in, are the
  // phase's transfers; each was sent from its source copy, and its staging region holds the
  // copy's bytes.
  void check_transfers(std::size_t phase, const ExchangePhase& exchange,
                       const std::vector<std::pair<SendRef, Delivery>>& moved) {
    std::map<TransferKey, std::tuple<SendRef, Delivery, const Allocation*>> got;
    for (const auto& [send, delivery] : moved) {
      const Allocation* staging = staging_region(phase, delivery.tile, delivery.address, delivery.count);
      if (staging == nullptr) {
        fault(FaultKind::TransferMismatch, phase, 0, delivery.tile, delivery.word, delivery.arrival,
              "receives " + std::to_string(delivery.count) + " words at " + hex(delivery.address) +
                  ", outside every staging region of the phase");
        if (faults_.stopped()) return;
        continue;
      }
      got.emplace(TransferKey{send.tile, delivery.tile, staging->tensor.index, delivery.count * 4},
                  std::tuple{send, delivery, staging});
    }
    std::vector<TransferKey> expected;
    expected.reserve(exchange.transfers.size());
    for (const Transfer& t : exchange.transfers) expected.push_back(key_of(t));
    std::ranges::sort(expected);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    for (const TransferKey& key : expected) {
      if (!got.contains(key)) {
        fault(FaultKind::TransferMismatch, phase, 0, std::get<1>(key), 0, 0,
              "the words do not move the transfer of " + transfer_text(key));
        if (faults_.stopped()) return;
      }
    }
    for (const auto& [key, run] : got) {
      const auto& [send, delivery, staging] = run;
      if (!std::ranges::binary_search(expected, key)) {
        fault(FaultKind::TransferMismatch, phase, 0, delivery.tile, delivery.word, delivery.arrival,
              "the words move " + transfer_text(key) + ", which no transfer names");
        if (faults_.stopped()) return;
        continue;
      }
      check_staged_bytes(phase, key, send, delivery, *staging);
      if (faults_.stopped()) return;
    }
  }

  const Allocation* staging_region(std::size_t phase, std::uint16_t tile, std::uint32_t address,
                                   std::uint32_t words) const {
    for (const StagingEntry& entry : staging_of(phase, tile)) {
      const Allocation* a = entry.allocation;
      if (a->address <= address &&
          std::uint64_t{address} + std::uint64_t{words} * 4 <= std::uint64_t{a->address} + a->size) {
        return a;
      }
    }
    return nullptr;
  }

  void check_staged_bytes(std::size_t phase, const TransferKey& key, const SendRef& send, const Delivery& delivery,
                          const Allocation& staging) {
    const auto [source_tile, destination_tile, tensor, bytes] = key;
    const Allocation* source = velk_compiler::exchange_source_allocation(index_, TensorId{tensor}, source_tile, phase);
    if (source == nullptr || source->address != send.address) {
      fault(FaultKind::TransferMismatch, phase, 0, source_tile, send.word, send.cycle,
            "sends " + transfer_text(key) + " from " + hex(send.address) +
                (source == nullptr ? std::string(", but the tile holds no copy of it")
                                   : ", but its copy lies at " + hex(source->address)));
      return;
    }
    std::vector<std::byte>& expected = source_bytes_;
    std::vector<std::byte>& staged = staged_bytes_;
    expected.resize(bytes);
    staged.resize(bytes);
    memory_[source_tile].read(source->address, expected);
    memory_[destination_tile].read(staging.address, staged);
    const auto [differs, _] = std::ranges::mismatch(expected, staged);
    if (differs == expected.end()) return;
    const auto offset = static_cast<std::uint32_t>((differs - expected.begin()) / 4 * 4);
    const auto word_at = [offset](const std::vector<std::byte>& bytes_of) {
      std::uint32_t word = 0;
      for (std::uint32_t i = 0; i < 4 && offset + i < bytes_of.size(); ++i) {
        word |= std::to_integer<std::uint32_t>(bytes_of[offset + i]) << (8 * i);
      }
      return word;
    };
    fault(FaultKind::StagedBytes, phase, 0, destination_tile, delivery.word, delivery.arrival,
          "the staging region of " + transfer_text(key) + " holds " + velk_io::hex_word(word_at(staged)) + " at byte " +
              std::to_string(offset) + ", its source copy " + velk_io::hex_word(word_at(expected)));
  }

  void check_programs_ran_out() {
    for (std::uint16_t t = 0; t < schedule_.tile_count; ++t) {
      if (programs_[t] != nullptr && cursor_[t] < programs_[t]->steps.size()) {
        fault(FaultKind::ProgramOrder, schedule_.phases.empty() ? 0 : schedule_.phases.size() - 1, 0, t,
              static_cast<std::uint32_t>(cursor_[t]), 0, "the program has steps that no phase runs");
        if (faults_.stopped()) return;
      }
    }
  }

  const Schedule& schedule_;
  velk_compiler::LoweredPhaseMap lowered_;
  velk_compiler::AllocationIndex index_;
  Simulation simulation_;
  FaultSink faults_;
  TileMap tiles_;
  std::vector<const LoweredTileProgram*> programs_;
  std::vector<std::size_t> cursor_;
  std::vector<TileMemory> memory_;
  std::vector<const Allocation*> loads_;
  std::size_t next_load_ = 0;
  struct HomeEntry {
    std::uint32_t address;
    std::size_t live_from;
    std::size_t live_until;
    const Allocation* allocation;
  };
  std::vector<std::vector<HomeEntry>> homes_by_tile_;
  std::vector<StagingEntry> staging_;
  std::vector<std::uint16_t> launched_;  // scratch of run_compute
  std::vector<std::byte> source_bytes_;  // scratch of check_staged_bytes
  std::vector<std::byte> staged_bytes_;
};

}  // namespace

Simulation simulate(const Schedule& schedule, std::span<const velk_compiler::LoweredExchangePhase> exchanges,
                    std::span<const LoweredTileProgram> tile_programs, const velk_exchange::Topology& topology,
                    const SimulateOptions& options) {
  return Run(schedule, exchanges, tile_programs, topology, options).run();
}

Simulation simulate(const velk_compiler::Program& program, const velk_exchange::Topology& topology,
                    const SimulateOptions& options) {
  return simulate(program.schedule, program.exchanges, program.tile_programs, topology, options);
}

}  // namespace velk_sim
