// Layout choice and kernel specialisation.
#include "velk_compiler/layout.hpp"

#include <algorithm>
#include <limits>

#include "velk_compiler/operation_kinds.hpp"

namespace velk_compiler {
namespace {

// The tensor's byte size, saturated at the largest machine word. Validation refuses such
// tensors before compilation; saturating keeps these functions total on any tensor.
std::size_t byte_size(const Tensor& tensor) {
  // checked_elements gives nothing when the element count itself overflows, and that case
  // saturates as well.
  const std::optional<std::size_t> elements = checked_elements(tensor.shape);
  const std::size_t element_bytes = size(tensor.dtype);
  // Comparing against max / element_bytes finds an overflowing product before it is formed.
  if (!elements || *elements > std::numeric_limits<std::size_t>::max() / element_bytes) {
    return std::numeric_limits<std::size_t>::max();
  }
  return *elements * element_bytes;
}

// The weight test comes first, so a rank-2 weight is split by columns and every other rank-2
// tensor by rows; ranks 0 and 1 are replicated.
Sharding choose_sharding(const Tensor& tensor) {
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) return Sharding::Columns;
  if (rank >= 3) return Sharding::Heads;
  if (rank == 2) return Sharding::Rows;
  return Sharding::Replicated;
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t bytes = byte_size(tensor);
  // Rounds up, so a partial block still counts: with 4096-byte blocks, 10000 bytes give 2 + 1 = 3
  // blocks.
  const std::size_t blocks = bytes / LAYOUT_BLOCK_BYTES + (bytes % LAYOUT_BLOCK_BYTES != 0 ? 1 : 0);
  // Clamp at full width: a block count beyond 65535 must still give `tile_count` tiles.
  const std::size_t count = std::clamp<std::size_t>(blocks, 1, std::max<std::size_t>(tile_count, 1));
  Layout layout{tensor.id, {}, choose_sharding(tensor), LAYOUT_ALIGNMENT};
  layout.tiles.reserve(count);
  // Tiles are numbered 0 to count - 1, and count never exceeds tile_count, so each number fits in
  // 16 bits.
  for (std::size_t tile = 0; tile < count; ++tile) layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  return layout;
}

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::size_t tiles = layout.tiles.size();
  if (tiles == 0) return 0;
  const std::size_t bytes = byte_size(tensor);
  // Rounded-up share per tile: 10 bytes over 3 tiles give 3 + 1 = 4.
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

std::string_view operation_name(const OpKind& kind) { return operation_kind(kind).name; }

std::uint8_t worker_count(const Tensor& tensor) {
  const std::optional<std::size_t> elements = checked_elements(tensor.shape);
  // A count that overflows a machine word also takes six workers.
  return !elements || *elements >= 96 ? 6 : 1;
}

SpecializationKey specialization_key(const OpKind& kind, const Tensor& result, const Layout& layout,
                                     std::uint16_t tile) {
  // A tile is the tail when it is the layout's last tile; an empty layout has no tail.
  const bool tail = !layout.tiles.empty() && layout.tiles.back() == tile;
  return SpecializationKey{std::string(operation_name(kind)), result.shape, worker_count(result),
                           tail ? "tail" : "body", layout.alignment};
}

}  // namespace velk_compiler
