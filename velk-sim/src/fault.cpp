/*
 * Turns a fault into text: the kind's name is looked up by the enumeration's value, and the
 * message leads with where the fault happened.
 */
#include "velk_sim/fault.hpp"

namespace velk_sim {

std::string_view fault_kind_name(FaultKind kind) {
  constexpr auto names = value_names(FaultKind{});
  const auto index = static_cast<std::size_t>(kind);
  // A value past the last kind, such as one cast from 20, falls outside the 14 names and gets the
  // fallback text.
  return index < names.size() ? names[index] : "unknown fault";
}

std::string to_string(const Fault& fault) {
  return "tile " + std::to_string(fault.tile) + ", phase " + std::to_string(fault.phase) + ", launch " +
         std::to_string(fault.launch) + ", word " + std::to_string(fault.word) + ", cycle " +
         std::to_string(fault.cycle) + ": " + std::string(fault_kind_name(fault.kind)) + ": " + fault.detail;
}

std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << to_string(fault); }

}  // namespace velk_sim
