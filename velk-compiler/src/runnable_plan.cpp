// The runnable planner: per operation, the layout of its result, the rounds that bring every
// operand piece its kernels read to their tiles, and the kernel steps.
//
// Pieces. A kernel reads each operand as a dense row-major image of the rectangle it needs. An
// image is read in place when one block of the operand on the kernel's tile holds it
// contiguously; otherwise it is assembled: parts held on the tile are copied by Copy steps,
// parts held elsewhere travel as moves into the round's exchange window and, for images kept
// in the data window, are copied on from there. A matrix product's chunk images are assembled
// in the exchange window itself and read from there by its kernel.
//
// Rounds. Every operation opens rounds of its own after those of the operations before it, so
// whatever a round's exchange sends was written in an earlier round. A tile's exchange window
// is shared by the pieces of one round at disjoint offsets; an image that does not fit in one
// round's window comes over several rounds.
#include "runnable_plan.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "text.hpp"
#include "velk_compiler/operation_kinds.hpp"
#include "velk_exchange/instruction.hpp"

namespace velk_compiler::runnable {
namespace {

// The most words one move carries: as many as one multicast takes.
constexpr std::uint32_t MAX_MOVE_WORDS = velk_exchange::MAX_MULTICAST_WORDS;
constexpr std::size_t RESIDENT = std::numeric_limits<std::size_t>::max();

// A rectangle of a tensor's matrix.
struct Rect {
  std::uint32_t row = 0;
  std::uint32_t rows = 0;
  std::uint32_t column = 0;
  std::uint32_t columns = 0;
  std::uint32_t words() const { return rows * columns; }
};

// The matrix view of a shape: the last dimension its columns, the product of the others its rows.
struct MatrixShape {
  std::uint32_t rows = 1;
  std::uint32_t columns = 1;
};

std::optional<MatrixShape> matrix_of(const Shape& shape) {
  // Every tensor the plan places fits in the chip's memory, far below 2^32 words; larger ones
  // are refused before any index could wrap.
  const std::optional<std::size_t> elements = checked_elements(shape);
  if (!elements || *elements > std::numeric_limits<std::uint32_t>::max() / 4) return std::nullopt;
  MatrixShape matrix;
  if (!shape.empty()) matrix.columns = static_cast<std::uint32_t>(shape.back());
  matrix.rows = static_cast<std::uint32_t>(*elements / matrix.columns);
  return matrix;
}

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// `parts` ascending starts that cut `groups` groups of `group` rows as evenly as possible.
std::vector<std::uint32_t> even_starts(std::uint32_t groups, std::uint32_t parts, std::uint32_t group) {
  std::vector<std::uint32_t> starts;
  parts = std::max<std::uint32_t>(1, std::min(parts, groups));
  for (std::uint32_t i = 0; i < parts; ++i) {
    starts.push_back(static_cast<std::uint32_t>(std::uint64_t{groups} * i / parts) * group);
  }
  return starts;
}

// Starts that cut `count` into parts of ceil(count / parts), the last one narrower: the widest
// part is that of an even cut, and a product reading the parts in turn reads panels of one width.
std::vector<std::uint32_t> uniform_starts(std::uint32_t count, std::uint32_t parts) {
  const std::uint32_t width =
      std::max<std::uint32_t>(1, ceil_div(count, std::max<std::uint32_t>(1, std::min(parts, count))));
  std::vector<std::uint32_t> starts;
  for (std::uint32_t start = 0; start < count || starts.empty(); start += width) starts.push_back(start);
  return starts;
}

// The widest part of a cut of `count` at `starts`.
std::uint32_t widest(const std::vector<std::uint32_t>& starts, std::uint32_t count) {
  std::uint32_t width = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    width = std::max(width, (i + 1 < starts.size() ? starts[i + 1] : count) - starts[i]);
  }
  return width;
}

// The same cut repeated for each of `batches` matrices of `rows` rows.
std::vector<std::uint32_t> batched_starts(std::uint32_t batches, std::uint32_t rows, std::uint32_t parts) {
  std::vector<std::uint32_t> starts;
  const std::vector<std::uint32_t> one = even_starts(rows, parts, 1);
  for (std::uint32_t b = 0; b < batches; ++b) {
    for (const std::uint32_t start : one) starts.push_back(b * rows + start);
  }
  return starts;
}

class Planner {
 public:
  Planner(const Graph& graph, const CompilerOptions& options)
      : graph_(graph),
        tiles_(options.tile_count),
        staging_words_((options.exchange_limit - options.exchange_base) / 4),
        resident_bytes_(options.tile_count, 0) {
    plan_.grids.resize(graph.tensors.size());
  }

  Result<Plan> run() && {
    for (const Tensor& tensor : graph_.tensors) {
      if (!matrix_of(tensor.shape)) {
        return std::unexpected(CompileError::memory(
            fill("{}: {} elements are more than the chip holds", {tensor.name, shape_text(tensor.shape)})));
      }
    }
    for (const Op& op : graph_.ops) {
      op_ = &op;
      op_base_ = plan_.rounds.size();
      if (auto planned = plan_op(op); !planned) return std::unexpected(planned.error());
      // One operation makes at most a few regions per tile, far below this margin.
      if (plan_.regions.size() > Ref::STAGING / 2) {
        return std::unexpected(
            CompileError::memory(fill("{}: the graph needs more regions than the plan indexes", {op.name})));
      }
      // A result lives at least until its operation's last round, read later or not.
      const std::size_t op_last = plan_.rounds.empty() ? 0 : plan_.rounds.size() - 1;
      for (const RegionIndex region : plan_.grids[op.output.index].regions) {
        plan_.regions[region].until = std::max(plan_.regions[region].until, op_last);
      }
    }
    // Declared tensors no operation reads still have their place in the load map.
    for (const Tensor& tensor : graph_.tensors) {
      if (!placed(tensor.id)) place_spread(tensor.id, 1, false);
    }
    const std::size_t last = plan_.rounds.empty() ? 0 : plan_.rounds.size() - 1;
    for (const TensorId output : graph_.outputs) {
      for (const RegionIndex region : plan_.grids[output.index].regions) plan_.regions[region].until = RESIDENT;
    }
    for (Region& region : plan_.regions) region.until = std::min(region.until, last);
    return std::move(plan_);
  }

 private:
  // ---- rounds and staging ----

  Round& round(std::size_t relative) {
    const std::size_t index = op_base_ + relative;
    while (plan_.rounds.size() <= index) {
      plan_.rounds.emplace_back();
      staging_used_.emplace_back(tiles_, 0);
    }
    return plan_.rounds[index];
  }
  std::size_t absolute(std::size_t relative) const { return op_base_ + relative; }

  // Words of the exchange window of round `relative` taken on the tile, or nothing when they
  // do not fit.
  std::optional<std::uint32_t> take_staging(std::size_t relative, std::uint16_t tile, std::uint32_t words) {
    round(relative);
    std::uint32_t& used = staging_used_[absolute(relative)][tile];
    if (words > staging_words_ - used) return std::nullopt;
    const std::uint32_t offset = used;
    used += words;
    return offset;
  }

  // ---- regions and grids ----

  RegionIndex new_region(std::uint16_t tile, std::uint32_t words, std::size_t from, TensorId tensor) {
    plan_.regions.push_back(Region{tile, words * 4, from, from, tensor});
    // run() refuses a graph before its regions reach Ref::STAGING.
    return static_cast<RegionIndex>(plan_.regions.size() - 1);
  }
  void read_at(const Ref& ref, std::size_t relative) {
    if (ref.region == Ref::STAGING) return;
    Region& region = plan_.regions[ref.region];
    region.until = std::max(region.until, absolute(relative));
  }

  bool placed(TensorId tensor) const { return !plan_.grids[tensor.index].tiles.empty(); }

  // Places the tensor's blocks: rows cut at `row_starts`, columns at `column_starts`, block k
  // (row-major) on tile_of(k). A declared tensor stays resident; a result is born in the
  // operation's first round.
  void place(TensorId tensor, std::vector<std::uint32_t> row_starts, std::vector<std::uint32_t> column_starts,
             const std::function<std::uint16_t(std::size_t)>& tile_of) {
    const Tensor& t = graph_.tensors[tensor.index];
    const MatrixShape matrix = *matrix_of(t.shape);
    BlockGrid& grid = plan_.grids[tensor.index];
    grid.rows = matrix.rows;
    grid.columns = matrix.columns;
    grid.row_starts = std::move(row_starts);
    grid.column_starts = std::move(column_starts);
    const bool declared = !t.producer;
    for (std::size_t i = 0; i < grid.row_starts.size(); ++i) {
      for (std::size_t j = 0; j < grid.column_starts.size(); ++j) {
        const std::size_t k = i * grid.column_starts.size() + j;
        const std::uint16_t tile = tile_of(k);
        const auto words = static_cast<std::uint32_t>(grid.block_rows(i) * grid.block_columns(j));
        const RegionIndex region = new_region(tile, words, declared ? 0 : absolute(0), tensor);
        if (declared) {
          plan_.regions[region].until = RESIDENT;
          resident_bytes_[tile] += std::uint64_t{words} * 4;
        }
        grid.tiles.push_back(tile);
        grid.regions.push_back(region);
      }
    }
  }

  // Of the `count` tiles candidate(i), the one holding the fewest bytes of declared tensors,
  // looked at from `first` on (the first of equals).
  template <class Candidate>
  std::uint16_t least_resident(std::size_t count, std::size_t first, const Candidate& candidate) const {
    std::uint16_t chosen = candidate(first);
    for (std::size_t n = 1; n < count; ++n) {
      const std::uint16_t tile = candidate((first + n) % count);
      if (resident_bytes_[tile] < resident_bytes_[chosen]) chosen = tile;
    }
    return chosen;
  }

  // The next tiles in turn, so that successive tensors start on different tiles.
  std::function<std::uint16_t(std::size_t)> spread(std::size_t blocks) {
    const std::size_t start = next_tile_;
    next_tile_ = (next_tile_ + blocks) % tiles_;
    const std::uint16_t tiles = tiles_;
    return [start, tiles](std::size_t k) { return static_cast<std::uint16_t>((start + k) % tiles); };
  }

  // A grid for a result whose kernels need whole groups of `group` rows (and whole rows when
  // `whole_rows`): row blocks first, then column blocks while tiles remain.
  void place_spread(TensorId tensor, std::uint32_t group, bool whole_rows) {
    const MatrixShape matrix = *matrix_of(graph_.tensors[tensor.index].shape);
    std::vector<std::uint32_t> rows = even_starts(matrix.rows / group, tiles_, group);
    std::uint32_t column_parts = 1;
    if (!whole_rows && rows.size() < tiles_) {
      column_parts = std::min<std::uint32_t>(matrix.columns, tiles_ / static_cast<std::uint32_t>(rows.size()));
    }
    std::vector<std::uint32_t> columns = even_starts(matrix.columns, column_parts, 1);
    const std::size_t blocks = rows.size() * columns.size();
    place(tensor, std::move(rows), std::move(columns), spread(blocks));
  }

  // Calls part(block, sub-rectangle) for every block the rectangle overlaps, row blocks
  // ascending, then column blocks.
  template <class Part>
  void for_each_part(const BlockGrid& grid, const Rect& rect, const Part& part) const {
    const auto first = [](const std::vector<std::uint32_t>& starts, std::uint32_t at) {
      return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    };
    for (std::size_t i = first(grid.row_starts, rect.row); i < grid.row_starts.size(); ++i) {
      const std::uint32_t r0 = std::max(rect.row, grid.row_starts[i]);
      const auto r1 = static_cast<std::uint32_t>(
          std::min<std::size_t>(rect.row + rect.rows, grid.row_starts[i] + grid.block_rows(i)));
      if (r0 >= rect.row + rect.rows) break;
      for (std::size_t j = first(grid.column_starts, rect.column); j < grid.column_starts.size(); ++j) {
        const std::uint32_t c0 = std::max(rect.column, grid.column_starts[j]);
        const auto c1 = static_cast<std::uint32_t>(
            std::min<std::size_t>(rect.column + rect.columns, grid.column_starts[j] + grid.block_columns(j)));
        if (c0 >= rect.column + rect.columns) break;
        part(i * grid.column_starts.size() + j, Rect{r0, r1 - r0, c0, c1 - c0});
      }
    }
  }

  // Where element (row, column) of block k lies, in words from the block's start.
  static std::uint32_t offset_in_block(const BlockGrid& grid, std::size_t k, std::uint32_t row, std::uint32_t column) {
    const std::size_t i = k / grid.column_starts.size();
    const std::size_t j = k % grid.column_starts.size();
    return static_cast<std::uint32_t>((row - grid.row_starts[i]) * grid.block_columns(j) +
                                      (column - grid.column_starts[j]));
  }

  // The image read in place: a block on the tile holding the rectangle contiguously.
  std::optional<Ref> in_place(TensorId tensor, const Rect& rect, std::uint16_t tile) const {
    const BlockGrid& grid = plan_.grids[tensor.index];
    std::optional<Ref> found;
    std::size_t parts = 0;
    for_each_part(grid, rect, [&](std::size_t k, const Rect& part) {
      ++parts;
      const std::size_t j = k % grid.column_starts.size();
      const bool contiguous = part.rows == 1 || part.columns == grid.block_columns(j);
      if (grid.tiles[k] == tile && contiguous) {
        found = Ref{grid.regions[k], offset_in_block(grid, k, part.row, part.column) * 4};
      }
    });
    if (parts != 1) return std::nullopt;
    return found;
  }

  PlannedKernel copy_step(std::uint16_t tile, Ref output, Ref operand, std::uint32_t rows, std::uint32_t columns,
                          std::uint32_t output_stride, std::uint32_t operand_stride) const {
    KernelStep step;
    step.op = op_->id;
    step.kernel = KernelKind::Copy;
    step.rows = rows;
    step.columns = columns;
    step.output_stride = output_stride;
    step.operand_stride = operand_stride;
    step.operands = {0};
    return PlannedKernel{tile, std::move(step), output, {operand}};
  }

  // Moves `rows` rows of `columns` words of block k, from (row, column) on, to the tile's
  // exchange window of the round at `offset` (words), row after row `stride` apart.
  void move_part(std::size_t relative, TensorId tensor, std::size_t k, const Rect& part, std::uint16_t tile,
                 std::uint32_t offset, std::uint32_t stride) {
    const BlockGrid& grid = plan_.grids[tensor.index];
    const std::size_t j = k % grid.column_starts.size();
    const bool whole_rows = part.columns == grid.block_columns(j) && part.columns == stride;
    const std::uint32_t runs = whole_rows ? 1 : part.rows;
    const std::uint32_t run_words = whole_rows ? part.words() : part.columns;
    for (std::uint32_t r = 0; r < runs; ++r) {
      const std::uint32_t source = offset_in_block(grid, k, part.row + r, part.column);
      const std::uint32_t destination = offset + r * stride;
      for (std::uint32_t done = 0; done < run_words; done += MAX_MOVE_WORDS) {
        const std::uint32_t words = std::min(MAX_MOVE_WORDS, run_words - done);
        round(relative).moves.push_back(Move{grid.tiles[k], tile, Ref{grid.regions[k], (source + done) * 4},
                                             (destination + done) * 4, words,
                                             static_cast<std::uint32_t>(tensor.index)});
      }
    }
    read_at(Ref{grid.regions[k], 0}, relative);
  }

  // Assembles the rectangle of the tensor as a dense image (rows × rect.columns, row stride
  // `stride`) at `image` in the data window of the tile: parts held on the tile are copied in
  // the operation's first round; the others come through the exchange window, in the first
  // round from `round_cursor` on with room, and are copied on from there.
  void gather(TensorId tensor, const Rect& rect, std::uint16_t tile, Ref image, std::uint32_t stride,
              std::size_t& round_cursor) {
    const BlockGrid& grid = plan_.grids[tensor.index];
    for_each_part(grid, rect, [&](std::size_t k, const Rect& part) {
      const std::size_t j = k % grid.column_starts.size();
      const auto block_stride = static_cast<std::uint32_t>(grid.block_columns(j));
      Ref at = image;
      at.offset += ((part.row - rect.row) * stride + (part.column - rect.column)) * 4;
      if (grid.tiles[k] == tile) {
        const Ref source{grid.regions[k], offset_in_block(grid, k, part.row, part.column) * 4};
        read_at(source, 0);
        round(0).kernels.push_back(copy_step(tile, at, source, part.rows, part.columns, stride, block_stride));
        return;
      }
      // Pieces of at most a window each: rows at a time, or pieces of one row when a row is
      // longer than the window.
      const std::uint32_t columns_at_once = std::min(part.columns, staging_words_);
      const std::uint32_t rows_at_once = std::max<std::uint32_t>(1, staging_words_ / columns_at_once);
      for (std::uint32_t r = 0; r < part.rows; r += rows_at_once) {
        for (std::uint32_t c = 0; c < part.columns; c += columns_at_once) {
          const Rect piece{part.row + r, std::min(rows_at_once, part.rows - r), part.column + c,
                           std::min(columns_at_once, part.columns - c)};
          std::optional<std::uint32_t> offset;
          while (!(offset = take_staging(round_cursor, tile, piece.words()))) ++round_cursor;
          move_part(round_cursor, tensor, k, piece, tile, *offset, piece.columns);
          Ref piece_at = image;
          piece_at.offset += ((piece.row - rect.row) * stride + (piece.column - rect.column)) * 4;
          round(round_cursor)
              .kernels.push_back(copy_step(tile, piece_at, Ref{Ref::STAGING, *offset * 4}, piece.rows, piece.columns,
                                           stride, piece.columns));
        }
      }
    });
  }

  // The operand's image for a kernel on the tile: in place, or gathered into a new region of
  // the data window.
  Ref operand_image(TensorId tensor, const Rect& rect, std::uint16_t tile, std::size_t& round_cursor) {
    if (std::optional<Ref> direct = in_place(tensor, rect, tile)) return *direct;
    const Ref image{new_region(tile, rect.words(), absolute(0), tensor), 0};
    gather(tensor, rect, tile, image, rect.columns, round_cursor);
    return image;
  }

  // ---- operations ----

  CompileError refused(std::string_view why) const { return CompileError::graph(fill("{}: {}", {op_->name, why})); }

  Result<void> plan_op(const Op& op) {
    return std::visit([this](const auto& kind) { return plan_kind(kind); }, op.kind);
  }

  Result<void> plan_kind(const MatMul&) { return plan_matmul(); }
  Result<void> plan_kind(const Add&) { return plan_elementwise(KernelKind::Add); }
  Result<void> plan_kind(const Sub&) { return plan_elementwise(KernelKind::Sub); }
  Result<void> plan_kind(const Mul&) { return plan_elementwise(KernelKind::Mul); }
  Result<void> plan_kind(const Div&) { return plan_elementwise(KernelKind::Div); }
  Result<void> plan_kind(const Gelu&) { return plan_elementwise(KernelKind::Gelu); }
  Result<void> plan_kind(const GeluErf&) { return plan_elementwise(KernelKind::GeluErf); }
  Result<void> plan_kind(const Relu&) { return plan_elementwise(KernelKind::Relu); }
  Result<void> plan_kind(const LayerNorm& norm) { return plan_rows(KernelKind::LayerNorm, 1, 1, norm.epsilon); }
  Result<void> plan_kind(const Softmax& softmax) {
    const Shape& shape = graph_.tensors[op_->inputs[0].index].shape;
    std::size_t inner = 1;
    for (std::size_t axis = softmax.axis + 1; axis < shape.size(); ++axis) inner *= shape[axis];
    const std::size_t length = shape[softmax.axis];
    // Each line lies in `group` whole rows of the matrix: its length × inner elements are the
    // dimensions from the axis on, the last of which is the columns.
    const std::size_t columns = shape.back();
    const std::size_t group = length * inner / columns;
    return plan_rows(KernelKind::Softmax, static_cast<std::uint32_t>(group), static_cast<std::uint32_t>(inner), 0.0F,
                     static_cast<std::uint32_t>(length));
  }
  Result<void> plan_kind(const Reshape&) { return plan_rearrangement(std::nullopt); }
  Result<void> plan_kind(const Transpose& transpose) {
    const std::size_t rank = transpose.permutation.size();
    bool swaps_last_two = rank >= 2;
    for (std::size_t axis = 0; axis + 2 < rank && swaps_last_two; ++axis) {
      swaps_last_two = transpose.permutation[axis] == axis;
    }
    if (swaps_last_two && transpose.permutation[rank - 2] == rank - 1 && transpose.permutation[rank - 1] == rank - 2) {
      return plan_matrix_transpose();
    }
    return plan_rearrangement(transpose.permutation);
  }
  template <class Kind>
  Result<void> plan_kind(const Kind& kind) {
    return std::unexpected(refused(fill("the runnable plan has no kernel for {}", {operation_kind(kind).name})));
  }

  // The result takes operand 0's layout (placed first if it is declared); each block's
  // kernel reads every operand's same rectangle.
  Result<void> plan_elementwise(KernelKind kernel) {
    const TensorId first = op_->inputs[0];
    if (!placed(first)) place_spread(first, 1, false);
    const BlockGrid& layout = plan_.grids[first.index];
    const std::vector<std::uint16_t> tiles = layout.tiles;
    place(op_->output, layout.row_starts, layout.column_starts, [&tiles](std::size_t k) { return tiles[k]; });
    for (const TensorId operand : op_->inputs) {
      if (!placed(operand)) place_same(operand, op_->output);
    }
    std::vector<PlannedKernel> kernels;
    std::size_t last_round = 0;
    const BlockGrid& out = plan_.grids[op_->output.index];
    for (std::size_t k = 0; k < out.tiles.size(); ++k) {
      const Rect rect = block_rect(out, k);
      std::vector<Ref> operands;
      for (const TensorId operand : op_->inputs) {
        std::size_t cursor = 0;
        operands.push_back(operand_image(operand, rect, out.tiles[k], cursor));
        last_round = std::max(last_round, cursor);
      }
      kernels.push_back(block_kernel(kernel, out, k, std::move(operands), rect.rows, rect.columns));
    }
    finish_kernels(std::move(kernels), last_round);
    return {};
  }

  // A declared operand placed as another tensor of the same shape is.
  void place_same(TensorId tensor, TensorId like) {
    const BlockGrid& grid = plan_.grids[like.index];
    const std::vector<std::uint16_t> tiles = grid.tiles;
    place(tensor, grid.row_starts, grid.column_starts, [&tiles](std::size_t k) { return tiles[k]; });
  }

  static Rect block_rect(const BlockGrid& grid, std::size_t k) {
    const std::size_t i = k / grid.column_starts.size();
    const std::size_t j = k % grid.column_starts.size();
    return Rect{grid.row_starts[i], static_cast<std::uint32_t>(grid.block_rows(i)), grid.column_starts[j],
                static_cast<std::uint32_t>(grid.block_columns(j))};
  }

  // The kernel of the operation on result block k of `out`, reading `operands`; its addresses
  // stay 0 until the lowering resolves the refs.
  PlannedKernel block_kernel(KernelKind kernel, const BlockGrid& out, std::size_t k, std::vector<Ref> operands,
                             std::uint32_t rows, std::uint32_t columns) const {
    PlannedKernel planned{out.tiles[k], KernelStep{}, Ref{out.regions[k], 0}, std::move(operands)};
    planned.step.op = op_->id;
    planned.step.kernel = kernel;
    planned.step.operands.assign(planned.operands.size(), 0);
    planned.step.rows = rows;
    planned.step.columns = columns;
    return planned;
  }

  // The kernels after everything they read has arrived: in the operation's last round, after
  // the copies, with every image they read held until then.
  void finish_kernels(std::vector<PlannedKernel> kernels, std::size_t last_round) {
    Round& last = round(last_round);
    for (PlannedKernel& planned : kernels) {
      for (const Ref& operand : planned.operands) read_at(operand, last_round);
      last.kernels.push_back(std::move(planned));
    }
  }

  // Layer normalisation and softmax: blocks of whole rows, in whole groups of `group` rows.
  Result<void> plan_rows(KernelKind kernel, std::uint32_t group, std::uint32_t inner, float epsilon,
                         std::uint32_t length = 0) {
    const TensorId input = op_->inputs[0];
    place_spread(op_->output, group, true);
    if (!placed(input)) place_same(input, op_->output);
    const BlockGrid& out = plan_.grids[op_->output.index];
    std::vector<PlannedKernel> kernels;
    std::size_t last_round = 0;
    for (std::size_t k = 0; k < out.tiles.size(); ++k) {
      const Rect rect = block_rect(out, k);
      std::size_t cursor = 0;
      const Ref image = operand_image(input, rect, out.tiles[k], cursor);
      last_round = std::max(last_round, cursor);
      PlannedKernel planned = kernel == KernelKind::Softmax
                                  ? block_kernel(kernel, out, k, {image}, rect.words() / (length * inner), length)
                                  : block_kernel(kernel, out, k, {image}, rect.rows, rect.columns);
      planned.step.inner = kernel == KernelKind::Softmax ? inner : 0;
      planned.step.epsilon = epsilon;
      kernels.push_back(std::move(planned));
    }
    finish_kernels(std::move(kernels), last_round);
    return {};
  }

  // [..., P, Q] to [..., Q, P]. Where the operand's row blocks repeat in every matrix, the
  // result takes the operand's blocks transposed on the same tiles, and each block transposes
  // locally; otherwise each result block's kernel transposes the operand's rectangle, gathered.
  Result<void> plan_matrix_transpose() {
    const TensorId input = op_->inputs[0];
    const Shape& shape = graph_.tensors[input.index].shape;
    const auto p = static_cast<std::uint32_t>(shape[shape.size() - 2]);
    const auto q = static_cast<std::uint32_t>(shape.back());
    const std::uint32_t batches = matrix_of(shape)->rows / p;
    if (!placed(input)) place_spread(input, 1, false);
    if (transpose_blocks_locally(batches, p, q)) return {};
    const auto [row_parts, column_parts] = product_grid(batches, q, p);
    std::vector<std::uint32_t> rows = batched_starts(batches, q, row_parts);
    std::vector<std::uint32_t> columns = even_starts(p, column_parts, 1);
    const std::size_t blocks = rows.size() * columns.size();
    place(op_->output, std::move(rows), std::move(columns), spread(blocks));
    const BlockGrid& out = plan_.grids[op_->output.index];
    std::vector<PlannedKernel> kernels;
    std::size_t last_round = 0;
    for (std::size_t k = 0; k < out.tiles.size(); ++k) {
      const Rect rect = block_rect(out, k);
      const std::uint32_t batch = rect.row / q;
      const Rect source{batch * p + rect.column, rect.columns, rect.row - batch * q, rect.rows};
      std::size_t cursor = 0;
      const Ref image = operand_image(input, source, out.tiles[k], cursor);
      last_round = std::max(last_round, cursor);
      kernels.push_back(block_kernel(KernelKind::Transpose, out, k, {image}, source.rows, source.columns));
    }
    finish_kernels(std::move(kernels), last_round);
    return {};
  }

  // The transpose of the operand's grid, block for block on the same tiles, when every one of
  // its `batches` matrices of p rows is cut at the same rows: no piece moves.
  bool transpose_blocks_locally(std::uint32_t batches, std::uint32_t p, std::uint32_t q) {
    const BlockGrid& in = plan_.grids[op_->inputs[0].index];
    const std::size_t per_batch = in.row_starts.size() / batches;
    if (per_batch == 0 || per_batch * batches != in.row_starts.size()) return false;
    for (std::size_t i = 0; i < in.row_starts.size(); ++i) {
      const std::uint32_t batch = static_cast<std::uint32_t>(i / per_batch);
      if (in.row_starts[i] != batch * p + in.row_starts[i % per_batch]) return false;
    }
    std::vector<std::uint32_t> rows;
    for (std::uint32_t b = 0; b < batches; ++b) {
      for (const std::uint32_t start : in.column_starts) rows.push_back(b * q + start);
    }
    const std::vector<std::uint32_t> columns(in.row_starts.begin(),
                                             in.row_starts.begin() + static_cast<std::ptrdiff_t>(per_batch));
    const std::size_t in_columns = in.column_starts.size();
    const std::size_t out_columns = per_batch;
    // Result block (batch, j, i) is operand block (batch, i, j) transposed.
    const auto operand_block = [=](std::size_t k) {
      const std::size_t row_block = k / out_columns;
      const std::size_t batch = row_block / in_columns;
      return (batch * per_batch + k % out_columns) * in_columns + row_block % in_columns;
    };
    const std::vector<std::uint16_t> in_tiles = in.tiles;
    place(op_->output, std::move(rows), columns, [&](std::size_t k) { return in_tiles[operand_block(k)]; });
    const BlockGrid& out = plan_.grids[op_->output.index];
    const BlockGrid& operand = plan_.grids[op_->inputs[0].index];
    std::vector<PlannedKernel> kernels;
    for (std::size_t k = 0; k < out.tiles.size(); ++k) {
      const std::size_t source = operand_block(k);
      const Rect rect = block_rect(operand, source);
      kernels.push_back(
          block_kernel(KernelKind::Transpose, out, k, {Ref{operand.regions[source], 0}}, rect.rows, rect.columns));
    }
    finish_kernels(std::move(kernels), 0);
    return true;
  }

  // Row and column parts for `batches` results of rows × columns on the chip's tiles.
  std::pair<std::uint32_t, std::uint32_t> product_grid(std::uint32_t batches, std::uint32_t rows,
                                                       std::uint32_t columns) const {
    const std::uint32_t per_batch = std::max<std::uint32_t>(1, tiles_ / std::max<std::uint32_t>(1, batches));
    const std::uint32_t row_parts = std::min(rows, per_batch);
    const std::uint32_t column_parts = std::min(columns, std::max<std::uint32_t>(1, per_batch / row_parts));
    return {row_parts, column_parts};
  }

  // Reshape, and a transpose other than of the last two axes: every result element is one
  // operand element (`permutation` maps result axes to operand axes; none for a reshape). The
  // result's blocks are assembled from runs of consecutive operand elements.
  Result<void> plan_rearrangement(const std::optional<std::vector<std::size_t>>& permutation) {
    const TensorId input = op_->inputs[0];
    place_spread(op_->output, 1, false);
    if (!placed(input)) place_spread(input, 1, false);
    const Shape& in_shape = graph_.tensors[input.index].shape;
    const Shape& out_shape = graph_.tensors[op_->output.index].shape;
    const BlockGrid& out = plan_.grids[op_->output.index];
    const BlockGrid& in = plan_.grids[input.index];
    // The operand element of each result element, by flat index.
    std::vector<std::size_t> in_strides(in_shape.size(), 1);
    for (std::size_t axis = in_shape.size(); axis-- > 1;) in_strides[axis - 1] = in_strides[axis] * in_shape[axis];
    const auto source_of = [&](std::size_t flat) {
      if (!permutation) return flat;
      std::size_t source = 0;
      for (std::size_t d = out_shape.size(); d-- > 0;) {
        source += (flat % out_shape[d]) * in_strides[(*permutation)[d]];
        flat /= out_shape[d];
      }
      return source;
    };
    std::size_t last_round = 0;
    std::vector<std::size_t> cursors(tiles_, 0);
    for (std::size_t k = 0; k < out.tiles.size(); ++k) {
      const Rect rect = block_rect(out, k);
      const std::uint16_t tile = out.tiles[k];
      const Ref home{out.regions[k], 0};
      for (std::uint32_t r = 0; r < rect.rows; ++r) {
        std::uint32_t c = 0;
        while (c < rect.columns) {
          // A run: consecutive result elements from consecutive operand elements of one row.
          const std::size_t first = source_of(std::size_t{rect.row + r} * out.columns + rect.column + c);
          const auto source_row = static_cast<std::uint32_t>(first / in.columns);
          const auto source_column = static_cast<std::uint32_t>(first % in.columns);
          std::uint32_t length = 1;
          while (c + length < rect.columns && source_column + length < in.columns &&
                 source_of(std::size_t{rect.row + r} * out.columns + rect.column + c + length) == first + length) {
            ++length;
          }
          Ref at = home;
          at.offset = (r * rect.columns + c) * 4;
          gather(input, Rect{source_row, 1, source_column, length}, tile, at, length, cursors[tile]);
          last_round = std::max(last_round, cursors[tile]);
          c += length;
        }
      }
    }
    round(last_round);
    return {};
  }

  // ---- the matrix product ----

  // The matrix of an operand that the result's batch `batch` reads, by NumPy broadcasting.
  static std::uint32_t operand_matrix(const Shape& result, const Shape& operand, std::uint32_t batch) {
    const std::size_t batch_rank = result.size() - 2;
    std::uint32_t index = 0;
    std::uint32_t stride = 1;
    for (std::size_t from_end = 1; from_end <= batch_rank; ++from_end) {
      const std::size_t extent = result[batch_rank - from_end];
      const auto coordinate = static_cast<std::uint32_t>(batch % extent);
      batch = static_cast<std::uint32_t>(batch / extent);
      if (from_end + 2 > operand.size()) continue;
      const std::size_t operand_extent = operand[operand.size() - 2 - from_end];
      if (operand_extent != 1) index += coordinate * stride;
      stride *= static_cast<std::uint32_t>(operand_extent);
    }
    return index;
  }

  Result<void> plan_matmul() {
    const TensorId left = op_->inputs[0];
    const TensorId right = op_->inputs[1];
    const Shape& left_shape = graph_.tensors[left.index].shape;
    const Shape& right_shape = graph_.tensors[right.index].shape;
    const Shape& result = graph_.tensors[op_->output.index].shape;
    const auto m = static_cast<std::uint32_t>(left_shape[left_shape.size() - 2]);
    const auto depth = static_cast<std::uint32_t>(left_shape.back());
    const auto n = static_cast<std::uint32_t>(right_shape.back());
    const std::uint32_t batches = matrix_of(result)->rows / m;

    const ProductShape product{left, right, m, depth, n, batches};
    std::optional<std::tuple<std::uint64_t, std::uint32_t, std::vector<std::uint32_t>>> best;
    const std::uint32_t per_batch = std::max<std::uint32_t>(1, tiles_ / std::max<std::uint32_t>(1, batches));
    for (std::uint32_t row_parts = 1; row_parts <= std::min(m, per_batch); ++row_parts) {
      for (std::vector<std::uint32_t>& columns : column_candidates(product, per_batch / row_parts)) {
        const std::optional<std::uint64_t> cost = product_cost(product, row_parts, columns);
        if (cost && (!best || *cost < std::get<0>(*best))) best = {*cost, row_parts, std::move(columns)};
      }
    }
    if (!best) {
      return std::unexpected(
          CompileError::memory(fill("{}: no block of the product fits a tile's exchange window", {op_->name})));
    }
    auto& [cost, row_parts, out_columns] = *best;
    (void)cost;
    std::vector<std::uint32_t> out_rows = batched_starts(batches, m, row_parts);
    const std::size_t blocks = out_rows.size() * out_columns.size();
    place(op_->output, out_rows, out_columns, spread(blocks));
    const BlockGrid& out = plan_.grids[op_->output.index];
    const std::uint32_t row_blocks = static_cast<std::uint32_t>(out_rows.size()) / batches;
    const auto col_blocks = static_cast<std::uint32_t>(out_columns.size());

    const std::uint32_t block_rows = ceil_div(m, row_parts);
    const std::uint32_t block_columns = widest(out_columns, n);
    const std::uint32_t per_tile = ceil_div(static_cast<std::uint32_t>(blocks), tiles_);
    // Steps: the inner dimension cut where the left operand's blocks are cut, so that each
    // step's left piece is whole rows of its blocks; rounds: consecutive steps whose images fit
    // one exchange window. Each step is a kernel continuing the sums in ascending order.
    const std::uint32_t capacity = std::min(depth, staging_words_ / (per_tile * (block_rows + block_columns)));
    const std::vector<std::uint32_t> steps = inner_steps(left, depth, capacity);
    const std::vector<std::size_t> round_steps = rounds_of_steps(steps, depth, capacity);
    const auto step_end = [&](std::size_t s) { return s + 1 < steps.size() ? steps[s + 1] : depth; };
    std::vector<std::uint32_t> chunks;  // each round's first inner index
    for (const std::size_t s : round_steps) chunks.push_back(steps[s]);

    // Declared operands are laid out for this product: the right one in chunk × column
    // blocks, the left one in row × chunk blocks, each block on a tile that reads it.
    const auto out_tile = [&](std::uint32_t batch, std::size_t i, std::size_t j) {
      return out.tiles[(batch * row_blocks + i) * col_blocks + j];
    };
    const auto first_batch_reading = [&](const Shape& operand, std::uint32_t matrix) {
      for (std::uint32_t b = 0; b < batches; ++b) {
        if (operand_matrix(result, operand, b) == matrix) return b;
      }
      return std::uint32_t{0};
    };
    if (!placed(right)) {
      const std::uint32_t matrices = matrix_of(right_shape)->rows / depth;
      std::vector<std::uint32_t> rows;
      for (std::uint32_t r = 0; r < matrices; ++r) {
        for (const std::uint32_t k : chunks) rows.push_back(r * depth + k);
      }
      // Block (matrix, chunk, column block) is read by every row block's tile of that column.
      const std::size_t chunk_count = chunks.size();
      place(right, std::move(rows), out_columns, [&](std::size_t k) {
        const std::uint32_t b =
            first_batch_reading(right_shape, static_cast<std::uint32_t>(k / (chunk_count * col_blocks)));
        const std::size_t c = k / col_blocks % chunk_count;
        return least_resident(row_blocks, c % row_blocks,
                              [&](std::size_t i) { return out_tile(b, i, k % col_blocks); });
      });
    }
    if (!placed(left)) {
      const std::uint32_t matrices = matrix_of(left_shape)->rows / m;
      std::vector<std::uint32_t> rows = batched_starts(matrices, m, row_parts);
      // Block (matrix, row block, chunk) is read by every column block's tile of that row.
      const std::size_t chunk_count = chunks.size();
      place(left, std::move(rows), chunks, [&](std::size_t k) {
        const std::uint32_t b =
            first_batch_reading(left_shape, static_cast<std::uint32_t>(k / (row_blocks * chunk_count)));
        const std::size_t i = k / chunk_count % row_blocks;
        return least_resident(col_blocks, k % chunk_count % col_blocks,
                              [&](std::size_t j) { return out_tile(b, i, j); });
      });
    }

    for (std::size_t c = 0; c < round_steps.size(); ++c) {
      const std::size_t first_step = round_steps[c];
      const std::size_t end_step = c + 1 < round_steps.size() ? round_steps[c + 1] : steps.size();
      const std::uint32_t k0 = steps[first_step];
      const std::uint32_t kc = step_end(end_step - 1) - k0;
      for (std::size_t block = 0; block < out.tiles.size(); ++block) {
        const Rect rect = block_rect(out, block);
        const std::uint32_t batch = rect.row / m;
        const std::uint16_t tile = out.tiles[block];
        const std::uint32_t left_row = operand_matrix(result, left_shape, batch) * m + (rect.row - batch * m);
        const Rect b{operand_matrix(result, right_shape, batch) * depth + k0, kc, rect.column, rect.columns};
        const Ref right_image = chunk_image(c, right, b, tile);
        read_at(right_image, c);
        if (const std::optional<std::uint32_t> panel = panel_columns(steps, first_step, end_step, depth)) {
          // One kernel for the round: the left pieces side by side as panels, one per step.
          const Ref left_image{Ref::STAGING, *take_staging(c, tile, rect.rows * kc) * 4};
          for (std::size_t s = first_step; s < end_step; ++s) {
            const Rect piece{left_row, rect.rows, steps[s], step_end(s) - steps[s]};
            assemble(c, left, piece, tile, left_image.offset / 4 + rect.rows * (steps[s] - k0));
          }
          PlannedKernel planned =
              block_kernel(KernelKind::MatMul, out, block, {left_image, right_image}, rect.rows, rect.columns);
          planned.step.inner = kc;
          planned.step.accumulate = first_step > 0;
          planned.step.panel_columns = *panel;
          round(c).kernels.push_back(std::move(planned));
          continue;
        }
        for (std::size_t s = first_step; s < end_step; ++s) {
          const std::uint32_t inner = step_end(s) - steps[s];
          const Ref left_image = chunk_image(c, left, Rect{left_row, rect.rows, steps[s], inner}, tile);
          read_at(left_image, c);
          Ref right_rows = right_image;
          right_rows.offset += (steps[s] - k0) * rect.columns * 4;
          PlannedKernel planned =
              block_kernel(KernelKind::MatMul, out, block, {left_image, right_rows}, rect.rows, rect.columns);
          planned.step.inner = inner;
          planned.step.accumulate = s > 0;
          round(c).kernels.push_back(std::move(planned));
        }
      }
    }
    return {};
  }

  struct ProductShape {
    TensorId left;
    TensorId right;
    std::uint32_t m = 0;
    std::uint32_t depth = 0;
    std::uint32_t n = 0;
    std::uint32_t batches = 0;
  };

  // Column cuts worth trying with at most `most` parts: parts of one width, as many as
  // allowed, and the right operand's own column cut and every second, fourth, ... of its cuts,
  // whose pieces are then whole rows of its blocks.
  std::vector<std::vector<std::uint32_t>> column_candidates(const ProductShape& product, std::uint32_t most) const {
    std::vector<std::vector<std::uint32_t>> candidates{uniform_starts(product.n, most)};
    if (!placed(product.right)) return candidates;
    const std::vector<std::uint32_t>& own = plan_.grids[product.right.index].column_starts;
    for (std::size_t every = 1; every < 2 * own.size(); every *= 2) {
      std::vector<std::uint32_t> cut;
      for (std::size_t j = 0; j < own.size(); j += every) cut.push_back(own[j]);
      if (cut.size() <= most && cut != candidates.front()) candidates.push_back(std::move(cut));
    }
    return candidates;
  }

  // What the busiest tile of a grid takes, in cycles: for each of its blocks, the words of
  // every piece and a slot's overhead for each contiguous run, estimated on the first block;
  // nothing when one step's images of its blocks do not fit a window.
  std::optional<std::uint64_t> product_cost(const ProductShape& product, std::uint32_t row_parts,
                                            const std::vector<std::uint32_t>& columns) const {
    // A receiver spends from 58 to some 290 cycles on a slot beyond its words.
    constexpr std::uint64_t RUN_OVERHEAD_CYCLES = 100;
    const std::uint32_t block_rows = ceil_div(product.m, row_parts);
    const std::uint32_t block_columns = widest(columns, product.n);
    const std::uint32_t per_tile =
        ceil_div(product.batches * row_parts * static_cast<std::uint32_t>(columns.size()), tiles_);
    if (std::uint64_t{per_tile} * (block_rows + block_columns) > staging_words_) return std::nullopt;
    const std::uint32_t capacity = std::min(product.depth, staging_words_ / (per_tile * (block_rows + block_columns)));
    const std::vector<std::uint32_t> steps = inner_steps(product.left, product.depth, capacity);
    const std::vector<std::size_t> rounds = rounds_of_steps(steps, product.depth, capacity);
    // The first row block of an even cut is the smallest. The right pieces are costed on the
    // first two column blocks: a cut that does not follow the operand's shows in the second.
    const std::uint32_t first_rows = product.m / row_parts;
    const auto column_block = [&](std::size_t j) {
      return std::pair{columns[j], (j + 1 < columns.size() ? columns[j + 1] : product.n) - columns[j]};
    };
    const auto piece_cost = [&](TensorId tensor, const Rect& rect) {
      return rect.words() + RUN_OVERHEAD_CYCLES * runs_of(tensor, rect);
    };
    const auto end_of = [&](const std::vector<std::uint32_t>& starts, std::size_t i) {
      return i + 1 < starts.size() ? starts[i + 1] : product.depth;
    };
    std::uint64_t cost = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      cost += piece_cost(product.left, Rect{0, first_rows, steps[s], end_of(steps, s) - steps[s]});
    }
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      const std::uint32_t k0 = steps[rounds[r]];
      const std::uint32_t k1 = r + 1 < rounds.size() ? steps[rounds[r + 1]] : product.depth;
      std::uint64_t right_cost = 0;
      for (std::size_t j = 0; j < std::min<std::size_t>(2, columns.size()); ++j) {
        const auto [first, width] = column_block(j);
        right_cost = std::max(right_cost, piece_cost(product.right, Rect{k0, k1 - k0, first, width}));
      }
      cost += right_cost;
    }
    return cost * per_tile;
  }

  // The contiguous runs that bring the rectangle of the tensor into a dense image of its
  // width: one per part that is whole rows of its block and of the image (or one row), one per
  // row otherwise; one for a tensor not yet placed, which will be laid out for its reader.
  std::uint32_t runs_of(TensorId tensor, const Rect& rect) const {
    if (!placed(tensor)) return 1;
    const BlockGrid& grid = plan_.grids[tensor.index];
    std::uint32_t runs = 0;
    for_each_part(grid, rect, [&](std::size_t k, const Rect& part) {
      const std::size_t j = k % grid.column_starts.size();
      const bool contiguous = part.rows == 1 || (part.columns == grid.block_columns(j) && part.columns == rect.columns);
      runs += contiguous ? 1 : part.rows;
    });
    return runs;
  }

  // Where the steps of a product's inner dimension of `depth` begin: at the left operand's
  // column cuts when it is placed, every `capacity` otherwise, and no step longer than
  // `capacity`.
  std::vector<std::uint32_t> inner_steps(TensorId left, std::uint32_t depth, std::uint32_t capacity) const {
    std::vector<std::uint32_t> cuts{0};
    if (placed(left)) cuts = plan_.grids[left.index].column_starts;
    std::vector<std::uint32_t> steps;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const std::uint32_t end = i + 1 < cuts.size() ? cuts[i + 1] : depth;
      for (std::uint32_t k = cuts[i]; k < end; k += capacity) steps.push_back(k);
    }
    return steps;
  }

  // The first step of each round: consecutive steps while their inner extents fit `capacity`.
  static std::vector<std::size_t> rounds_of_steps(const std::vector<std::uint32_t>& steps, std::uint32_t depth,
                                                  std::uint32_t capacity) {
    std::vector<std::size_t> firsts;
    std::uint32_t round_start = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
      const std::uint32_t end = s + 1 < steps.size() ? steps[s + 1] : depth;
      if (firsts.empty() || end - round_start > capacity) {
        firsts.push_back(s);
        round_start = steps[s];
      }
    }
    return firsts;
  }

  // The panel width of a round of steps [first, end) read as one kernel: every step as wide
  // as the first but the last, which may be narrower; nothing for a round of one step, or of
  // steps of other widths (each is then a kernel of its own).
  static std::optional<std::uint32_t> panel_columns(const std::vector<std::uint32_t>& steps, std::size_t first,
                                                    std::size_t end, std::uint32_t depth) {
    if (end - first < 2) return std::nullopt;
    const auto width = [&](std::size_t s) { return (s + 1 < steps.size() ? steps[s + 1] : depth) - steps[s]; };
    for (std::size_t s = first + 1; s + 1 < end; ++s) {
      if (width(s) != width(first)) return std::nullopt;
    }
    if (width(end - 1) > width(first)) return std::nullopt;
    return width(first);
  }

  // A chunk operand of a product in round `relative`: in place, or assembled in the tile's
  // exchange window (moves from other tiles, copies of what the tile holds).
  Ref chunk_image(std::size_t relative, TensorId tensor, const Rect& rect, std::uint16_t tile) {
    if (std::optional<Ref> direct = in_place(tensor, rect, tile)) return *direct;
    const std::uint32_t base = *take_staging(relative, tile, rect.words());
    assemble(relative, tensor, rect, tile, base);
    return Ref{Ref::STAGING, base * 4};
  }

  // The rectangle of the tensor as a dense image at `base` (words) in the tile's exchange
  // window of round `relative`: moves from other tiles, copies of what the tile holds.
  void assemble(std::size_t relative, TensorId tensor, const Rect& rect, std::uint16_t tile, std::uint32_t base) {
    const BlockGrid& grid = plan_.grids[tensor.index];
    for_each_part(grid, rect, [&](std::size_t k, const Rect& part) {
      const std::uint32_t offset = base + (part.row - rect.row) * rect.columns + (part.column - rect.column);
      if (grid.tiles[k] == tile) {
        const std::size_t j = k % grid.column_starts.size();
        const Ref source{grid.regions[k], offset_in_block(grid, k, part.row, part.column) * 4};
        read_at(source, relative);
        round(relative).kernels.push_back(copy_step(tile, Ref{Ref::STAGING, offset * 4}, source, part.rows,
                                                    part.columns, rect.columns,
                                                    static_cast<std::uint32_t>(grid.block_columns(j))));
      } else {
        move_part(relative, tensor, k, part, tile, offset, rect.columns);
      }
    });
  }

  const Graph& graph_;
  std::uint16_t tiles_;
  std::uint32_t staging_words_;
  Plan plan_;
  std::vector<std::vector<std::uint32_t>> staging_used_;  // per round, per tile: words taken
  std::vector<std::uint64_t> resident_bytes_;             // per tile: bytes of declared tensors placed
  const Op* op_ = nullptr;
  std::size_t op_base_ = 0;
  std::size_t next_tile_ = 0;
};

}  // namespace

Result<Plan> plan_graph(const Graph& graph, const CompilerOptions& options) { return Planner(graph, options).run(); }

}  // namespace velk_compiler::runnable
