// The lowered exchange records, the idle row and the conflict rule.
#include "velk_compiler/exchange_lowering.hpp"

#include <algorithm>

namespace velk_compiler {
namespace {

bool contains(std::span<const std::uint16_t> tiles, std::uint16_t tile) {
  return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

}  // namespace

// Returns a copy of the tile's stored row; a tile with no row in this epoch gets a copy of
// IDLE_ROW instead, so every tile can be given a program.
std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto row = tile_rows.find(tile);
  if (row != tile_rows.end()) return row->second;
  return std::vector<std::uint32_t>(IDLE_ROW.begin(), IDLE_ROW.end());
}

// The map holds pointers into `lowered`, so that storage must outlive the map; if two entries
// share a phase number, emplace keeps the first.
LoweredPhaseMap lowered_by_phase(std::span<const LoweredExchangePhase> lowered) {
  LoweredPhaseMap by_phase;
  for (const LoweredExchangePhase& phase : lowered) by_phase.emplace(phase.phase, &phase);
  return by_phase;
}

// Two groups conflict when any tile has a role in both: a shared source, one group's source among
// the other's destinations, or a shared destination. For example, 3 to {5} and 5 to {7} conflict
// through tile 5, while 3 to {5} and 4 to {6} do not.
bool exchange_groups_conflict(std::uint16_t left_source, std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source, std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source) return true;
  if (contains(left_destinations, right_source)) return true;
  if (contains(right_destinations, left_source)) return true;
  return std::any_of(left_destinations.begin(), left_destinations.end(),
                     [&](std::uint16_t tile) { return contains(right_destinations, tile); });
}

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing) {
  switch (addressing) {
    case ExchangeAddressing::Relative: return out << "Relative";
    case ExchangeAddressing::Absolute: return out << "Absolute";
  }
  // A value that is neither enumerator writes nothing and returns the stream unchanged.
  return out;
}

std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost) { return print_record(out, cost); }

std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group) { return print_record(out, group); }

std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch) { return print_record(out, epoch); }

std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase) { return print_record(out, phase); }

}  // namespace velk_compiler
