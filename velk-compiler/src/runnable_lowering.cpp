// build_runnable_program: the plan's regions placed in every tile's data window, each round's
// moves lowered onto the fabric as launches, and every tile's program and command stream.
//
// Memory. A tile's regions are placed in the order they come to life, each at the lowest
// 16-byte aligned address of the data window that no region live with it holds. Staging needs
// no placing: a round's pieces have disjoint offsets in the exchange window, and the window is
// read only by the kernels of the round that filled it.
//
// Launches. A round's moves become multicast groups, one per source run (tile, address, words)
// with every tile that receives it, each at its own address. The groups are packed into colour
// slots so that no tile has two roles in one slot, and taken slot by slot: each group starts one
// cycle after every event its own tiles have in the launch so far (never later than its slot
// would start after the slots before it). A group that would start or receive past the fabric's
// 4095-cycle limits waits for the next launch.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "exchange_lowering_steps.hpp"
#include "runnable_plan.hpp"
#include "text.hpp"
#include "velk_compiler/compile.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_log/log.hpp"

namespace velk_compiler {
namespace {

using runnable::Ref;
using runnable::Region;

constexpr std::uint32_t REGION_ALIGNMENT = 16;

std::uint32_t aligned(std::uint32_t bytes) {
  return (bytes + REGION_ALIGNMENT - 1) / REGION_ALIGNMENT * REGION_ALIGNMENT;
}

// Every region's address, tile by tile.
Result<std::vector<std::uint32_t>> place_regions(const runnable::Plan& plan, const Graph& graph,
                                                 const CompilerOptions& options) {
  std::vector<std::vector<std::size_t>> by_tile(options.tile_count);
  for (std::size_t r = 0; r < plan.regions.size(); ++r) by_tile[plan.regions[r].tile].push_back(r);
  std::vector<std::uint32_t> addresses(plan.regions.size(), 0);
  struct Live {
    std::uint32_t begin;
    std::uint32_t end;
    std::size_t until;
  };
  for (std::uint16_t tile = 0; tile < options.tile_count; ++tile) {
    std::vector<std::size_t>& order = by_tile[tile];
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return plan.regions[a].from < plan.regions[b].from; });
    std::vector<Live> live;  // by address
    for (const std::size_t r : order) {
      const Region& region = plan.regions[r];
      std::erase_if(live, [&](const Live& l) { return l.until < region.from; });
      const std::uint32_t size = aligned(region.bytes);
      std::uint32_t at = options.data_base;
      std::uint32_t largest_gap = 0;
      std::optional<std::uint32_t> found;
      for (std::size_t i = 0; i <= live.size(); ++i) {
        const std::uint32_t gap_end = i < live.size() ? live[i].begin : options.data_limit;
        const std::uint32_t gap = gap_end > at ? gap_end - at : 0;
        if (gap >= size) {
          found = at;
          break;
        }
        largest_gap = std::max(largest_gap, gap);
        if (i < live.size()) at = std::max(at, live[i].end);
      }
      if (!found) {
        return std::unexpected(CompileError::memory(
            fill("{} does not fit on tile {}: {} bytes needed in round {}, {} free in one piece (data window "
                 "{}:{})",
                 {graph.tensors[region.tensor.index].name, std::to_string(tile), std::to_string(size),
                  std::to_string(region.from), std::to_string(largest_gap), hex_text(options.data_base),
                  hex_text(options.data_limit)})));
      }
      addresses[r] = *found;
      const Live placed{*found, *found + size, region.until};
      live.insert(std::upper_bound(live.begin(), live.end(), placed,
                                   [](const Live& a, const Live& b) { return a.begin < b.begin; }),
                  placed);
    }
  }
  return addresses;
}

struct Resolver {
  const std::vector<std::uint32_t>& addresses;
  std::uint32_t exchange_base;
  std::uint32_t operator()(const Ref& ref) const {
    return (ref.region == Ref::STAGING ? exchange_base : addresses[ref.region]) + ref.offset;
  }
};

// One multicast group of a round with each destination's receive address.
struct RoundGroup {
  PendingGroup pending;  // destinations ascending
  std::uint32_t source_address = 0;
  std::vector<std::uint32_t> destination_addresses;  // by destination
};

// The round's moves as groups: one per source run, a tile that takes the same run twice
// taking it in a second group. Groups come in the order of the moves that open them, and a
// group's destinations ascend.
std::vector<RoundGroup> group_moves(const std::vector<runnable::Move>& moves, const Resolver& resolve) {
  using Run = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>;  // source tile, address, words
  std::vector<Run> runs;
  runs.reserve(moves.size());
  for (const runnable::Move& move : moves) runs.emplace_back(move.source_tile, resolve(move.source), move.words);
  std::vector<std::size_t> by_run(moves.size());
  for (std::size_t m = 0; m < by_run.size(); ++m) by_run[m] = m;
  std::stable_sort(by_run.begin(), by_run.end(), [&](std::size_t a, std::size_t b) { return runs[a] < runs[b]; });

  // Within a run, in move order, a tile's n-th move goes to the run's n-th group.
  std::vector<std::size_t> group_of(moves.size());
  std::vector<std::size_t> opened_by;  // per group, the move that opens it
  std::vector<std::uint32_t> taken(std::size_t{1} << 16, 0);
  for (std::size_t first = 0; first < by_run.size();) {
    std::size_t end = first;
    while (end < by_run.size() && runs[by_run[end]] == runs[by_run[first]]) ++end;
    const std::size_t base = opened_by.size();
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t m = by_run[i];
      const std::uint32_t level = taken[moves[m].destination_tile]++;
      if (base + level == opened_by.size()) opened_by.push_back(m);
      group_of[m] = base + level;
    }
    for (std::size_t i = first; i < end; ++i) taken[moves[by_run[i]].destination_tile] = 0;
    first = end;
  }
  std::vector<std::size_t> order(opened_by.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return opened_by[a] < opened_by[b]; });
  std::vector<std::size_t> position(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;

  std::vector<RoundGroup> groups(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const runnable::Move& opener = moves[opened_by[order[i]]];
    groups[i] = RoundGroup{PendingGroup{opener.source_tile, TensorId{opener.tensor}, opener.words * 4, {}},
                           std::get<1>(runs[opened_by[order[i]]]),
                           {}};
  }
  for (std::size_t m = 0; m < moves.size(); ++m) {
    RoundGroup& group = groups[position[group_of[m]]];
    group.pending.destinations.push_back(moves[m].destination_tile);
    group.destination_addresses.push_back(resolve(Ref{Ref::STAGING, moves[m].destination_offset}));
  }
  for (RoundGroup& group : groups) {
    std::vector<std::size_t> ascending(group.pending.destinations.size());
    for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = i;
    std::sort(ascending.begin(), ascending.end(), [&](std::size_t a, std::size_t b) {
      return group.pending.destinations[a] < group.pending.destinations[b];
    });
    std::vector<std::uint16_t> destinations;
    std::vector<std::uint32_t> addresses;
    for (const std::size_t i : ascending) {
      destinations.push_back(group.pending.destinations[i]);
      addresses.push_back(group.destination_addresses[i]);
    }
    group.pending.destinations = std::move(destinations);
    group.destination_addresses = std::move(addresses);
  }
  return groups;
}

// The group planned at `offset`, with its addresses written into its rows.
Result<LoweredExchangeGroup> plan_round_group(const velk_exchange::Topology& topology, const RoundGroup& group,
                                              std::uint32_t offset) {
  Result<velk_exchange::MulticastPlan> plan =
      addressed_multicast(topology, group.pending.source, group.pending.destinations, group.pending.bytes / 4, offset,
                          group.source_address, group.destination_addresses);
  if (!plan) return std::unexpected(plan.error());
  return LoweredExchangeGroup{group.pending.source,      group.pending.destinations,   group.pending.tensor,
                              group.pending.bytes,       ExchangeAddressing::Absolute, std::move(plan->sender),
                              std::move(plan->receivers)};
}

// One launch under construction.
struct OpenLaunch {
  explicit OpenLaunch(std::uint16_t tiles) : builders(tiles) {}

  std::vector<LoweredExchangeGroup> groups;
  std::vector<std::optional<velk_exchange::PlanProgramBuilder>> builders;  // by tile, made at its first row
  std::uint32_t horizon = 0;
  std::uint64_t payload_words = 0;

  velk_exchange::PlanProgramBuilder& builder(std::uint16_t tile) {
    if (!builders[tile]) builders[tile].emplace();
    return *builders[tile];
  }

  Result<LoweredExchangeEpoch> finish() && {
    LoweredExchangeEpoch epoch;
    for (std::size_t tile = 0; tile < builders.size(); ++tile) {
      if (!builders[tile]) continue;
      Result<std::vector<std::uint32_t>> row = std::move(*builders[tile]).finish(horizon);
      if (!row) return std::unexpected(row.error());
      epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), static_cast<std::uint16_t>(tile), std::move(*row));
    }
    epoch.groups = std::move(groups);
    epoch.cost = ExchangeCost{1, horizon, payload_words};
    return epoch;
  }
};

// The group planned to start one cycle after every event its tiles have in the launch so far,
// and joined to the launch; the refusal, with the launch unchanged, when it would start or
// receive past the fabric's limits.
Result<void> add_group(OpenLaunch& launch, std::vector<std::uint32_t>& free_from,
                       const velk_exchange::Topology& topology, const RoundGroup& group) {
  std::uint32_t offset = free_from[group.pending.source];
  for (const std::uint16_t tile : group.pending.destinations) offset = std::max(offset, free_from[tile]);
  Result<LoweredExchangeGroup> lowered = plan_round_group(topology, group, offset);
  if (!lowered) return std::unexpected(lowered.error());
  // Every row starts after its tile's last event, so appending cannot collide; a refusal here
  // is a fault of the schedule and ends the compilation.
  const auto append = [&](std::uint16_t tile, const velk_exchange::Row& row) -> Result<void> {
    velk_exchange::PlanProgramBuilder& builder = launch.builder(tile);
    if (auto appended = builder.append_scheduled_row(row); !appended) return std::unexpected(appended.error());
    const std::uint32_t end = builder.event_cycles();
    free_from[tile] = end + 1;
    launch.horizon = std::max(launch.horizon, end);
    return {};
  };
  if (auto appended = append(lowered->source_tile, lowered->sender); !appended) return appended;
  for (std::size_t i = 0; i < lowered->destination_tiles.size(); ++i) {
    if (auto appended = append(lowered->destination_tiles[i], lowered->receivers[i]); !appended) return appended;
  }
  launch.payload_words += lowered->bytes / 4;
  // The rows live on in the tiles' programs; a stack's receivers would hold half its memory.
  lowered->receivers = std::vector<velk_exchange::Row>();
  launch.groups.push_back(std::move(*lowered));
  return {};
}

// The round's groups in colour slots: shortest first, each into the first slot where none of
// its tiles has a role yet, so that a slot's groups are of like length, no tile has two roles
// in one slot, and the longest pieces come last in a launch, where they may run on past the
// cycle by which every group must have started.
std::vector<std::vector<const RoundGroup*>> pack_slots(const std::vector<RoundGroup>& groups, std::uint16_t tiles) {
  std::vector<std::size_t> order(groups.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return groups[a].pending.bytes < groups[b].pending.bytes; });
  std::vector<std::vector<const RoundGroup*>> slots;
  std::vector<std::vector<bool>> busy;  // per slot, per tile
  for (const std::size_t g : order) {
    const PendingGroup& group = groups[g].pending;
    const auto free_in = [&](std::size_t slot) {
      if (busy[slot][group.source]) return false;
      return std::none_of(group.destinations.begin(), group.destinations.end(),
                          [&](std::uint16_t tile) { return busy[slot][tile]; });
    };
    std::size_t slot = 0;
    while (slot < slots.size() && !free_in(slot)) ++slot;
    if (slot == slots.size()) {
      slots.emplace_back();
      busy.emplace_back(tiles, false);
    }
    busy[slot][group.source] = true;
    for (const std::uint16_t tile : group.destinations) busy[slot][tile] = true;
    slots[slot].push_back(&groups[g]);
  }
  return slots;
}

// The round's groups as launches, slot by slot: each at the first cycle its tiles are all free
// in the open launch, which is never later than the slot's start; the groups that would pass the launch's cycle limits
// wait for the next.
Result<LoweredExchangePhase> lower_round(const velk_exchange::Topology& topology, std::size_t round,
                                         const std::vector<RoundGroup>& groups, std::uint16_t tiles) {
  std::vector<const RoundGroup*> waiting;
  for (const std::vector<const RoundGroup*>& slot : pack_slots(groups, tiles)) {
    waiting.insert(waiting.end(), slot.begin(), slot.end());
  }
  LoweredExchangePhase lowered{round, {}, {}};
  while (!waiting.empty()) {
    OpenLaunch launch(tiles);
    std::vector<std::uint32_t> free_from(tiles, 0);
    std::vector<const RoundGroup*> later;
    for (const RoundGroup* group : waiting) {
      Result<void> added = add_group(launch, free_from, topology, *group);
      if (added) continue;
      if (launch.groups.empty()) return std::unexpected(added.error());
      later.push_back(group);
    }
    Result<LoweredExchangeEpoch> epoch = std::move(launch).finish();
    if (!epoch) return std::unexpected(epoch.error());
    lowered.epochs.push_back(std::move(*epoch));
    waiting = std::move(later);
  }
  for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
    lowered.cost.launches += epoch.cost.launches;
    lowered.cost.estimated_cycles += epoch.cost.estimated_cycles;
    lowered.cost.payload_words += epoch.cost.payload_words;
  }
  return lowered;
}

std::vector<TensorPlacement> placements_of(const runnable::Plan& plan, const Graph& graph,
                                           const std::vector<std::uint32_t>& addresses) {
  std::vector<TensorPlacement> placements;
  placements.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    const runnable::BlockGrid& grid = plan.grids[tensor.id.index];
    TensorPlacement placement{tensor.id, tensor.name, !tensor.producer, grid.rows, grid.columns, {}};
    for (std::size_t i = 0; i < grid.row_starts.size(); ++i) {
      for (std::size_t j = 0; j < grid.column_starts.size(); ++j) {
        const std::size_t k = i * grid.column_starts.size() + j;
        placement.blocks.push_back(TensorBlock{grid.tiles[k], addresses[grid.regions[k]], grid.row_starts[i],
                                               static_cast<std::uint32_t>(grid.block_rows(i)), grid.column_starts[j],
                                               static_cast<std::uint32_t>(grid.block_columns(j))});
      }
    }
    placements.push_back(std::move(placement));
  }
  return placements;
}

}  // namespace

Result<RunnableProgram> build_runnable_program(const Graph& graph, const CompilerOptions& options,
                                               const velk_exchange::Topology& topology) {
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (!valid_options(options)) return std::unexpected(CompileError::graph("invalid compiler options"));
  if (topology.tile_count() < options.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  velk_log::emit(velk_log::Level::Info, "velk_compiler", "compiling graph in the runnable plan",
                 {{"tensors", std::uint64_t{graph.tensors.size()}},
                  {"operations", std::uint64_t{graph.ops.size()}},
                  {"tiles", std::uint64_t{options.tile_count}}});
  Result<runnable::Plan> plan = runnable::plan_graph(graph, options);
  if (!plan) return std::unexpected(plan.error());
  Result<std::vector<std::uint32_t>> addresses = place_regions(*plan, graph, options);
  if (!addresses) return std::unexpected(addresses.error());
  const Resolver resolve{*addresses, options.exchange_base};

  RunnableProgram program;
  program.options = options;
  program.rounds = plan->rounds.size();
  program.placements = placements_of(*plan, graph, *addresses);
  program.outputs = graph.outputs;
  program.tile_programs.resize(options.tile_count);
  for (std::uint16_t t = 0; t < options.tile_count; ++t) program.tile_programs[t].tile = t;

  const std::uint32_t window_base = std::min(options.exchange_base, options.data_base);
  program.peak_sram.assign(options.tile_count, 0);
  for (std::size_t r = 0; r < plan->regions.size(); ++r) {
    const Region& region = plan->regions[r];
    std::uint32_t& peak = program.peak_sram[region.tile];
    peak = std::max(peak, (*addresses)[r] + aligned(region.bytes) - window_base);
  }

  for (std::size_t r = 0; r < plan->rounds.size(); ++r) {
    runnable::Round& round = plan->rounds[r];
    if (!round.moves.empty()) {
      for (const runnable::Move& move : round.moves) {
        std::uint32_t& peak = program.peak_sram[move.destination_tile];
        peak = std::max(peak, options.exchange_base + move.destination_offset + move.words * 4 - window_base);
      }
      Result<LoweredExchangePhase> lowered =
          lower_round(topology, r, group_moves(round.moves, resolve), options.tile_count);
      if (!lowered) return std::unexpected(lowered.error());
      for (std::size_t e = 0; e < lowered->epochs.size(); ++e) {
        LoweredExchangeEpoch& epoch = lowered->epochs[e];
        for (RunnableTileProgram& tile_program : program.tile_programs) {
          const auto row = epoch.tile_rows.find(tile_program.tile);
          tile_program.steps.emplace_back(ExchangeStep{
              r, e, row != epoch.tile_rows.end() ? std::move(row->second) : epoch.row_for(tile_program.tile)});
        }
        epoch.tile_rows.clear();
      }
      program.exchanges.push_back(std::move(*lowered));
    }
    for (runnable::PlannedKernel& planned : round.kernels) {
      KernelStep step = std::move(planned.step);
      step.output = resolve(planned.output);
      for (std::size_t i = 0; i < planned.operands.size(); ++i) step.operands[i] = resolve(planned.operands[i]);
      program.tile_programs[planned.tile].steps.emplace_back(std::move(step));
    }
    // The round is lowered: its plan is not read again, and a long graph's rounds hold much.
    round = runnable::Round{};
    velk_log::report_progress("velk_compiler", "runnable rounds", r + 1, plan->rounds.size(), "rounds");
  }
  std::uint64_t launches = 0;
  for (const LoweredExchangePhase& lowered : program.exchanges) launches += lowered.cost.launches;
  velk_log::emit(velk_log::Level::Info, "velk_compiler", "runnable program built",
                 {{"rounds", std::uint64_t{program.rounds}}, {"launches", launches}});
  return program;
}

}  // namespace velk_compiler
