#include "velk_sim/fault.hpp"

namespace velk_sim {

std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::MalformedRow: return "malformed row";
    case FaultKind::SendOffWithoutSend: return "send-off without a send";
    case FaultKind::ProgramOrder: return "program order";
    case FaultKind::NoMatchingSend: return "no matching send";
    case FaultKind::CountMismatch: return "count mismatch";
    case FaultKind::ReceiveOutsideWindow: return "receive outside the window";
    case FaultKind::SendOutsideMemory: return "send outside memory";
    case FaultKind::OverlappingReceives: return "overlapping receives";
    case FaultKind::RowsEndApart: return "rows end apart";
    case FaultKind::LaunchOffCost: return "launch off its cost";
    case FaultKind::RelayBeforeArrival: return "relay before arrival";
    case FaultKind::TransferMismatch: return "transfer mismatch";
    case FaultKind::StagedBytes: return "staged bytes";
    case FaultKind::KernelOutsideMemory: return "kernel outside memory";
  }
  return "unknown fault";
}

std::string to_string(const Fault& fault) {
  return "tile " + std::to_string(fault.tile) + ", phase " + std::to_string(fault.phase) + ", launch " +
         std::to_string(fault.launch) + ", word " + std::to_string(fault.word) + ", cycle " +
         std::to_string(fault.cycle) + ": " + std::string(fault_kind_name(fault.kind)) + ": " + fault.detail;
}

std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << to_string(fault); }

}  // namespace velk_sim
