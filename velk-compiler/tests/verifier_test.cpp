// The schedule verifier against the encoder road: the road itself passes, and each case damages
// one record of it and expects the verifier's exact message.
#include "velk_compiler/verifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "encoder_road.hpp"
#include "exchange_schedule.hpp"
#include "velk_compiler/velk_compiler.hpp"
#include "velk_exchange/velk_exchange.hpp"

namespace velk_compiler {
namespace {

using velk_exchange::Topology;

// The first broken invariant of the schedule, its lowered exchanges and its programs, in that
// order, as the whole error text; empty when all hold.
std::string first_broken(const Road& road) {
  // The three verifiers run in a fixed order and each returns early, so a mutation that breaks the
  // schedule is reported with the schedule's message even if it also breaks the lowered exchanges
  // or the programs. That is why each case's expected text names only one invariant.
  if (auto s = verify_schedule(road.graph, road.schedule, road.options); !s) return to_string(s.error());
  // Checks the lowered exchanges against the schedule alone: neither the graph nor the options
  // take part in this check.
  if (auto l = verify_lowered_exchanges(road.schedule, road.exchanges); !l) return to_string(l.error());
  // Checks the programs against both the schedule and the lowered exchanges, so it can only be
  // reached once those two already agree with each other.
  if (auto p = verify_tile_programs(road.schedule, road.exchanges, road.programs); !p) return to_string(p.error());
  // The empty string means every invariant holds. EXPECT_EQ against "" then prints the verifier's
  // full message whenever a check fails.
  return "";
}

// std::get throws std::bad_variant_access if the indexed phase is not a compute phase, so a case
// that names the wrong phase fails loudly instead of editing some other record. It returns a
// reference into the road, so edits made through it stick.
ComputePhase& compute_at(Road& road, std::size_t phase) { return std::get<ComputePhase>(road.schedule.phases[phase]); }
// This is the exchange counterpart of compute_at. The cases use it on phases 7 and 12, which are
// the phases that exchanges[0] and exchanges[1] lower.
ExchangePhase& exchange_at(Road& road, std::size_t phase) {
  return std::get<ExchangePhase>(road.schedule.phases[phase]);
}

// The program's first exchange step.
ExchangeStep& exchange_step(LoweredTileProgram& program) {
  // The loop binds each step by reference so that the returned reference points into
  // program.steps. Any later insertion into steps can invalidate that reference.
  for (LoweredTileStep& step : program.steps) {
    // std::get_if yields a null pointer for compute steps, which are skipped until the first
    // exchange step is found.
    if (auto* exchange = std::get_if<ExchangeStep>(&step)) return *exchange;
  }
  // The exception leaves the enclosing test body, and gtest reports it as a failure of the whole
  // test.
  throw std::logic_error("the program has no exchange step");
}

// Every staging region of exchange phase 7 removed: its transfers then land nowhere.
void drop_staging_of_phase_7(Road& road) {
  // std::erase_if removes every matching allocation wherever it sits in the list. Later
  // allocations move down, so their indices in any message change.
  std::erase_if(road.schedule.allocations, [](const Allocation& a) {
    // Home allocations hold another alternative of kind, so get_if gives null for them and they
    // are kept.
    const auto* staging = std::get_if<ExchangeStaging>(&a.kind);
    return staging != nullptr && staging->phase == 7;
  });
  // Peak SRAM is recomputed from the remaining allocations so that the "peak SRAM matches the
  // regions" invariant still holds. This leaves the missing staging region as the only broken
  // rule.
  road.schedule.peak_sram = peak_sram(road.schedule.allocations, 0x50000);
}

// Every case below depends on this baseline: the road as built must pass all three verifiers.
TEST(Verifier, AcceptsTheEncoderRoad) { EXPECT_EQ(first_broken(encoder_road()), ""); }

// On tile 0 of the road, allocation 0 (0x58000, 1024 bytes, phases 0 to 10) is followed in
// memory by allocation 8 (from 0x58400, phases 0 to 1) and in time by allocation 272 (from
// 0x58000, phases 11 to 13): the road shows that touching bytes and successive phases may be
// shared, and the two cases marked "overlap edge" that one common byte or phase may not.
TEST(Verifier, ReportsEachBrokenInvariantExactly) {
  // Each entry pairs the exact full error text with one edit to a fresh copy of the road. The
  // entries are grouped by the verifier that should catch them.
  const struct {
    // string_view is enough here because every expected text is a string literal with static
    // storage.
    std::string_view expected;
    // std::function lets lambdas and the named function drop_staging_of_phase_7 sit in the same
    // array.
    std::function<void(Road&)> mutate;
  } cases[] = {
      // The schedule.
      {"graph: invariant broken: the graph is valid: graph has no outputs", [](Road& r) { r.graph.outputs.clear(); }},
      {"graph: invariant broken: schedule keeps the options' tile count", [](Road& r) { r.schedule.tile_count = 63; }},
      {"graph: invariant broken: one layout per tensor", [](Road& r) { r.schedule.layouts.pop_back(); }},
      {"graph: invariant broken: layout names its own tensor (layout 0)",
       [](Road& r) { r.schedule.layouts[0].tensor = TensorId{1}; }},
      {"graph: invariant broken: layout has tiles and an alignment (layout 0)",
       [](Road& r) { r.schedule.layouts[0].alignment = 0; }},
      {"graph: invariant broken: layout has tiles and an alignment (layout 3)",
       [](Road& r) { r.schedule.layouts[3].tiles.clear(); }},
      {"graph: invariant broken: layout tiles run from tile 0 within the tile count (layout 0)",
       [](Road& r) { r.schedule.layouts[0].tiles.push_back(64); }},
      {"graph: invariant broken: layout tiles run from tile 0 within the tile count (layout 0)",
       [](Road& r) { r.schedule.layouts[0].tiles[0] = 1; }},
      {"graph: invariant broken: layout tiles run from tile 0 within the tile count (layout 0)",
       [](Road& r) {
         // A reference is needed so that the rebuilt list replaces layout 0's own tiles.
         std::vector<std::uint16_t>& tiles = r.schedule.layouts[0].tiles;
         tiles.clear();
         // This writes tiles 0 to 64, which is 65 entries. The case that only appends tile 64
         // fails the same check, so tile 64 lies beyond the tile count even though the run starts
         // at tile 0.
         for (std::uint16_t t = 0; t <= 64; ++t) tiles.push_back(t);
       }},
      {"graph: invariant broken: compute phases follow the operations in order in phase 1",
       [](Road& r) { std::swap(r.schedule.phases[1], r.schedule.phases[2]); }},
      {"graph: invariant broken: compute phases follow the operations in order in phase 17",
       [](Road& r) {
         // The road has phases 0 to 16, so the appended phase becomes phase 17. The message shows
         // that this extra compute phase breaks the operation order before the per-operation count
         // is checked.
         r.schedule.phases.push_back(ComputePhase{OpId{15}, {}});
       }},
      {"graph: invariant broken: exchange phase directly precedes a compute phase in phase 17",
       [](Road& r) { r.schedule.phases.push_back(r.schedule.phases[7]); }},
      {"graph: invariant broken: one compute phase per operation", [](Road& r) { r.schedule.phases.pop_back(); }},
      {"graph: invariant broken: exchange phase has transfers in phase 7",
       [](Road& r) { exchange_at(r, 7).transfers.clear(); }},
      {"graph: invariant broken: multiple sends target one tensor region in an epoch in phase 12",
       [](Road& r) {
         // Transfer 1 is given transfer 0's destination, so two sends in phase 12 now target one
         // tensor region in the same epoch.
         exchange_at(r, 12).transfers[1].destination_tile = exchange_at(r, 12).transfers[0].destination_tile;
       }},
      {"graph: invariant broken: transfer moves an operand of the next operation (tensor 0 to tile 4 in phase 7)",
       [](Road& r) { exchange_at(r, 7).transfers[0].tensor = TensorId{0}; }},
      {"graph: invariant broken: transfer runs from an operand tile to a result tile (tensor 13 to tile 4 in phase 7)",
       [](Road& r) { exchange_at(r, 7).transfers[0].source_tile = 60; }},
      {"graph: invariant broken: transfer runs from an operand tile to a result tile (tensor 13 to tile 9 in phase 7)",
       [](Road& r) { exchange_at(r, 7).transfers[0].destination_tile = 9; }},
      {"graph: invariant broken: transfer moves one share (tensor 13 to tile 4 in phase 7)",
       [](Road& r) { exchange_at(r, 7).transfers[0].bytes = 1020; }},
      {"graph: invariant broken: one command per result tile in phase 0",
       [](Road& r) { compute_at(r, 0).commands.pop_back(); }},
      {"graph: invariant broken: commands follow the result layout and the operation in phase 0",
       [](Road& r) { compute_at(r, 0).commands[0].tile = 5; }},
      {"graph: invariant broken: commands follow the result layout and the operation in phase 0",
       [](Road& r) { compute_at(r, 0).commands[2].inputs.clear(); }},
      {"graph: invariant broken: commands follow the result layout and the operation in phase 0",
       [](Road& r) { compute_at(r, 0).commands[1].output = TensorId{0}; }},
      {"graph: invariant broken: only the last command is the tail in phase 0",
       [](Road& r) { compute_at(r, 0).commands[0].specialization.role = "tail"; }},
      {"graph: invariant broken: command key names the operation and the result shape in phase 0",
       [](Road& r) { compute_at(r, 0).commands[1].specialization.operation = "gelu"; }},
      {"graph: invariant broken: command key names the operation and the result shape in phase 0",
       [](Road& r) { compute_at(r, 0).commands[1].specialization.shape = {1}; }},
      {"graph: invariant broken: allocation names a known tile and tensor (allocation 3)",
       [](Road& r) { r.schedule.allocations[3].tile = 64; }},
      {"graph: invariant broken: allocation names a known tile and tensor (allocation 3)",
       [](Road& r) { r.schedule.allocations[3].tensor = TensorId{22}; }},
      {"graph: invariant broken: allocation lifetime lies within the phases (allocation 3)",
       [](Road& r) { r.schedule.allocations[3].live_until = 18; }},
      {"graph: invariant broken: allocation lifetime lies within the phases (allocation 3)",
       [](Road& r) { r.schedule.allocations[3].live_from = r.schedule.allocations[3].live_until + 1; }},
      {"graph: invariant broken: staging region names an exchange phase (allocation 387)",
       [](Road& r) { std::get<ExchangeStaging>(r.schedule.allocations.back().kind).phase = 8; }},
      {"graph: invariant broken: staging region names an exchange phase (allocation 387)",
       [](Road& r) { std::get<ExchangeStaging>(r.schedule.allocations.back().kind).phase = 17; }},
      {"graph: invariant broken: region lies inside its window (allocation 0)",
       [](Road& r) { r.schedule.allocations[0].address = 0xE0000; }},
      {"graph: invariant broken: region lies inside its window (allocation 0)",
       [](Road& r) { r.schedule.allocations[0].address = 0x57FF0; }},
      {"graph: invariant broken: tensor 0 has a home on tile 0",
       [](Road& r) { r.schedule.allocations.erase(r.schedule.allocations.begin()); }},
      {"graph: invariant broken: tensor 13 has a staging region on tile 4 in phase 7", drop_staging_of_phase_7},
      {"graph: invariant broken: allocations 0 and 388 of tile 0 share bytes while both are live",
       [](Road& r) { r.schedule.allocations.push_back(r.schedule.allocations[0]); }},
      {"graph: invariant broken: allocations 0 and 8 of tile 0 share bytes while both are live",  // overlap edge
       [](Road& r) { r.schedule.allocations[8].address -= 16; }},
      {"graph: invariant broken: allocations 0 and 272 of tile 0 share bytes while both are live",  // overlap edge
       [](Road& r) { r.schedule.allocations[272].live_from = 10; }},
      {"graph: invariant broken: peak SRAM matches the regions", [](Road& r) { r.schedule.peak_sram[0] += 1; }},
      // The lowered exchanges.
      {"graph: invariant broken: one lowered phase per exchange phase in phase 12",
       [](Road& r) { r.exchanges.pop_back(); }},
      {"graph: invariant broken: one lowered phase per exchange phase in phase 7",
       [](Road& r) { r.exchanges[0].phase = 8; }},
      {"graph: invariant broken: no lowered phase beyond the exchange phases",
       [](Road& r) { r.exchanges.push_back(r.exchanges.back()); }},
      {"graph: invariant broken: one launch per exchange phase with transfers in phase 7",
       [](Road& r) { r.exchanges[0].epochs.clear(); }},
      {"graph: invariant broken: phase cost equals its launch's cost in phase 7",
       [](Road& r) { r.exchanges[0].cost.launches = 2; }},
      {"graph: invariant broken: launch cost adds up in phase 7",
       [](Road& r) {
         // Only the launch's own total is changed, so its parts no longer add up to it.
         r.exchanges[0].epochs[0].cost.payload_words += 1;
         // Copying the changed launch cost into the phase keeps "phase cost equals its launch's
         // cost" satisfied. That lets the later "launch cost adds up" check be the one that fires.
         r.exchanges[0].cost = r.exchanges[0].epochs[0].cost;
       }},
      {"graph: invariant broken: groups cover exactly the phase's transfers in phase 7",
       [](Road& r) { r.exchanges[0].epochs[0].groups.pop_back(); }},
      {"graph: invariant broken: group has ascending destinations with one receiver row each (group of tile 0 in phase "
       "7)",
       [](Road& r) { r.exchanges[0].epochs[0].groups[0].receivers.pop_back(); }},
      {"graph: invariant broken: group has ascending destinations with one receiver row each (group of tile 0 in phase "
       "12)",
       [](Road& r) {
         // The phase-12 group has at least two destinations, since the next case indexes tiles[1].
         auto& tiles = r.exchanges[1].epochs[0].groups[0].destination_tiles;
         // Reversing the destinations breaks their ascending order without changing how many
         // receiver rows the group has.
         std::reverse(tiles.begin(), tiles.end());
       }},
      {"graph: invariant broken: group has ascending destinations with one receiver row each (group of tile 0 in phase "
       "12)",
       [](Road& r) {
         auto& tiles = r.exchanges[1].epochs[0].groups[0].destination_tiles;
         // A repeated tile is rejected with the same message as the reversal, so "ascending" here
         // means strictly ascending.
         tiles[1] = tiles[0];
       }},
      {"graph: invariant broken: group has ascending destinations with one receiver row each (group of tile 0 in phase "
       "7)",
       [](Road& r) {
         // The destinations and the receivers are both cleared so that the counts still match
         // (zero and zero). Only the empty destination list is left to break the rule.
         r.exchanges[0].epochs[0].groups[0].destination_tiles.clear();
         r.exchanges[0].epochs[0].groups[0].receivers.clear();
       }},
      {"graph: invariant broken: group sends whole words with absolute addresses (group of tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].groups[0].addressing = ExchangeAddressing::Relative; }},
      {"graph: invariant broken: group sends whole words with absolute addresses (group of tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].groups[0].bytes = 0; }},
      {"graph: invariant broken: group sends whole words with absolute addresses (group of tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].groups[0].bytes = 1022; }},
      {"graph: invariant broken: sender row reads a region of its tensor (group of tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].groups[0].sender[2] += 8; }},
      {"graph: invariant broken: sender row reads a region of its tensor (group of tile 0 in phase 7)",
       [](Road& r) {
         // The loop binds each word by reference so that the sender row is rewritten in place.
         for (std::uint32_t& word : r.exchanges[0].epochs[0].groups[0].sender) {
           // instruction_kind picks out the send words; send-offs and delays are left as they are.
           if (velk_exchange::instruction_kind(word) == velk_exchange::InstructionKind::Send) {
             // Each send becomes a plain delay, so the row no longer reads any region of its
             // tensor.
             word = velk_exchange::delay(0);
           }
         }
       }},
      {"graph: invariant broken: receiver row of tile 4 writes its staging region (group of tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].groups[0].receivers[0][2] += 1; }},  // the receive-address word
      {"graph: invariant broken: receiver row of tile 4 writes its staging region (group of tile 0 in phase 7)",
       [](Road& r) {
         // Every receive-address word of tile 4's row is replaced, so nothing in the row names the
         // staging region any more.
         for (std::uint32_t& word : r.exchanges[0].epochs[0].groups[0].receivers[0]) {
           // is_receive_address_word matches only PIC delays that carry the receive-address mark,
           // so the row's other words are kept.
           if (velk_exchange::is_receive_address_word(word)) word = velk_exchange::delay(0);
         }
       }},
      {"graph: invariant broken: row is framed by one entry and one return word (tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].tile_rows[0].push_back(velk_exchange::ROW_RETURN_WORD); }},
      {"graph: invariant broken: row is framed by one entry and one return word (tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].tile_rows[0].clear(); }},
      {"graph: invariant broken: row is framed by one entry and one return word (tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].tile_rows[0].front() = velk_exchange::delay(0); }},
      {"graph: invariant broken: row is framed by one entry and one return word (tile 0 in phase 7)",
       [](Road& r) { r.exchanges[0].epochs[0].tile_rows[0].back() = velk_exchange::delay(0); }},
      {"graph: invariant broken: row is framed by one entry and one return word (tile 0 in phase 7)",
       [](Road& r) {
         // A reference is needed so that the insertion edits tile 0's own row.
         auto& row = r.exchanges[0].epochs[0].tile_rows[0];
         // A second entry word right after the first breaks the rule of exactly one entry word,
         // even though the row still starts and ends correctly.
         row.insert(row.begin() + 1, velk_exchange::ROW_ENTRY_WORD);
       }},
      {"graph: invariant broken: row covers the launch's cycles (tile 0 in phase 7)",
       [](Road& r) {
         // A reference is needed so that the insertion edits tile 0's own row.
         auto& row = r.exchanges[0].epochs[0].tile_rows[0];
         // The delay goes just before the return word so the frame stays intact. Every delay takes
         // at least one cycle (1 … 524288), so the row now runs longer than the launch.
         row.insert(row.end() - 1, velk_exchange::delay(0));
       }},
      // A joined row may hold any number of words: one whose cycles pass 32 bits covers nothing.
      {"graph: invariant broken: row covers the launch's cycles (tile 0 in phase 7)",
       [](Road& r) {
         // A reference is needed so that the insertion edits tile 0's own row.
         auto& row = r.exchanges[0].epochs[0].tile_rows[0];
         // Each of these delays takes the largest advance, 524288 cycles. 8192 of them sum to
         // exactly 2^32, and 8193 sum to 4295491584, which is 2^32 + 524288. The total therefore
         // passes 32 bits, and the check must reject it rather than let it wrap to a small number.
         row.insert(row.end() - 1, 8193, velk_exchange::delay(0x7FFFF));
       }},
      {"graph: invariant broken: rows exactly for the tiles with a role in phase 7",
       [](Road& r) { r.exchanges[0].epochs[0].tile_rows.erase(0); }},
      {"graph: invariant broken: rows exactly for the tiles with a role in phase 7",
       [](Road& r) {
         // The right side is sequenced first: extract(0) takes tile 0's row out of the map, and
         // the row is then stored under tile 1000. As a result, one tile with a role lacks a row
         // and a tile with no role gains one.
         r.exchanges[0].epochs[0].tile_rows[1000] = r.exchanges[0].epochs[0].tile_rows.extract(0).mapped();
       }},
      // The tile programs.
      {"graph: invariant broken: one program per tile", [](Road& r) { r.programs.pop_back(); }},
      {"graph: invariant broken: programs in tile order", [](Road& r) { std::swap(r.programs[0], r.programs[1]); }},
      {"graph: invariant broken: one exchange step per launch with the tile's row in phase 7 (program of tile 40)",
       [](Road& r) { r.programs[40].steps.erase(r.programs[40].steps.begin()); }},
      {"graph: invariant broken: one exchange step per launch with the tile's row in phase 7 (program of tile 40)",
       [](Road& r) {
         // A reference is needed so that the erase edits tile 40's own steps.
         std::vector<LoweredTileStep>& steps = r.programs[40].steps;
         // This truncates the program at its first exchange step, so the compute steps after it go
         // too. The expected text shows that the missing exchange step is reported first.
         steps.erase(std::find_if(steps.begin(), steps.end(),
                                  [](const LoweredTileStep& s) { return std::holds_alternative<ExchangeStep>(s); }),
                     steps.end());
       }},
      {"graph: invariant broken: one exchange step per launch with the tile's row in phase 7 (program of tile 40)",
       [](Road& r) { exchange_step(r.programs[40]).epoch = 1; }},
      {"graph: invariant broken: one exchange step per launch with the tile's row in phase 7 (program of tile 40)",
       [](Road& r) { exchange_step(r.programs[40]).row.clear(); }},
      {"graph: invariant broken: one compute step per kernel on the tile in phase 0 (program of tile 0)",
       [](Road& r) { r.programs[0].steps.clear(); }},
      {"graph: invariant broken: one compute step per kernel on the tile in phase 0 (program of tile 0)",
       [](Road& r) {
         // Step 0 of tile 0 is a compute step, as the cases below show. Overwriting it with an
         // exchange step removes that kernel's only step.
         r.programs[0].steps[0] = ExchangeStep{0, 0, {}};
       }},
      {"graph: invariant broken: one compute step per kernel on the tile in phase 0 (program of tile 0)",
       [](Road& r) { std::get<LoweredComputeCommand>(r.programs[0].steps[0]).op = OpId{3}; }},
      {"graph: invariant broken: one compute step per kernel on the tile in phase 0 (program of tile 0)",
       [](Road& r) { std::get<LoweredComputeCommand>(r.programs[0].steps[0]).specialization.role = "tail"; }},
      {"graph: invariant broken: output address points at the output's home in phase 0 (program of tile 0)",
       [](Road& r) { std::get<LoweredComputeCommand>(r.programs[0].steps[0]).output_address += 16; }},
      {"graph: invariant broken: input address points at a live region of the input in phase 0 (program of tile 0)",
       [](Road& r) { std::get<LoweredComputeCommand>(r.programs[0].steps[0]).input_addresses[0] += 16; }},
      {"graph: invariant broken: program holds no further steps (program of tile 40)",
       [](Road& r) { r.programs[40].steps.push_back(r.programs[40].steps[0]); }},
  };
  // The road is built once; each case then edits its own copy, so no edit carries over into the
  // next case.
  const Road original = encoder_road();
  // ASSERT stops the test here, because if the unedited road already failed, every expected
  // message below would be meaningless.
  ASSERT_EQ(first_broken(original), "");
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the unedited road.
    Road road = original;
    c.mutate(road);
    // EXPECT rather than ASSERT lets every case run and report, even after one of them fails.
    EXPECT_EQ(first_broken(road), c.expected);
  }
}

// A window's limit is the first byte outside it: a region that ends exactly there lies inside,
// one that ends a byte later does not. The data window is closed right at the end of the
// road's highest data region.
TEST(Verifier, AcceptsARegionEndingExactlyAtItsWindowsLimit) {
  // The data limit is set below, on this copy only.
  Road road = encoder_road();
  std::uint32_t highest_end = 0;
  std::size_t highest = 0;
  // The scan finds the highest end among the data regions, together with the index of the region
  // that reaches it.
  for (std::size_t i = 0; i < road.schedule.allocations.size(); ++i) {
    const Allocation& a = road.schedule.allocations[i];
    // Staging regions are skipped because data_limit closes the data window, not theirs. The `<=`
    // test keeps the earliest index among regions that share the highest end.
    if (std::holds_alternative<ExchangeStaging>(a.kind) || a.address + a.size <= highest_end) continue;
    highest_end = a.address + a.size;
    highest = i;
  }
  // The limit is exclusive: a region covering [address, address + size) with address + size equal
  // to the limit still lies inside.
  road.options.data_limit = highest_end;
  EXPECT_EQ(first_broken(road), "");
  // Lowering the limit by one byte leaves the highest region one byte outside its window.
  road.options.data_limit = highest_end - 1;
  EXPECT_EQ(first_broken(road),
            "graph: invariant broken: region lies inside its window (allocation " + std::to_string(highest) + ")");
}

// The two sends of tile 0 are valid as lowered, so the failure can only come from the copied
// timing.
TEST(Verifier, CatchesTwoRolesAtOnce) {
  // Tile 0 sends two tensors; the colouring puts them in successive slots. Replaying the first
  // group's timing for the second makes the two sends overlap.
  const std::vector<Transfer> transfers = {{0, 1, TensorId{0}, 64}, {0, 2, TensorId{1}, 64}};
  // exchange_schedule builds a schedule whose single exchange phase holds the given transfers.
  const Schedule schedule = exchange_schedule(transfers);
  std::vector<LoweredExchangePhase> lowered = *schedule.lower_exchanges(Topology::r77());
  // The unedited lowering is accepted, so the failure below comes from the edit alone.
  EXPECT_TRUE(verify_lowered_exchanges(schedule, lowered));
  // A reference is needed so that the copied sender row lands in `lowered` itself.
  auto& groups = lowered[0].epochs[0].groups;
  // Group 1's sender row takes group 0's words, and with them its timing, so both sends of tile 0
  // fall in the same cycles.
  groups[1].sender = groups[0].sender;
  // The comparison covers the whole std::expected, so both the error kind and the exact text must
  // match.
  EXPECT_EQ(verify_lowered_exchanges(schedule, lowered),
            std::unexpected(CompileError::graph("invariant broken: tile 0 has two roles at once in phase 0")));
}

// An exchange phase without transfers is lowered to no launch at no cost.
TEST(Verifier, AcceptsAnExchangePhaseWithoutTransfers) {
  // An empty transfer list still yields one exchange phase, numbered 0.
  const Schedule schedule = exchange_schedule({});
  const Result<std::vector<LoweredExchangePhase>> lowered = schedule.lower_exchanges(Topology::r77());
  ASSERT_TRUE(lowered);
  // Lowering keeps one lowered phase per exchange phase, even when that phase has no transfers.
  ASSERT_EQ(lowered->size(), 1u);
  EXPECT_TRUE(lowered->front().epochs.empty());
  EXPECT_TRUE(verify_lowered_exchanges(schedule, *lowered));
  // The copy keeps `lowered` intact and lets the cost be changed.
  std::vector<LoweredExchangePhase> costly = *lowered;
  // With no launch, the phase cost must stay at zero, so claiming one launch is enough to break
  // the rule.
  costly[0].cost.launches = 1;
  EXPECT_EQ(verify_lowered_exchanges(schedule, costly),
            std::unexpected(CompileError::graph("invariant broken: phase cost equals its launch's cost in phase 0")));
}

TEST(Verifier, ProgramsNeedEveryExchangePhaseLowered) {
  // A single road is built for this check.
  Road road = encoder_road();
  // This removes the lowering of phase 7, the first exchange phase.
  road.exchanges.erase(road.exchanges.begin());
  // Only verify_tile_programs is called here. It reports the unlowered phase itself, so it does
  // not rely on verify_lowered_exchanges having run first.
  EXPECT_EQ(verify_tile_programs(road.schedule, road.exchanges, road.programs),
            std::unexpected(CompileError::graph("invariant broken: every exchange phase is lowered in phase 7")));
}

}  // namespace
}  // namespace velk_compiler
