// Faults: what the simulator finds wrong in a program, as values. Each names its kind and where
// it happened: the phase, the exchange launch within it, the tile, the word of the tile's row
// (or the step of its program) and the cycle of the launch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "velk_compiler/fields.hpp"

namespace velk_sim {

enum class FaultKind : std::uint8_t {
  MalformedRow,          // a row that is neither the idle row nor a well-framed program
  SendOffWithoutSend,    // a send-off that continues no 64-word send
  ProgramOrder,          // a tile's program lacks the step a phase needs, or holds one no phase runs
  NoMatchingSend,        // a receive with no send from the named sender at its cycle
  CountMismatch,         // a receive of another word count than the send it meets
  ReceiveOutsideWindow,  // a receive that starts outside the receive window or runs past it
  SendOutsideMemory,     // a send from beyond the memory a send can address
  OverlappingReceives,   // two receives of one launch into one byte
  RowsEndApart,          // rows of one launch that end at different cycles
  LaunchOffCost,         // a launch that ends at another cycle than its cost says
  RelayBeforeArrival,    // a tile that sends bytes on before they arrived
  TransferMismatch,      // the words move other transfers than the schedule names
  StagedBytes,           // a staging region that does not hold the bytes of its source copy
  KernelOutsideMemory,   // a kernel step past the tile's memory, or not a kernel step the tile can run
};
// "no matching send", "count mismatch", ...: in the fault's text and in Python.
constexpr std::array<std::string_view, 14> value_names(FaultKind) {
  return {"malformed row",  "send-off without a send",    "program order",        "no matching send",
          "count mismatch", "receive outside the window", "send outside memory",  "overlapping receives",
          "rows end apart", "launch off its cost",        "relay before arrival", "transfer mismatch",
          "staged bytes",   "kernel outside memory"};
}

struct Fault {
  FaultKind kind = FaultKind::MalformedRow;
  std::size_t phase = 0;
  std::size_t launch = 0;  // 0 outside exchange phases
  std::uint16_t tile = 0;
  std::uint32_t word = 0;   // the word of the tile's row; the step of its program for ProgramOrder
  std::uint64_t cycle = 0;  // the launch's cycle; 0 where no word is at fault
  std::string detail;
  bool operator==(const Fault&) const = default;
};

// The kind's name (value_names), or "unknown fault" for a value outside the enumeration.
std::string_view fault_kind_name(FaultKind kind);

// "tile 3, phase 5, launch 0, word 2, cycle 41: no matching send: <detail>"
std::string to_string(const Fault& fault);

std::ostream& operator<<(std::ostream& out, const Fault& fault);

// As Python shows a fault (velk.simulate): its fields, then its text.
constexpr auto describe(std::type_identity<Fault>) {
  using velk_compiler::derived;
  using velk_compiler::field;
  return velk_compiler::describe_record<Fault>({.print = "Fault", .python = "Fault"}, field("kind", &Fault::kind),
                                               field("phase", &Fault::phase), field("launch", &Fault::launch),
                                               field("tile", &Fault::tile), field("word", &Fault::word),
                                               field("cycle", &Fault::cycle), field("detail", &Fault::detail),
                                               derived(
                                                   "text", +[](const Fault& fault) { return to_string(fault); }));
}

}  // namespace velk_sim
