// The data path read from words: every worked sender, receiver and joined row decodes to the
// runs its plan describes, receives name the cycle of their send through time_to_mux, planned
// multicasts of every size agree with their reading, and each malformed program is refused at
// the word at fault.
#include "velk_exchange/data_path.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "velk_exchange/instruction.hpp"
#include "velk_exchange/multicast.hpp"
#include "velk_exchange/plan_program.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_exchange {
namespace {

constexpr std::uint32_t E = ROW_ENTRY_WORD;
constexpr std::uint32_t R = ROW_RETURN_WORD;

ExchangeRuns read(const std::vector<std::uint32_t>& program, std::uint32_t physical = 0) {
  auto runs = read_exchange_runs(program, physical);
  EXPECT_TRUE(runs.has_value()) << runs.error().detail;
  return runs.value_or(ExchangeRuns{});
}

TEST(DataPath, WorkedSenderRowsGiveTheirSendRuns) {
  const struct {
    std::vector<std::uint32_t> row;
    SendRun run;
    std::uint64_t cycles;
  } cases[] = {
      // 0 → 1, 16 words: the send starts at 28.
      {{E, 0x40A0001B, 0x79E00003, R, 0, 0, 0, 0, 0}, {2, 28, 16, 0}, 44},
      // 0 → 1, 2, 46, 100 words: a 64-word send and its send-off of 36 are one run from 69.
      {{E, 0x40A00044, 0x7FE00003, 0x74600003, R, 0, 0, 0, 0}, {2, 69, 100, 0}, 169},
      // 1440 → 0, 1 word at 0, padded to 6 cycles; 3 words from 2.
      {{E, 0x78000003, 0x40A00004, R, 0, 0, 0, 0, 0}, {1, 0, 1, 0}, 6},
      {{E, 0x40A00001, 0x78400003, 0x40A00000, R, 0, 0, 0, 0}, {2, 2, 3, 0}, 6},
      // 4148 words, the largest multicast, from a patched address.
      {{E, 0x40A0001B, 0x7FE00803, 0x766FC003, R, 0, 0, 0, 0}, {2, 28, 4148, 0x400}, 4176},
  };
  for (const auto& c : cases) {
    const ExchangeRuns runs = read(c.row);
    EXPECT_EQ(runs.sends, std::vector<SendRun>{c.run});
    EXPECT_TRUE(runs.receives.empty());
    EXPECT_EQ(runs.cycles, c.cycles);
  }
}

TEST(DataPath, WorkedReceiverRowsGiveTheirReceiveRuns) {
  const struct {
    std::vector<std::uint32_t> row;
    std::uint32_t physical;
    ReceiveRun run;
    std::int64_t send_cycle;
  } cases[] = {
      // 0 → 1 (physical 2), 16 words: the select word ends at 1, word 0 arrives at 0, and
      // 0 − time_to_mux(0, 2) = 28 is the sender's start.
      {{E, 0x64000000, 0x6403C640, 0x61194000, 0x40A00014, R, 0, 0, 0}, 2, {1, 0, 0, 16, 0x50000}, 28},
      // 0 → 1, 2, 46 (physical 2, 64, 1409), 100 words, all from the send at 69.
      {{E, 0x640A4000, 0x61994000, 0x640BC640, 0x40A00038, R, 0, 0, 0}, 2, {1, 41, 0, 100, 0x50000}, 69},
      {{E, 0x64098000, 0x61A94000, 0x640BC640, 0x40A00038, R, 0, 0, 0}, 64, {1, 38, 0, 100, 0x50000}, 69},
      {{E, 0x64000000, 0x62F94000, 0x640BC640, 0x40A00038, R, 0, 0, 0}, 1409, {1, 0, 0, 100, 0x50000}, 69},
      // 1440 (physical 1021) → 0: wait 17, word 0 at 17, sent at 0.
      {{E, 0x640443FD, 0x64000640, 0x61914000, 0x40A00005, R, 0, 0, 0}, 0, {1, 17, 1021, 1, 0x50000}, 0},
      // Counts 51, 52 and 53 in their three layouts, at a patched address.
      {{E, 0x64000000, 0x640C8640, 0x60014004, 0x40A00037, R, 0, 0, 0}, 2, {1, 0, 0, 51, 0x50010}, 28},
      {{E, 0x64000000, 0x61914000, 0x64000640, 0x40A00038, R, 0, 0, 0}, 2, {1, 0, 0, 52, 0x50000}, 28},
      {{E, 0x64000000, 0x61994000, 0x64000640, 0x40A00038, R, 0, 0, 0}, 2, {1, 0, 0, 53, 0x50000}, 28},
      // 4148 words: the count word's a is 4095.
      {{E, 0x64000000, 0x61994000, 0x67FFC640, 0x40A00038, R, 0, 0, 0}, 2, {1, 0, 0, 4148, 0x50000}, 28},
  };
  for (const auto& c : cases) {
    const ExchangeRuns runs = read(c.row, c.physical);
    ASSERT_EQ(runs.receives.size(), 1U);
    EXPECT_EQ(runs.receives[0], c.run);
    EXPECT_TRUE(runs.sends.empty());
    EXPECT_EQ(runs.cycles, c.run.arrival + c.run.count + (c.physical >> 6U) * 2 + 58);
    EXPECT_EQ(matching_send_cycle(runs.receives[0], c.physical), c.send_cycle);
  }
}

TEST(DataPath, JoinedProgramsKeepEveryRunAtItsPlannedCycle) {
  // Two one-word sends planned to end at 11 and 21, joined: the second delay shortened to 9.
  EXPECT_EQ(read({E, 0x40A00009, 0x78000003, 0x40A00008, 0x78000003, R}).sends,
            (std::vector<SendRun>{{2, 10, 1, 0}, {4, 20, 1, 0}}));
  // A relay: tile 1 (physical 2) receives 16 words from tile 0, then sends them on in a later
  // slot of the same launch; the builder keeps both at their planned cycles.
  const Topology r77 = Topology::r77();
  auto in = r77.multicast(0, std::vector<std::uint16_t>{1}, 16, 0);
  auto out = r77.multicast(1, std::vector<std::uint16_t>{2}, 16, 75);
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(patch_multicast_receiver_address(in->receivers[0], 0x50100));
  ASSERT_TRUE(patch_sender_address(out->sender, 0x50100));
  PlanProgramBuilder builder;
  ASSERT_TRUE(builder.append_scheduled_row(in->receivers[0]));
  ASSERT_TRUE(builder.append_scheduled_row(out->sender));
  auto program = std::move(builder).finish(200);
  ASSERT_TRUE(program);
  const ExchangeRuns runs = read(*program, 2);
  ASSERT_EQ(runs.receives.size(), 1U);
  ASSERT_EQ(runs.sends.size(), 1U);
  EXPECT_EQ(runs.receives[0].address, 0x50100U);
  EXPECT_EQ(runs.sends[0].address, 0x50100U);
  EXPECT_EQ(matching_send_cycle(runs.receives[0], 2), 28);
  const Row& sender = out->sender;
  EXPECT_EQ(runs.sends[0].cycle, read({sender.begin(), sender.end()}).sends[0].cycle);
  EXPECT_EQ(runs.cycles, 200U);
}

// Every planned multicast, read back, names its sender's start and its count, for counts
// around each layout boundary and receivers across the chip.
TEST(DataPath, PlannedMulticastsReadBackAsTheirPlan) {
  const Topology r77 = Topology::r77();
  const std::uint16_t sender = 700;
  const std::vector<std::uint16_t> receivers{0, 1, 63, 64, 701, 1000, 1471};
  for (const std::uint32_t count : {1U, 2U, 51U, 52U, 53U, 64U, 65U, 128U, 4148U}) {
    for (const std::uint32_t offset : {0U, 37U}) {
      auto plan = r77.multicast(sender, receivers, count, offset);
      ASSERT_TRUE(plan);
      const std::uint32_t sender_physical = *r77.physical(sender);
      const ExchangeRuns sent = read({plan->sender.begin(), plan->sender.end()}, sender_physical);
      ASSERT_EQ(sent.sends.size(), 1U);
      EXPECT_EQ(sent.sends[0].count, count);
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint32_t physical = *r77.physical(receivers[i]);
        const ExchangeRuns got = read({plan->receivers[i].begin(), plan->receivers[i].end()}, physical);
        ASSERT_EQ(got.receives.size(), 1U) << count << " words to tile " << receivers[i];
        EXPECT_EQ(got.receives[0].count, count);
        EXPECT_EQ(got.receives[0].sender_physical, sender_physical);
        EXPECT_EQ(matching_send_cycle(got.receives[0], physical), static_cast<std::int64_t>(sent.sends[0].cycle));
      }
    }
  }
}

TEST(DataPath, MalformedProgramsAreRefusedAtTheirWord) {
  const struct {
    std::vector<std::uint32_t> program;
    RowFaultKind kind;
    std::uint32_t word;
    std::uint64_t cycle;
  } cases[] = {
      {{}, RowFaultKind::Frame, 0, 0},
      {{0x40C00000, 0x41800001, R}, RowFaultKind::Frame, 0, 0},  // the idle row is no program
      {{E, 0x40A00004}, RowFaultKind::Frame, 2, 5},              // no return word
      {{E, R, 0, 7}, RowFaultKind::Frame, 3, 0},                 // a word after the return word
      {{E, 0x40A00004, 0x12345678, R}, RowFaultKind::Frame, 2, 5},
      {{E, E, R}, RowFaultKind::Frame, 1, 0},
      {{E, 0x60194000, R}, RowFaultKind::Frame, 1, 0},                                      // stray address word
      {{E, 0x64000640, R}, RowFaultKind::Frame, 1, 0},                                      // stray count word
      {{E, 0x64000000, 0x6403C640, 0x61194000, R}, RowFaultKind::Frame, 1, 0},              // no closing delay
      {{E, 0x64000000, 0x6403C640, 0x61194000, 0x78000003, R}, RowFaultKind::Frame, 1, 0},  // closing send
      {{E, 0x64000000, 0x61194000, 0x6403C640, 0x40A00014, R}, RowFaultKind::Frame, 1, 0},  // wrong order
      {{E, 0x64000000, 0x61A14000, 0x64000640, 0x40A00038, R}, RowFaultKind::Frame, 1, 0},  // phase 2's word
      {{E, 0x64000000, 0x6403C640, 0x61190000, 0x40A00014, R}, RowFaultKind::Frame, 1, 0},  // unmarked address
      {{E, 0x70000003, R}, RowFaultKind::SendOffWithoutSend, 1, 0},
      {{E, 0x40A00001, 0x79E00003, 0x70000003, R}, RowFaultKind::SendOffWithoutSend, 3, 18},  // after 16 words
      {{E, 0x7FE00003, 0x70000003, 0x70000003, R}, RowFaultKind::SendOffWithoutSend, 3, 65},  // a second one
  };
  for (const auto& c : cases) {
    const auto runs = read_exchange_runs(c.program, 0);
    ASSERT_FALSE(runs.has_value()) << ::testing::PrintToString(c.program);
    EXPECT_EQ(runs.error().kind, c.kind) << runs.error().detail;
    EXPECT_EQ(runs.error().word, c.word) << runs.error().detail;
    EXPECT_EQ(runs.error().cycle, c.cycle) << runs.error().detail;
    EXPECT_FALSE(runs.error().detail.empty());
  }
}

}  // namespace
}  // namespace velk_exchange
