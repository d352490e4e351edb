// One launch built by hand from planned rows: a relay that sends bytes before they arrive.
#include <gtest/gtest.h>

#include <vector>

#include "exchange_launch.hpp"
#include "velk_exchange/velk_exchange.hpp"

namespace velk_sim {
namespace {

TEST(Launch, RelayThatSendsBeforeItsBytesArriveIsAFault) {
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  // Tile 1 sends 16 words from 0x50000 to tile 2 first, and only later receives those bytes
  // from tile 0.
  auto out = r77.multicast(1, std::vector<std::uint16_t>{2}, 16, 0);
  auto in = r77.multicast(0, std::vector<std::uint16_t>{1}, 16, 200);
  ASSERT_TRUE(out && in);
  // out sends from tile 1's 0x50000 to tile 2's 0x50000, and in lands at tile 1's 0x50000, so the
  // bytes tile 1 relays are the ones still to arrive.
  ASSERT_TRUE(velk_exchange::patch_sender_address(out->sender, 0x50000));
  ASSERT_TRUE(velk_exchange::patch_multicast_receiver_address(out->receivers[0], 0x50000));
  ASSERT_TRUE(velk_exchange::patch_sender_address(in->sender, 0x60000));
  ASSERT_TRUE(velk_exchange::patch_multicast_receiver_address(in->receivers[0], 0x50000));
  std::vector<velk_exchange::PlanProgramBuilder> builders(3);
  ASSERT_TRUE(builders[0].append_scheduled_row(in->sender));
  // Tile 1's row gets its send appended before its receive.
  ASSERT_TRUE(builders[1].append_scheduled_row(out->sender));
  ASSERT_TRUE(builders[1].append_scheduled_row(in->receivers[0]));
  ASSERT_TRUE(builders[2].append_scheduled_row(out->receivers[0]));
  std::uint32_t horizon = 0;
  // Every row is finished to the longest builder's event cycles, so all three rows have one
  // length.
  for (const auto& b : builders) horizon = std::max(horizon, b.event_cycles());
  std::vector<std::vector<std::uint32_t>> rows;
  for (auto& b : builders) rows.push_back(*std::move(b).finish(horizon));
  // The second run refills these same three elements; clear keeps the capacity of three, so these
  // pointers still see the new rows.
  const std::vector<const std::vector<std::uint32_t>*> row_of{&rows[0], &rows[1], &rows[2]};

  TileMap tiles;
  for (std::uint16_t t = 0; t < 3; ++t) tiles.physical.push_back(*r77.physical(t));
  // A reverse table from physical id to logical tile, with -1 for physical ids no tile uses.
  tiles.logical.assign(128, -1);
  for (std::uint16_t t = 0; t < 3; ++t) tiles.logical[tiles.physical[t]] = t;
  std::vector<TileMemory> memory(3);
  std::vector<Fault> faults;
  FaultSink sink(faults, false);
  // The launch's first argument shows up below as the fault's phase.
  const LaunchOutcome outcome = run_launch(4, 0, horizon, row_of, tiles, memory, sink);
  ASSERT_EQ(faults.size(), 1U) << (faults.empty() ? "" : to_string(faults[0]));
  EXPECT_EQ(faults[0].kind, FaultKind::RelayBeforeArrival);
  EXPECT_EQ(faults[0].tile, 1);
  EXPECT_EQ(faults[0].phase, 4U);
  // Both deliveries are still recorded even though the launch faulted.
  EXPECT_EQ(outcome.deliveries.size(), 2U);

  // Put the other way round, the relay is sound: tile 1 receives, then sends on.
  std::vector<Fault> none;
  FaultSink clean(none, false);
  // The same tile 1 to tile 2 route, moved after the receive.
  auto later = r77.multicast(1, std::vector<std::uint16_t>{2}, 16, 400);
  ASSERT_TRUE(later);
  ASSERT_TRUE(velk_exchange::patch_sender_address(later->sender, 0x50000));
  ASSERT_TRUE(velk_exchange::patch_multicast_receiver_address(later->receivers[0], 0x50000));
  std::vector<velk_exchange::PlanProgramBuilder> sound(3);
  ASSERT_TRUE(sound[0].append_scheduled_row(in->sender));
  ASSERT_TRUE(sound[1].append_scheduled_row(in->receivers[0]));
  ASSERT_TRUE(sound[1].append_scheduled_row(later->sender));
  ASSERT_TRUE(sound[2].append_scheduled_row(later->receivers[0]));
  horizon = 0;
  for (const auto& b : sound) horizon = std::max(horizon, b.event_cycles());
  rows.clear();
  for (auto& b : sound) rows.push_back(*std::move(b).finish(horizon));
  // The memories carry over from the first run, where tile 0's source was still zero. Values 1
  // through 64 fill 16 words and cannot be mistaken for untouched bytes.
  std::vector<std::byte> bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i + 1);
  memory[0].write(0x60000, bytes);
  run_launch(4, 0, horizon, row_of, tiles, memory, clean);
  EXPECT_TRUE(none.empty()) << (none.empty() ? "" : to_string(none[0]));
  std::vector<std::byte> relayed(64);
  memory[2].read(0x50000, relayed);
  EXPECT_EQ(relayed, bytes);
}

}  // namespace
}  // namespace velk_sim
