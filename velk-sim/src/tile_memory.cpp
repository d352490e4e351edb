/*
 * Gives a tile lazily built pages of memory with pattern fills that cost nothing until their bytes
 * are looked at. fill_pattern only records a non-empty fill in fills_. page() brings one page up
 * to date by applying, in order, every fill recorded since that page's fills_taken counter, and
 * read and write copy through page() one page-sized piece at a time. apply writes a fill's words
 * clipped to one page in the format of pattern_word: the tag's low 12 bits above the word's
 * position mod 2^20. A fill recorded after a write is applied at the page's next touch, so it
 * overwrites that write where they overlap.
 */
#include "tile_memory.hpp"

#include <algorithm>
#include <cstring>

#include "velk_exchange/data_path.hpp"

namespace velk_sim {

// The position counts whole words from the fill's start. Example: a fill at 0x1000 with first_word
// 10 and tag 5, at address 0x1008, gives position 12 and word 0x500000 | 12 = 0x0050000C.
std::uint32_t pattern_word(const PatternFill& fill, std::uint64_t address) {
  const std::uint64_t position = fill.first_word + (address - fill.address) / 4;
  return ((fill.tag & 0xFFFU) << 20U) | static_cast<std::uint32_t>(position & 0xFFFFFU);
}

namespace {

// Takes the pattern byte at any address. It finds the word that holds it on the fill's own 4-byte
// grid and picks the byte little-endian, so offset 2 gives bits 16 to 23.
void put_byte_of(const PatternFill& fill, std::uint64_t address, std::byte& out) {
  const std::uint64_t offset = (address - fill.address) % 4;
  out = static_cast<std::byte>((pattern_word(fill, address - offset) >> (8 * offset)) & 0xFFU);
}

}  // namespace

void TileMemory::apply(const PatternFill& fill, std::uint64_t page_index, std::array<std::byte, PAGE_BYTES>& bytes) {
  const std::uint64_t page_start = page_index * PAGE_BYTES;
  const std::uint64_t begin = std::max(fill.address, page_start);
  // If the fill does not reach this page, begin is not below end and none of the loops below write
  // anything.
  const std::uint64_t end = std::min(fill.address + fill.size, page_start + PAGE_BYTES);
  // Whole words little-endian; a word cut by a page edge byte by byte.
  std::uint64_t at = begin;
  // Alignment is measured from fill.address, not the page. Example: a fill from 0x0FFE seen in
  // page 1 starts at 0x1000, two bytes into a word, so 0x1000 and 0x1001 go byte by byte and whole
  // words start at 0x1002.
  for (; at < end && (at - fill.address) % 4 != 0; ++at) put_byte_of(fill, at, bytes[at - page_start]);
  const std::uint32_t tag = (fill.tag & 0xFFFU) << 20U;
  std::uint64_t position = fill.first_word + (at - fill.address) / 4;
  // at + 4 <= end keeps a whole word inside both the page and the fill; position steps with at
  // exactly as pattern_word would compute it.
  for (; at + 4 <= end; at += 4, ++position) {
    const std::uint32_t word = tag | static_cast<std::uint32_t>(position & 0xFFFFFU);
    const std::array<std::byte, 4> little{
        static_cast<std::byte>(word & 0xFFU), static_cast<std::byte>((word >> 8U) & 0xFFU),
        static_cast<std::byte>((word >> 16U) & 0xFFU), static_cast<std::byte>(word >> 24U)};
    std::memcpy(bytes.data() + (at - page_start), little.data(), little.size());
  }
  // Trailing bytes of a word that the page edge or the fill's end cuts off.
  for (; at < end; ++at) put_byte_of(fill, at, bytes[at - page_start]);
}

void TileMemory::fill_pattern(const PatternFill& fill) {
  // An empty fill is not recorded, so it never makes a page's fills_taken fall behind.
  if (fill.size != 0) fills_.push_back(fill);
}

std::array<std::byte, PAGE_BYTES>& TileMemory::page(std::uint64_t index) {
  constexpr std::uint64_t PAGES = velk_exchange::TILE_MEMORY_LIMIT / PAGE_BYTES;
  // The vector gets one empty slot per page of the tile memory on first use; a page is allocated
  // only when touched.
  if (pages_.empty()) pages_.resize(PAGES);
  // A reference to the slot, so make_unique fills it in place; map operator[] inserts an empty
  // slot for an index past the limit.
  std::unique_ptr<Page>& page = index < PAGES ? pages_[index] : pages_past_[index];
  // A new page starts zeroed with fills_taken 0, so it takes every fill recorded so far.
  if (!page) page = std::make_unique<Page>();
  if (page->fills_taken == fills_.size()) return page->bytes;
  // The fills made since the page was last touched that cover it, each clipped to the page; one
  // that a later one covers whole is never seen, so it is not written.
  const std::uint64_t start = index * PAGE_BYTES;
  pending_.clear();
  // fills_taken advances past fills that miss this page too, so they are never checked for it
  // again.
  for (; page->fills_taken < fills_.size(); ++page->fills_taken) {
    const PatternFill& fill = fills_[page->fills_taken];
    const std::uint64_t begin = std::max(fill.address, start);
    const std::uint64_t end = std::min(fill.address + fill.size, start + PAGE_BYTES);
    if (begin < end) pending_.push_back({&fill, begin, end});
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Only a later fill that covers this clipped range whole hides it. Partial overlaps are all
    // applied in order, so the later one still overwrites the shared bytes. Example: A covering
    // 0x1000 to 0x1800 and a later B covering page 1 whole leaves A unwritten.
    const bool hidden = std::any_of(
        pending_.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending_.end(),
        [&](const Clipped& later) { return later.begin <= pending_[i].begin && pending_[i].end <= later.end; });
    if (!hidden) apply(*pending_[i].fill, index, page->bytes);
  }
  return page->bytes;
}

void TileMemory::read(std::uint64_t address, std::span<std::byte> out) {
  // Splits the range at page edges. Example: 8 bytes at 0x1FFC are 4 from page 1 at offset 0xFFC,
  // then 4 from page 2 at offset 0; touching a page brings its fills in first.
  for (std::size_t done = 0; done < out.size();) {
    const std::uint64_t at = address + done;
    const std::uint64_t offset = at % PAGE_BYTES;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE_BYTES - offset, out.size() - done));
    std::memcpy(out.data() + done, page(at / PAGE_BYTES).data() + offset, n);
    done += n;
  }
}

// Goes through page() like read, so pending fills land before these bytes and the write sits on
// top of them.
void TileMemory::write(std::uint64_t address, std::span<const std::byte> in) {
  for (std::size_t done = 0; done < in.size();) {
    const std::uint64_t at = address + done;
    const std::uint64_t offset = at % PAGE_BYTES;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE_BYTES - offset, in.size() - done));
    std::memcpy(page(at / PAGE_BYTES).data() + offset, in.data() + done, n);
    done += n;
  }
}

}  // namespace velk_sim
