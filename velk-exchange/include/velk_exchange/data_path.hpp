// The data path of exchange words: what a tile's exchange program moves, and when. The word
// layouts (instruction.hpp) fix only bits and advances; this file defines what the words do
// with tile memory, read from the words and the fabric's timing model (time_to_mux) alone.
//
// Clock: a word starts at the sum of the advances of the words before it in the program and
// ends at that sum plus its own advance.
//
// Send: a send word starting at cycle S puts the words of tile memory from byte address
// base_word × 4 on the fabric, word i at cycle S + i. A send-off right after a 64-word send
// continues it: its words are the send's words 64, 65, … (from the send's address; the
// send-off's own base_word is not read), on the fabric at S + 64, S + 65, … One send, with or
// without its send-off, is one send run.
//
// Receive: a receive frame is five timed words in a row:
//   select   an XPIC delay whose c names the sender's physical tile (any c but 0x640); if it
//            ends at cycle E, word i of the run arrives at cycle E − 1 + i, so the matching
//            send run started at E − 1 − time_to_mux(sender, receiver);
//   two words in either order, by the count:
//            XPIC delay marked c = 0x640, then the receive-address PIC delay    (1 … 51 words:
//                                                                           count = a + 1)
//            receive-address PIC delay, then the XPIC delay marked 0x640  (52 words or more:
//            the PIC delay's a is the receiver's phase + 50 for 52 words, + 51 for 53 + a of
//            the XPIC delay; the receiver's phase is twice its physical row)
//   closing  a plain delay.
// The words land at byte address c × 4 of the receive-address word (a PIC delay whose c has
// bits 14 and 16 set, as patch_multicast_receiver_address leaves it).
//
// A program is either one row (ROW_ENTRY_WORD, body, ROW_RETURN_WORD, then only zeros) or a
// finished plan program, which has the same frame. In the body, plain delays wait; every other
// timed word belongs to a send run or a receive frame, and no other word may appear.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace velk_exchange {

// The bytes of tile memory a send's 18-bit word address reaches: a run must end at or below.
inline constexpr std::uint64_t TILE_MEMORY_LIMIT = 0x100000;
// The XPIC delay operand that marks a receive frame's count word.
inline constexpr std::uint32_t RECEIVE_COUNT_MARK = 0x640;

struct SendRun {
  std::uint32_t word = 0;     // index of the send word in the program
  std::uint64_t cycle = 0;    // the cycle word 0 goes onto the fabric
  std::uint32_t count = 0;    // words, 1 … 4160
  std::uint32_t address = 0;  // byte address of word 0
  bool operator==(const SendRun&) const = default;
};

struct ReceiveRun {
  std::uint32_t word = 0;             // index of the select word in the program
  std::uint64_t arrival = 0;          // the cycle word 0 arrives
  std::uint32_t sender_physical = 0;  // the select word's c
  std::uint32_t count = 0;            // words
  std::uint32_t address = 0;          // byte address word 0 lands at
  bool operator==(const ReceiveRun&) const = default;
};

// What one program does, in program order.
struct ExchangeRuns {
  std::vector<SendRun> sends;
  std::vector<ReceiveRun> receives;
  std::uint64_t cycles = 0;  // the end of the program's last timed word
  bool operator==(const ExchangeRuns&) const = default;
};

enum class RowFaultKind : std::uint8_t {
  Frame,               // the program's frame or a receive frame is not as laid out above
  SendOffWithoutSend,  // a send-off not right after a 64-word send
};

struct RowFault {
  RowFaultKind kind = RowFaultKind::Frame;
  std::uint32_t word = 0;   // index of the offending word
  std::uint64_t cycle = 0;  // the cycle that word starts
  std::string_view detail;  // a constant of the reader
  bool operator==(const RowFault&) const = default;
};

// The send and receive runs of one tile's program. `receiver_physical` is the tile's own
// physical number: its row sets the phase that tells 52-word receives from longer ones.
[[nodiscard]] std::expected<ExchangeRuns, RowFault> read_exchange_runs(std::span<const std::uint32_t> program,
                                                                       std::uint32_t receiver_physical);

// The cycle a receive run's matching send started: arrival − time_to_mux(sender, receiver),
// negative when no send can match.
[[nodiscard]] std::int64_t matching_send_cycle(const ReceiveRun& receive, std::uint32_t receiver_physical);

}  // namespace velk_exchange
