// One exchange launch run from the words: every tile's row read into runs, each receive met
// with its sender's send, the launch's frame and timing checked, and the words copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "fault_sink.hpp"
#include "tile_memory.hpp"
#include "velk_exchange/topology.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_sim {

// The chip's tiles: logical to physical and back.
struct TileMap {
  std::vector<std::uint32_t> physical;  // by logical tile
  std::vector<std::int32_t> logical;    // by physical tile; −1 where no tile is
  std::int32_t logical_of(std::uint32_t physical_tile) const {
    return physical_tile < logical.size() ? logical[physical_tile] : -1;
  }
};

// The map of tiles 0 .. count - 1, or the first of them without a place on the fabric.
[[nodiscard]] std::expected<TileMap, std::uint16_t> map_tiles(const velk_exchange::Topology& topology,
                                                              std::uint16_t count);

struct SendRef {
  std::uint16_t tile = 0;
  std::uint32_t word = 0;
  std::uint64_t cycle = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
};

// A receive met with its send.
struct Delivery {
  std::size_t send = 0;  // index into the launch's sends
  std::uint16_t tile = 0;
  std::uint32_t word = 0;
  std::uint64_t arrival = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
};

struct LaunchOutcome {
  LaunchRecord record;
  std::vector<SendRef> sends;
  std::vector<Delivery> deliveries;
};

// `rows` holds one row per tile (by logical number).
LaunchOutcome run_launch(std::size_t phase, std::size_t launch, std::uint64_t planned_cycles,
                         std::span<const std::vector<std::uint32_t>* const> rows, const TileMap& tiles,
                         std::vector<TileMemory>& memory, FaultSink& faults);

}  // namespace velk_sim
