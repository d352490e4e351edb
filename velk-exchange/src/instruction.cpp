// Exchange instruction words. Every layout is written as named bit fields grouped by word kind,
// and every builder, reader and patcher goes through them, so a mask is written exactly once.
#include "velk_exchange/instruction.hpp"

#include <algorithm>
#include <string_view>

namespace velk_exchange {
namespace {

// `width` bits of a word starting at bit `low` (width below 32).
struct BitField {
  unsigned low;
  unsigned width;

  // The width must stay below 32, since shifting 1 by 32 is undefined. Width 19 gives 0x7FFFF.
  constexpr std::uint32_t max() const { return (std::uint32_t{1} << width) - 1u; }
  constexpr std::uint32_t mask() const { return max() << low; }
  // `value` cut to the field's width and moved into place.
  constexpr std::uint32_t bits(std::uint32_t value) const { return (value & max()) << low; }
  constexpr std::uint32_t read(std::uint32_t word) const { return (word >> low) & max(); }
  // Clears the field and writes the cut value, leaving every other bit as it was.
  constexpr std::uint32_t replace(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | bits(value);
  }
};

namespace delay_word {
constexpr std::uint32_t OPCODE = 0x40A00000;  // bits 19–31 = 0x814
// Holds advance − 1: 0x40A0001B has 27 here and advances 28 cycles.
constexpr BitField cycles{0, 19};
}  // namespace delay_word

namespace pic_word {
constexpr std::uint32_t OPCODE = 0x60000000;  // bits 26–31 = 0x18
// Together with the opcode in bits 26–31, these fields fill all 32 bits. a holds advance − 1, so a
// PIC delay advances 1 to 128 cycles.
constexpr BitField a{19, 7};
constexpr BitField b{18, 1};
constexpr BitField c{0, 18};
}  // namespace pic_word

namespace xpic_word {
constexpr std::uint32_t OPCODE = 0x64000000;  // bits 26–31 = 0x19
// a is 12 bits, so an XPIC delay advances up to 4096 cycles. The count word 0x67FFC640 has a =
// 4095.
constexpr BitField a{14, 12};
constexpr BitField b{13, 1};
constexpr BitField c{0, 13};
}  // namespace xpic_word

namespace send_off_word {
constexpr std::uint32_t OPCODE = 0x70000000;  // bits 27–31 = 0x0E
constexpr BitField count_low{21, 6};          // count_minus_one bits 0–5
constexpr BitField count_high{14, 6};         // count_minus_one bits 6–11; bit 20 stays 0
constexpr unsigned COUNT_LOW_WIDTH = 6;
constexpr BitField base_word{3, 11};
constexpr BitField direction{0, 3};
}  // namespace send_off_word

namespace send_word {
constexpr std::uint32_t OPCODE = 0x78000000;  // bits 27–31 = 0x0F
// Six bits of count_minus_one cap one send at 64 words, so longer runs continue with a send-off.
// 0x79E00003 has 15 here, which is 16 words, with direction 3.
constexpr BitField count_minus_one{21, 6};
constexpr BitField base_word{3, 18};
constexpr BitField direction{0, 3};
}  // namespace send_word

// The receive-address word of a receiver row: a PIC delay whose `c` has the bits of
// RECEIVE_ADDRESS_MARK set. Patching replaces the low 13 bits of `c`, the word's offset in the
// receive window, which keeps the mark and makes `c` the buffer's word address.
constexpr std::uint32_t RECEIVE_ADDRESS_WORD_MASK = 0xFC000000 | RECEIVE_ADDRESS_MARK;
// The PIC opcode with every mark bit set; the other bits of a, b and c are free.
constexpr std::uint32_t RECEIVE_ADDRESS_WORD_VALUE = pic_word::OPCODE | RECEIVE_ADDRESS_MARK;
constexpr BitField receive_window_word{0, 13};
// The 13-bit offset covers exactly the words of the receive window, so every aligned address
// inside it fits and none beyond it does.
static_assert(receive_window_word.max() + 1u == (RECEIVE_WINDOW_LIMIT - RECEIVE_WINDOW_BASE) / 4u);

// A word is of `kind` when its bits under `mask` equal `value`.
struct KindPattern {
  std::uint32_t mask;
  std::uint32_t value;
  InstructionKind kind;
};

// The patterns differ on their top five or six bits, so a word matches at most one of them. The
// order of the table therefore never changes instruction_kind's result.
constexpr KindPattern KIND_PATTERNS[] = {
    {0xFFF80000, delay_word::OPCODE, InstructionKind::Delay},
    {0xFC000000, pic_word::OPCODE, InstructionKind::PicDelay},
    {0xFC000000, xpic_word::OPCODE, InstructionKind::XpicDelay},
    {0xF8000000, send_off_word::OPCODE, InstructionKind::SendOff},
    {0xF8000000, send_word::OPCODE, InstructionKind::Send},
};

// Send-offs are excluded, so address lookups and patches find a row's first send word.
bool is_send_word(std::uint32_t instruction) { return instruction_kind(instruction) == InstructionKind::Send; }

// Writes advance − 1 into a delay's field, or refuses with `overflow` when it does not fit.
[[nodiscard]] Result<void> rewrite_delay_field(std::uint32_t& instruction, BitField field, std::uint32_t immediate,
                                               std::string_view overflow) {
  // On refusal the word is left unchanged. For example, a PIC delay's 7-bit a refuses any advance
  // above 128.
  if (immediate > field.max()) return std::unexpected(ExchangeError::schedule(overflow));
  instruction = field.replace(instruction, immediate);
  return {};
}

// A send-off's count_minus_one, joined from its two parts.
std::uint32_t send_off_count_minus_one(std::uint32_t instruction) {
  // For example, 0x766FC003 has 51 in the low part and 63 in the high part, so count_minus_one is
  // 51 + 63 × 64 = 4083, which is 4084 words.
  return send_off_word::count_low.read(instruction) |
         (send_off_word::count_high.read(instruction) << send_off_word::COUNT_LOW_WIDTH);
}

}  // namespace

// Checks the table in order and gives Other when no pattern matches.
InstructionKind instruction_kind(std::uint32_t instruction) {
  for (const KindPattern& pattern : KIND_PATTERNS) {
    if ((instruction & pattern.mask) == pattern.value) return pattern.kind;
  }
  return InstructionKind::Other;
}

// Fills only the fields of the word's kind; the rest keep their defaults, as every field does for
// Other.
InstructionFields decode_instruction(std::uint32_t instruction) {
  const InstructionKind kind = instruction_kind(instruction);
  switch (kind) {
    case InstructionKind::Delay: return {.kind = kind, .cycles = delay_word::cycles.read(instruction)};
    case InstructionKind::PicDelay:
      return {.kind = kind,
              .a = pic_word::a.read(instruction),
              .b = pic_word::b.read(instruction),
              .c = pic_word::c.read(instruction)};
    case InstructionKind::XpicDelay:
      return {.kind = kind,
              .a = xpic_word::a.read(instruction),
              .b = xpic_word::b.read(instruction),
              .c = xpic_word::c.read(instruction)};
    case InstructionKind::SendOff:
      return {.kind = kind,
              .count_minus_one = send_off_count_minus_one(instruction),
              .base_word = send_off_word::base_word.read(instruction),
              .direction = send_off_word::direction.read(instruction)};
    case InstructionKind::Send:
      return {.kind = kind,
              .count_minus_one = send_word::count_minus_one.read(instruction),
              .base_word = send_word::base_word.read(instruction),
              .direction = send_word::direction.read(instruction)};
    case InstructionKind::Other: break;
  }
  return {};
}

// Takes the field value, advance − 1, and cuts it to 19 bits without checking: delay(27) advances
// 28 cycles.
std::uint32_t delay(std::uint32_t cycles) { return delay_word::OPCODE | delay_word::cycles.bits(cycles); }

// Operands wider than their fields are cut rather than refused, here and in delay_xpic.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return pic_word::OPCODE | pic_word::a.bits(a) | pic_word::b.bits(b) | pic_word::c.bits(c);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return xpic_word::OPCODE | xpic_word::a.bits(a) | xpic_word::b.bits(b) | xpic_word::c.bits(c);
}

// Splits count_minus_one across the two count fields: 4083 gives 51 low and 63 high. Bits from 12
// upward are cut.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return send_off_word::OPCODE | send_off_word::count_low.bits(count_minus_one) |
         send_off_word::count_high.bits(count_minus_one >> send_off_word::COUNT_LOW_WIDTH) |
         send_off_word::base_word.bits(base_word) | send_off_word::direction.bits(direction);
}

// Unlike the other builders, this refuses any operand above its field instead of cutting it. The
// limits are count_minus_one 63, direction 7 and base_word 2^18 − 1.
Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  if (count_minus_one > send_word::count_minus_one.max() || direction > send_word::direction.max() ||
      base_word > send_word::base_word.max()) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return send_word::OPCODE | send_word::count_minus_one.bits(count_minus_one) | send_word::base_word.bits(base_word) |
         send_word::direction.bits(direction);
}

// Every word that a lowering plans passes through here, often several times, so it reads
// only the one field it needs rather than decoding the whole word.
std::uint32_t instruction_advance(std::uint32_t instruction) {
  // Every kind gives its encoded field plus one, so no planned word advances zero cycles; only
  // Other gives 0.
  switch (instruction_kind(instruction)) {
    case InstructionKind::Delay: return delay_word::cycles.read(instruction) + 1u;
    case InstructionKind::PicDelay: return pic_word::a.read(instruction) + 1u;
    case InstructionKind::XpicDelay: return xpic_word::a.read(instruction) + 1u;
    case InstructionKind::SendOff: return send_off_count_minus_one(instruction) + 1u;
    case InstructionKind::Send: return send_word::count_minus_one.read(instruction) + 1u;
    case InstructionKind::Other: return 0;
  }
  // Reached only for a value that is not one of the enumerators.
  return 0;
}

// Only the three delay kinds can be retimed. Their field holds advance − 1, so an advance of 0 is
// refused, and an advance of 28 writes 27. Sends, send-offs and Other words are refused as not
// being a delay.
Result<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t immediate = advance - 1u;
  switch (instruction_kind(instruction)) {
    case InstructionKind::Delay:
      return rewrite_delay_field(instruction, delay_word::cycles, immediate, "delay advance overflow");
    case InstructionKind::PicDelay:
      return rewrite_delay_field(instruction, pic_word::a, immediate, "PIC delay advance overflow");
    case InstructionKind::XpicDelay:
      return rewrite_delay_field(instruction, xpic_word::a, immediate, "XPIC delay advance overflow");
    case InstructionKind::SendOff:
    case InstructionKind::Send:
    case InstructionKind::Other: break;
  }
  return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

// Accepts 1 through MAX_MULTICAST_WORDS inclusive.
Result<void> validate_count(std::uint32_t count) {
  if (count == 0 || count > MAX_MULTICAST_WORDS) return std::unexpected(ExchangeError::count(count));
  return {};
}

bool is_receive_address_word(std::uint32_t instruction) {
  return (instruction & RECEIVE_ADDRESS_WORD_MASK) == RECEIVE_ADDRESS_WORD_VALUE;
}

// The byte address must be word-aligned, and its word index must fit the send's 18-bit base. Only
// the first send word is patched, and the row is untouched on any error. For example, 0x400 writes
// base_word 0x100.
Result<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4u;
  if (byte_address % 4u != 0 || word_address > send_word::base_word.max()) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const auto send = std::ranges::find_if(row, is_send_word);
  if (send == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *send = send_word::base_word.replace(*send, word_address);
  return {};
}

// The address must be aligned and at or above the window base, with its word offset within 13
// bits. Only the first marked PIC word changes. An address 0x100 bytes above the base writes
// offset 0x40.
Result<void> patch_multicast_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4u != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4u;
  if (window_word > receive_window_word.max()) return std::unexpected(ExchangeError::address(byte_address));
  const auto mark = std::ranges::find_if(row, is_receive_address_word);
  if (mark == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *mark = receive_window_word.replace(*mark, window_word);
  return {};
}

// The reverse of patch_sender_address: the first send's base_word times 4, or nothing when the row
// has no send word.
std::optional<std::uint32_t> sender_address(const Row& row) {
  const auto send = std::ranges::find_if(row, is_send_word);
  if (send == row.end()) return std::nullopt;
  return send_word::base_word.read(*send) * 4u;
}

// Reads the whole c, mark bits included, so it gives a byte address rather than the window offset
// that patching wrote.
std::optional<std::uint32_t> receiver_address(const Row& row) {
  const auto mark = std::ranges::find_if(row, is_receive_address_word);
  if (mark == row.end()) return std::nullopt;
  return pic_word::c.read(*mark) * 4u;
}

}  // namespace velk_exchange
