/*
 * Tests that tile_launch splits one tile's exchange program into word slices, each with a role, a
 * group and a span of cycles. They also check that schedule_timeline lays compute and exchange
 * phases end to end and refuses lowered phases that do not match their groups or rows. A last set
 * covers the small helpers live_bytes_per_phase, tile_name, specialization_label and
 * word_role_name. Programs come either from lowering a short list of transfers on the r77 topology
 * with lower_one, or from compiling the built-in encoder block. Each slice's start is the previous
 * slice's end, so a tile's slices cover its launch from cycle 0 without a gap.
 */
#include "velk_views/timeline.hpp"

#include <gtest/gtest.h>

#include "exchange_schedule.hpp"
#include "velk_compiler/compile.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/exchange_lowering.hpp"
#include "velk_compiler/tile_program.hpp"
#include "velk_exchange/plan_program.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_views {
namespace {

namespace vc = velk_compiler;

// One expected slice: the index and value of its program word, its role, the group it serves
// (nullopt for padding, which serves none), and the cycles where it starts and where the next
// slice starts.
struct SliceCase {
  std::size_t word_index;
  std::uint32_t word;
  WordRole role;
  std::optional<std::size_t> group;
  std::uint64_t start;
  std::uint64_t end;
};

// The size is asserted first so the loop never indexes past either vector; SCOPED_TRACE labels
// each mismatch with its slice index.
void expect_slices(const TileLaunch& launch, const std::vector<SliceCase>& expected) {
  ASSERT_EQ(launch.slices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("slice " + std::to_string(i));
    const WordSlice& slice = launch.slices[i];
    EXPECT_EQ(slice.word_index, expected[i].word_index);
    EXPECT_EQ(slice.word.word, expected[i].word);
    EXPECT_EQ(slice.role, expected[i].role);
    EXPECT_EQ(slice.group, expected[i].group);
    EXPECT_EQ(slice.start_cycle, expected[i].start);
    EXPECT_EQ(slice.end_cycle, expected[i].end);
  }
}

// Schedules the transfers, lowers them for the r77 topology and keeps only the first lowered
// phase; the tests then read its first epoch.
vc::LoweredExchangePhase lower_one(const std::vector<vc::Transfer>& transfers) {
  return vc::exchange_schedule(transfers).lower_exchanges(velk_exchange::Topology::r77()).value().at(0);
}

// 64 bytes from tile 0 to tile 1: the sender's 44 cycles padded to the receiver's 74.
TEST(TileLaunch, SingleGroupSenderAndReceiverWordByWord) {
  // One transfer of 64 bytes from tile 0 to tile 1 gives a single group: tile 0 is its source and
  // tile 1 its only destination.
  const vc::LoweredExchangePhase phase = lower_one({vc::Transfer{0, 1, vc::TensorId{0}, 64}});
  const vc::LoweredExchangeEpoch& epoch = phase.epochs.at(0);

  const Result<TileLaunch> sender = tile_launch(epoch, 0);
  ASSERT_TRUE(sender) << sender.error();
  // The launch keeps the tile's row as its program, word for word.
  EXPECT_EQ(sender->program, epoch.tile_rows.at(0));
  // Word 0 gets no slice, so slices start at word 1. The sender is busy until cycle 44, and a
  // padding word, in no group, carries it to 74.
  expect_slices(*sender, {{1, 0x40A0001B, WordRole::StartDelay, 0, 0, 28},
                          {2, 0x79EC4003, WordRole::Send, 0, 28, 44},
                          {3, 0x40A0001D, WordRole::Padding, std::nullopt, 44, 74}});

  const Result<TileLaunch> receiver = tile_launch(epoch, 1);
  ASSERT_TRUE(receiver) << receiver.error();
  // The receiver's words run to 74 without padding, so 74 is the length that both tiles are
  // brought to.
  expect_slices(*receiver, {{1, 0x64000000, WordRole::ReceiveWait, 0, 0, 1},
                            {2, 0x6403C640, WordRole::Receive, 0, 1, 17},
                            {3, 0x61194800, WordRole::Receive, 0, 17, 53},
                            {4, 0x40A00014, WordRole::TrailingDelay, 0, 53, 74}});
}

// Tile 1 sends in the first slot and receives in the second; tile 2 receives, then sends.
// Their second rows' first words are shortened to keep their planned cycles.
TEST(TileLaunch, RolesInTwoSlotsKeepTheirGroupsAndPlannedCycles) {
  // Transfers 0→1, 2→3 and 1→2 make tile 1 both a source and a destination, and tile 2 both a
  // destination and a source.
  const vc::LoweredExchangePhase phase =
      lower_one({vc::Transfer{0, 1, vc::TensorId{0}, 64}, vc::Transfer{2, 3, vc::TensorId{1}, 64},
                 vc::Transfer{1, 2, vc::TensorId{2}, 64}});
  const vc::LoweredExchangeEpoch& epoch = phase.epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 3u);
  // Groups run in slot order, so the group sent from tile 1 is group 0 and tile 1's own receive
  // comes in a later group.
  ASSERT_EQ(epoch.groups[0].source_tile, 1);  // 1 -> {2} runs first

  const Result<TileLaunch> relay = tile_launch(epoch, 1);
  ASSERT_TRUE(relay) << relay.error();
  std::vector<WordRole> roles;
  std::vector<std::optional<std::size_t>> groups;
  for (const WordSlice& slice : relay->slices) {
    roles.push_back(slice.role);
    groups.push_back(slice.group);
  }
  // Tile 1 sends for group 0, then receives for group 1; the trailing delay still belongs to group
  // 1, and only the final padding has no group.
  EXPECT_EQ(roles,
            (std::vector<WordRole>{WordRole::StartDelay, WordRole::Send, WordRole::ReceiveWait, WordRole::Receive,
                                   WordRole::Receive, WordRole::TrailingDelay, WordRole::Padding}));
  EXPECT_EQ(groups, (std::vector<std::optional<std::size_t>>{0, 0, 1, 1, 1, 1, std::nullopt}));

  // The receive wait was shortened: it ends in the program where it ends in its own row.
  const WordSlice& wait = relay->slices[2];
  const vc::LoweredExchangeGroup& second = epoch.groups[1];
  ASSERT_EQ(second.destination_tiles, std::vector<std::uint16_t>{1});
  // The wait word in the program differs from the row's word, yet it ends at the cycle that the
  // row word's advance gives, so the later words keep their planned cycles.
  EXPECT_NE(wait.word.word, second.receivers[0][1]);
  EXPECT_EQ(wait.end_cycle, velk_exchange::instruction_advance(second.receivers[0][1]));
  // Padding carries tile 1 to the epoch's estimated cycles.
  EXPECT_EQ(relay->slices.back().end_cycle, epoch.cost.estimated_cycles);

  // Tile 2 receives from tile 1, then sends to tile 3 after a start delay shortened from
  // 105 cycles (0x40A00068) to the 29 left after its receive.
  const Result<TileLaunch> forward = tile_launch(epoch, 2);
  ASSERT_TRUE(forward) << forward.error();
  // In group 2's sender row, word 1 is the 105-cycle start delay. In tile 2's program that word
  // sits at index 5, after the receive words.
  ASSERT_EQ(epoch.groups[2].sender[1], 0x40A00068u);
  // Tile 2's receive for group 0 ends at 76, so a 29-cycle start delay (76 to 105) makes the send
  // begin at 105, where group 2's own row starts it.
  expect_slices(*forward, {{1, 0x64000002, WordRole::ReceiveWait, 0, 0, 1},
                           {2, 0x6403C640, WordRole::Receive, 0, 1, 17},
                           {3, 0x61294800, WordRole::Receive, 0, 17, 55},
                           {4, 0x40A00014, WordRole::TrailingDelay, 0, 55, 76},
                           {5, 0x40A0001C, WordRole::StartDelay, 2, 76, 105},
                           {6, 0x79EC4003, WordRole::Send, 2, 105, 121},
                           {7, 0x40A0001F, WordRole::Padding, std::nullopt, 121, 153}});
  EXPECT_EQ(relay->slices.back().end_cycle, epoch.cost.estimated_cycles);
}

// Every launch of the encoder block: each tile's slices run without a gap from cycle 0 to
// the launch's cycles, each ending where plan_event_cycles of its program up to it ends; each
// group has one send on its source and one receive wait on each destination.
TEST(ScheduleTimeline, EncoderLaunchSlicesAgreeWithTheirPrograms) {
  // The default encoder compiled for r77 yields two exchange launches; the loop below matches each
  // one to its lowered exchange.
  const vc::Graph graph = vc::encoder_graph({}).value();
  const vc::Program program = vc::build_program(graph, {}, velk_exchange::Topology::r77()).value();
  const std::vector<vc::LoweredExchangePhase>& exchanges = program.exchanges;
  const Result<ScheduleTimeline> timeline = schedule_timeline(program);
  ASSERT_TRUE(timeline) << timeline.error();
  ASSERT_EQ(timeline->launches.size(), 2u);
  for (const LaunchTimeline& launch : timeline->launches) {
    SCOPED_TRACE("phase " + std::to_string(launch.phase));
    // Phase 7 is the first exchange phase, so its launch belongs to exchanges[0] and the other
    // launch to exchanges[1].
    const vc::LoweredExchangeEpoch& epoch = exchanges.at(launch.phase == 7 ? 0 : 1).epochs.at(0);
    EXPECT_EQ(launch.cycles, epoch.cost.estimated_cycles);
    // In these epochs every group sits in slot 0.
    EXPECT_EQ(launch.group_slots, std::vector<std::size_t>(epoch.groups.size(), 0));
    ASSERT_EQ(launch.tiles.size(), epoch.tile_rows.size());
    std::vector<std::size_t> sends(epoch.groups.size(), 0);
    std::vector<std::size_t> waits(epoch.groups.size(), 0);
    for (const TileLaunch& tile : launch.tiles) {
      SCOPED_TRACE("tile " + std::to_string(tile.tile));
      std::uint64_t cycle = 0;
      for (const WordSlice& slice : tile.slices) {
        EXPECT_EQ(slice.start_cycle, cycle);
        // The prefix runs through this slice's word, so plan_event_cycles of it must equal the
        // slice's end cycle.
        const std::span<const std::uint32_t> prefix(tile.program.data(), slice.word_index + 1);
        EXPECT_EQ(slice.end_cycle, velk_exchange::plan_event_cycles(prefix).value());
        cycle = slice.end_cycle;
        if (slice.role == WordRole::Send) {
          ++sends.at(*slice.group);
          EXPECT_EQ(epoch.groups[*slice.group].source_tile, tile.tile);
        }
        // Only ReceiveWait slices are counted per group; a receive takes several Receive slices,
        // which would overcount.
        if (slice.role == WordRole::ReceiveWait) ++waits.at(*slice.group);
      }
      // Each tile's last slice ends at the epoch's estimated cycles, so every tile finishes
      // together.
      EXPECT_EQ(cycle, epoch.cost.estimated_cycles);
    }
    // Each group needs exactly one send on its source and one wait for each of its destinations.
    for (std::size_t g = 0; g < epoch.groups.size(); ++g) {
      EXPECT_EQ(sends[g], 1u);
      EXPECT_EQ(waits[g], epoch.groups[g].destination_tiles.size());
    }
  }
}

// Compute phases take the notional kernel length, exchange phases their launch's cycles.
TEST(ScheduleTimeline, EncoderPhasesFollowOneAnother) {
  const vc::Program program =
      vc::build_program(vc::encoder_graph({}).value(), {}, velk_exchange::Topology::r77()).value();
  const Result<ScheduleTimeline> timeline = schedule_timeline(program);
  ASSERT_TRUE(timeline) << timeline.error();
  // There are 17 phases. Compute phases take 1000 cycles each; exchange phase 7 takes 320
  // (7000→7320) and exchange phase 12 takes 344 (11320→11664), so 7320 + 4·1000 = 11320 and 14664
  // + 1000 = 15664.
  ASSERT_EQ(timeline->phases.size(), 17u);
  EXPECT_EQ(timeline->phases[0], (PhaseSpan{0, 0, 1000}));
  EXPECT_EQ(timeline->phases[6], (PhaseSpan{6, 6000, 7000}));
  EXPECT_EQ(timeline->phases[7], (PhaseSpan{7, 7000, 7320}));
  EXPECT_EQ(timeline->phases[8], (PhaseSpan{8, 7320, 8320}));
  EXPECT_EQ(timeline->phases[12], (PhaseSpan{12, 11320, 11664}));
  EXPECT_EQ(timeline->phases[16], (PhaseSpan{16, 14664, 15664}));
  EXPECT_EQ(timeline->end_cycle, 15664u);
  // Each launch starts where its exchange phase starts.
  EXPECT_EQ(timeline->launches[0].start_cycle, 7000u);
  EXPECT_EQ(timeline->launches[1].start_cycle, 11320u);
}

TEST(ScheduleTimeline, PhaseWithoutTransfersTakesNoTime) {
  vc::Program program;
  // A lowered phase with no epochs lasts zero cycles and produces no launch.
  program.schedule.phases = {vc::ExchangePhase{}};
  program.exchanges = {vc::LoweredExchangePhase{0, {}, {}}};
  program.group_slots = {{}};
  const Result<ScheduleTimeline> timeline = schedule_timeline(program);
  ASSERT_TRUE(timeline) << timeline.error();
  EXPECT_EQ(timeline->phases, std::vector<PhaseSpan>{(PhaseSpan{0, 0, 0})});
  EXPECT_TRUE(timeline->launches.empty());
}

TEST(ScheduleTimeline, RefusesAnExchangePhaseThatWasNotLowered) {
  vc::Program program;
  // Phase 1 is an exchange phase with no entry in program.exchanges, so the error names phases[1].
  program.schedule.phases = {vc::ComputePhase{}, vc::ExchangePhase{}};
  const Result<ScheduleTimeline> timeline = schedule_timeline(program);
  ASSERT_FALSE(timeline);
  EXPECT_EQ(timeline.error(), (IoError{"phases[1]", "exchange phase was not lowered"}));
}

// A lowered phase whose slots do not match its groups, or a tile program in it that does
// not come from its rows, is refused with the phase and launch at fault.
TEST(ScheduleTimeline, RefusesSlotsBesideTheGroupsAndProgramsNotFromTheirRows) {
  vc::Program program;
  program.schedule.phases = {vc::ExchangePhase{}};
  program.exchanges = {lower_one({vc::Transfer{0, 1, vc::TensorId{0}, 64}})};
  program.exchanges[0].phase = 0;
  // Two slots for one group are refused before any tile program is read.
  program.group_slots = {{0, 0}};
  EXPECT_EQ(schedule_timeline(program).error(),
            (IoError{"phases[0]", "the exchange scheduler gives 2 groups, the launches hold 1"}));
  program.group_slots = {{0}};
  // With the slots matching again, zeroing tile 0's entry word is refused, and the error names the
  // phase, the launch and the tile.
  program.exchanges[0].epochs.at(0).tile_rows.at(0).at(0) = 0;
  EXPECT_EQ(schedule_timeline(program).error(),
            (IoError{"phase 0 launch 0, tile 0", "program does not begin with the row entry word"}));
}

struct TamperCase {
  const char* name;
  std::uint16_t tile;
  std::size_t word;       // position of the program word changed
  std::uint32_t replace;  // its new value
  IoError error;
};

// A program that does not read as its rows plus padding is refused at the word at fault.
TEST(TileLaunch, RefusesProgramsThatDoNotComeFromTheirRows) {
  const vc::LoweredExchangePhase phase = lower_one({vc::Transfer{0, 1, vc::TensorId{0}, 64}});
  // Each case names the tile, the word changed in its program, the new value and the error
  // expected, which cites the word at fault and the row word it should match.
  const TamperCase cases[] = {
      {"entry word", 0, 0, 0, {"tile 0", "program does not begin with the row entry word"}},
      {"send moved",
       0,
       2,
       0x79EC4013,
       {"tile 0", "word 2 (0x79EC4013) does not come from the row of group 0 (0x79EC4003)"}},
      // A first timed word may change its advance, never its kind.
      {"wait of another kind",
       1,
       1,
       0x40A00000,
       {"tile 1", "word 1 (0x40A00000) does not come from the row of group 0 (0x64000000)"}},
      {"padding that sends", 0, 3, 0x78000003, {"tile 0", "word 3 (0x78000003) is neither a row's word nor padding"}},
      {"return word", 1, 5, 0, {"tile 1", "program does not end with the row return word"}},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    vc::LoweredExchangeEpoch epoch = phase.epochs.at(0);
    // Each case edits a fresh copy of the epoch, so only one word differs from the lowered
    // program.
    epoch.tile_rows.at(c.tile).at(c.word) = c.replace;
    const Result<TileLaunch> launch = tile_launch(epoch, c.tile);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), c.error);
  }
  vc::LoweredExchangeEpoch shortened = phase.epochs.at(0);
  // Cut to three words, the receiver's program is refused at word 3, and the error names the row
  // word that group 0 has there.
  shortened.tile_rows.at(1).resize(3);
  EXPECT_EQ(tile_launch(shortened, 1).error(),
            (IoError{"tile 1", "word 3 does not come from the row of group 0 (0x61194800)"}));
  // Tile 5 takes no part in this transfer, so it has no program to slice.
  EXPECT_EQ(tile_launch(phase.epochs.at(0), 5).error(), (IoError{"tile 5", "has no program in the launch"}));
}

// Tile 0 by phase: 100, 100, 150, 80, 80, 40; tile 1 has regions from phase 4 on, the last
// cut at the last phase.
TEST(LiveBytesPerPhase, SumsRegionsLiveInEachPhaseBothEndsCounting) {
  // A region counts in every phase from `from` to `until`, both included: region(0, 100, 0, 2)
  // adds 100 to phases 0, 1 and 2.
  const auto region = [](std::uint16_t tile, std::uint32_t size, std::size_t from, std::size_t until) {
    return vc::Allocation{vc::TensorId{0}, tile, 0, size, from, until, vc::Home{}};
  };
  const std::vector<vc::Allocation> allocations = {region(0, 100, 0, 2), region(0, 50, 2, 4), region(0, 30, 3, 5),
                                                   region(0, 10, 5, 5),  region(1, 7, 4, 4),  region(1, 9, 5, 6)};
  // Phase 2 holds 100 + 50 = 150; phases 3 and 4 hold 50 + 30 = 80; phase 5 holds 30 + 10 = 40.
  EXPECT_EQ(live_bytes_per_phase(allocations, 0, 6), (std::vector<std::uint64_t>{100, 100, 150, 80, 80, 40}));
  // The 9-byte region runs to phase 6, but only phases 0 to 5 exist, so it counts in phase 5
  // alone.
  EXPECT_EQ(live_bytes_per_phase(allocations, 1, 6), (std::vector<std::uint64_t>{0, 0, 0, 0, 7, 9}));
  // A tile with no regions gets one zero per phase.
  EXPECT_EQ(live_bytes_per_phase(allocations, 2, 3), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_TRUE(live_bytes_per_phase(allocations, 0, 0).empty());
}

TEST(TileName, PadsToFourDigitsOrTheTileCountsWidth) {
  // The width is the digit count of the highest tile index, at least 4. With 10000 tiles the
  // highest index is 9999 (4 digits); with 10001 it is 10000 (5 digits).
  EXPECT_EQ(tile_name(7, 64), "tile 0007");
  EXPECT_EQ(tile_name(0, 0), "tile 0000");
  EXPECT_EQ(tile_name(9999, 10000), "tile 9999");
  EXPECT_EQ(tile_name(42, 10001), "tile 00042");
}

TEST(SpecializationLabel, ShowsEveryFieldOfTheKey) {
  // Exactly one worker is written in the singular; all other counts take the plural.
  EXPECT_EQ(specialization_label(vc::SpecializationKey{"matmul", {32, 256}, 1, "body", 16}),
            "matmul [32, 256] body, 1 worker, align 16");
  EXPECT_EQ(specialization_label(vc::SpecializationKey{"add", {64}, 6, "tail", 64}),
            "add [64] tail, 6 workers, align 64");
  // An empty shape still shows its brackets.
  EXPECT_EQ(specialization_label(vc::SpecializationKey{"gelu", {}, 2, "body", 16}),
            "gelu [] body, 2 workers, align 16");
}

TEST(WordRoleName, NamesEveryRole) {
  EXPECT_EQ(word_role_name(WordRole::StartDelay), "start delay");
  EXPECT_EQ(word_role_name(WordRole::Send), "send");
  EXPECT_EQ(word_role_name(WordRole::SendOff), "send-off");
  EXPECT_EQ(word_role_name(WordRole::TrailingDelay), "trailing delay");
  EXPECT_EQ(word_role_name(WordRole::ReceiveWait), "receive wait");
  EXPECT_EQ(word_role_name(WordRole::Receive), "receive");
  EXPECT_EQ(word_role_name(WordRole::Padding), "padding");
}

}  // namespace
}  // namespace velk_views
