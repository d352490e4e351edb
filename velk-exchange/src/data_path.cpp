// Reading an exchange program into its send and receive runs (data_path.hpp).
#include "velk_exchange/data_path.hpp"

#include <optional>

#include "velk_exchange/instruction.hpp"
#include "velk_exchange/multicast.hpp"

namespace velk_exchange {
namespace {

// A send word's count field holds at most 64 words. Only a send of exactly this count may be
// continued by a send-off, and the send-off's words join the same run.
constexpr std::uint32_t FULL_SEND_WORDS = 64;

// Walks a program's body word by word with the clock.
class ProgramReader {
 public:
  // The phase is twice the receiver's physical index divided by 64: physical 2 gives 0, 64 gives 2
  // and 1409 gives 44. receive() compares it with the address word's advance to tell the 52-word
  // layout from the longer ones.
  ProgramReader(std::span<const std::uint32_t> program, std::uint32_t receiver_physical)
      : program_(program), receiver_phase_((receiver_physical >> 6U) * 2U) {}

  // The loop ends because each step either consumes at least one word or returns a fault. The
  // clock counts body words only, so the entry and return words add nothing to cycles.
  std::expected<ExchangeRuns, RowFault> read() {
    if (program_.empty() || program_[0] != ROW_ENTRY_WORD)
      return fault(0, "the program does not begin with the entry word");
    next_ = 1;
    while (next_ < program_.size() && program_[next_] != ROW_RETURN_WORD) {
      if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
    }
    // A missing return word is reported one past the last word, at the clock after the body. For
    // example, entry followed by a delay of 5 faults at word 2, cycle 5.
    if (next_ == program_.size()) return fault(next_, "the program has no return word");
    for (std::size_t i = next_ + 1; i < program_.size(); ++i) {
      if (program_[i] != 0) return fault(i, "a word other than 0 follows the return word");
    }
    runs_.cycles = clock_;
    return std::move(runs_);
  }

 private:
  // A valid send-off never reaches here, because send() consumes it together with its 64-word
  // send. So one seen here is refused before the clock moves. An XPIC delay whose c is not the
  // count mark opens a receive frame, and its c names the sender.
  std::expected<void, RowFault> step() {
    const std::uint32_t word = program_[next_];
    const InstructionFields fields = decode_instruction(word);
    switch (fields.kind) {
      case InstructionKind::Delay: advance(word); return {};
      case InstructionKind::Send: return send(fields);
      case InstructionKind::SendOff:
        return std::unexpected(RowFault{RowFaultKind::SendOffWithoutSend, index(), clock_,
                                        "a send-off that does not continue a 64-word send"});
      case InstructionKind::XpicDelay:
        if (fields.c != RECEIVE_COUNT_MARK) return receive(fields);
        return fault(next_, "a count word outside a receive frame");
      case InstructionKind::PicDelay: return fault(next_, "a PIC delay outside a receive frame");
      case InstructionKind::Other: break;
    }
    return fault(next_, "a word of no kind inside the program");
  }

  // The run starts at the clock before the send word, and its byte address is base_word times 4.
  // Only one send-off is absorbed: a second one, or one after a shorter send, returns to step()
  // and is refused. For example, 64 words and a 36-word send-off give one run of 100.
  std::expected<void, RowFault> send(const InstructionFields& fields) {
    SendRun run{index(), clock_, fields.count_minus_one + 1, fields.base_word * 4};
    advance(program_[next_]);
    if (next_ < program_.size() && run.count == FULL_SEND_WORDS &&
        instruction_kind(program_[next_]) == InstructionKind::SendOff) {
      run.count += instruction_advance(program_[next_]);
      advance(program_[next_]);
    }
    runs_.sends.push_back(run);
    return {};
  }

  std::expected<void, RowFault> receive(const InstructionFields& select) {
    const std::size_t select_index = next_;
    const std::uint64_t select_start = clock_;
    advance(program_[next_]);
    // Arrival is the last cycle of the select word: the clock after it, minus one.
    ReceiveRun run{static_cast<std::uint32_t>(select_index), clock_ - 1, select.c, 0, 0};
    const std::optional<InstructionFields> first = frame_word();
    const std::optional<InstructionFields> second = frame_word();
    const std::optional<InstructionFields> closing = frame_word();
    if (!first || !second || !closing || closing->kind != InstructionKind::Delay) {
      return frame_fault(select_index, select_start);
    }
    const auto is_count = [](const InstructionFields& f) {
      return f.kind == InstructionKind::XpicDelay && f.c == RECEIVE_COUNT_MARK;
    };
    const auto is_address = [](const InstructionFields& f) {
      return f.kind == InstructionKind::PicDelay && (f.c & RECEIVE_ADDRESS_MARK) == RECEIVE_ADDRESS_MARK;
    };
    // There are three layouts. Count first with a up to 50 gives a + 1 words. Address first, with
    // a equal to phase + 50 and a count word of 0, gives 52. Address first with a equal to phase +
    // 51 gives 53 plus the count word's a, so 4095 gives 4148.
    if (is_count(*first) && is_address(*second) && first->a <= 50) {
      run.count = first->a + 1;
      run.address = second->c * 4;
    } else if (is_address(*first) && is_count(*second) && first->a == receiver_phase_ + 50 && second->a == 0) {
      run.count = 52;
      run.address = first->c * 4;
    } else if (is_address(*first) && is_count(*second) && first->a == receiver_phase_ + 51) {
      run.count = 53 + second->a;
      run.address = first->c * 4;
    } else {
      return frame_fault(select_index, select_start);
    }
    runs_.receives.push_back(run);
    return {};
  }

  // The next word of a receive frame, taken with its advance; nothing at the return word or
  // past the end.
  std::optional<InstructionFields> frame_word() {
    // The return word is never consumed here, so a frame cut short is refused rather than
    // swallowing it.
    if (next_ >= program_.size() || program_[next_] == ROW_RETURN_WORD) return std::nullopt;
    const std::uint32_t word = program_[next_];
    advance(word);
    return decode_instruction(word);
  }

  // Every frame fault points at the select word and the clock when it began, whichever frame word
  // was wrong.
  std::expected<void, RowFault> frame_fault(std::size_t select_index, std::uint64_t select_start) const {
    return std::unexpected(RowFault{RowFaultKind::Frame, static_cast<std::uint32_t>(select_index), select_start,
                                    "a receive frame that is not a select word, a count word and an address word "
                                    "in the order its count asks, and a closing delay"});
  }

  // The kind is Frame even for faults outside a receive frame, and the clock is the current one.
  std::unexpected<RowFault> fault(std::size_t word, std::string_view detail) const {
    return std::unexpected(RowFault{RowFaultKind::Frame, static_cast<std::uint32_t>(word), clock_, detail});
  }

  std::uint32_t index() const { return static_cast<std::uint32_t>(next_); }

  void advance(std::uint32_t word) {
    clock_ += instruction_advance(word);
    ++next_;
  }

  // The words are borrowed, so they must outlive the reader; read_exchange_runs keeps it within
  // one call.
  std::span<const std::uint32_t> program_;
  std::uint32_t receiver_phase_;
  std::size_t next_ = 0;
  std::uint64_t clock_ = 0;
  ExchangeRuns runs_;
};

}  // namespace

std::expected<ExchangeRuns, RowFault> read_exchange_runs(std::span<const std::uint32_t> program,
                                                         std::uint32_t receiver_physical) {
  return ProgramReader(program, receiver_physical).read();
}

// The result is signed, so a difference below zero is kept as it is.
std::int64_t matching_send_cycle(const ReceiveRun& receive, std::uint32_t receiver_physical) {
  return static_cast<std::int64_t>(receive.arrival) - time_to_mux(receive.sender_physical, receiver_physical);
}

}  // namespace velk_exchange
