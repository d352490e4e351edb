// One tile's simulated memory: 4 KiB pages made on first touch, so a chip of 1472 tiles costs
// memory only where it is read or written. Pattern fills are lazy: a fill is only remembered,
// and a page takes the fills made since it was last touched (those that cover it, in the order
// they were made) before it is read or written, so a fill costs nothing until its bytes are
// looked at and a later fill or write wins where they overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace velk_sim {

inline constexpr std::uint64_t PAGE_BYTES = 4096;

// A region whose word at byte offset o is first_word + o ÷ 4 (mod 2^20) under the tag.
struct PatternFill {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint32_t tag = 0;         // the tensor, mod 4096
  std::uint64_t first_word = 0;  // the position of the region's first word in its tensor
};

// The pattern word of `fill` at byte address `address` (a multiple of 4 inside the fill).
std::uint32_t pattern_word(const PatternFill& fill, std::uint64_t address);

class TileMemory {
 public:
  void fill_pattern(const PatternFill& fill);
  void read(std::uint64_t address, std::span<std::byte> out);
  void write(std::uint64_t address, std::span<const std::byte> in);

 private:
  struct Page {
    std::array<std::byte, PAGE_BYTES> bytes{};
    std::size_t fills_taken = 0;  // fills_[0 .. fills_taken) are in the bytes
  };
  // The page, made if need be, with every fill so far in its bytes.
  std::array<std::byte, PAGE_BYTES>& page(std::uint64_t index);
  static void apply(const PatternFill& fill, std::uint64_t page_index, std::array<std::byte, PAGE_BYTES>& bytes);

  struct Clipped {
    const PatternFill* fill;
    std::uint64_t begin;
    std::uint64_t end;
  };

  // The pages of the tile's memory by index, the rare ones past it (a faulty address) by key.
  std::vector<std::unique_ptr<Page>> pages_;
  std::map<std::uint64_t, std::unique_ptr<Page>> pages_past_;
  std::vector<PatternFill> fills_;
  std::vector<Clipped> pending_;  // scratch of page()
};

}  // namespace velk_sim
