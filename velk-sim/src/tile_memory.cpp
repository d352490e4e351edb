#include "tile_memory.hpp"

#include <algorithm>
#include <cstring>

namespace velk_sim {

std::uint32_t pattern_word(const PatternFill& fill, std::uint64_t address) {
  const std::uint64_t position = fill.first_word + (address - fill.address) / 4;
  return ((fill.tag & 0xFFFU) << 20U) | static_cast<std::uint32_t>(position & 0xFFFFFU);
}

namespace {

std::byte pattern_byte(const PatternFill& fill, std::uint64_t address) {
  const std::uint64_t offset = (address - fill.address) % 4;
  return static_cast<std::byte>((pattern_word(fill, address - offset) >> (8 * offset)) & 0xFFU);
}

}  // namespace

void TileMemory::apply(const PatternFill& fill, std::uint64_t page_index, Page& page) {
  const std::uint64_t page_start = page_index * PAGE_BYTES;
  const std::uint64_t begin = std::max(fill.address, page_start);
  const std::uint64_t end = std::min(fill.address + fill.size, page_start + PAGE_BYTES);
  // Fills start at word boundaries; a word cut by a page edge is written byte by byte.
  std::uint64_t at = begin;
  for (; at < end && (at - fill.address) % 4 != 0; ++at) page[at - page_start] = pattern_byte(fill, at);
  for (; at + 4 <= end; at += 4) {
    const std::uint32_t word = pattern_word(fill, at);
    for (std::uint64_t i = 0; i < 4; ++i) {
      page[at - page_start + i] = static_cast<std::byte>((word >> (8 * i)) & 0xFFU);
    }
  }
  for (; at < end; ++at) page[at - page_start] = pattern_byte(fill, at);
}

void TileMemory::fill_pattern(const PatternFill& fill) {
  if (fill.size == 0) return;
  const std::uint64_t first = fill.address / PAGE_BYTES;
  const std::uint64_t last = (fill.address + fill.size - 1) / PAGE_BYTES;
  for (auto it = pages_.lower_bound(first); it != pages_.end() && it->first <= last; ++it) {
    apply(fill, it->first, *it->second);
  }
  fills_.push_back(fill);
}

TileMemory::Page& TileMemory::page(std::uint64_t index) {
  auto [it, made] = pages_.try_emplace(index);
  if (made) {
    it->second = std::make_unique<Page>();
    it->second->fill(std::byte{0});
    const std::uint64_t start = index * PAGE_BYTES;
    for (const PatternFill& fill : fills_) {
      if (fill.address < start + PAGE_BYTES && start < fill.address + fill.size) apply(fill, index, *it->second);
    }
  }
  return *it->second;
}

void TileMemory::read(std::uint64_t address, std::span<std::byte> out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::uint64_t at = address + done;
    const std::uint64_t offset = at % PAGE_BYTES;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PAGE_BYTES - offset, out.size() - done));
    std::memcpy(out.data() + done, page(at / PAGE_BYTES).data() + offset, n);
    done += n;
  }
}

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
