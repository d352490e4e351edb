// The runnable plan before memory is placed: regions with lifetimes instead of addresses, and
// per round the pieces the fabric moves and the kernel steps every tile runs. The planner
// (runnable_plan.cpp) makes it from the graph; the lowering (runnable_lowering.cpp) gives
// every region its address, lowers each round's pieces onto the fabric and writes every
// tile's program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "velk_compiler/graph.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_compiler/schedule.hpp"

namespace velk_compiler::runnable {

// A region of one tile's data window, live from round `from` to round `until`, both included.
struct Region {
  std::uint16_t tile = 0;
  std::uint32_t bytes = 0;
  std::size_t from = 0;
  std::size_t until = 0;
  TensorId tensor;  // the tensor it holds a block or an image of, for messages
};

// An index into Plan::regions. A plan holds far fewer regions than 2^32 - 1; the planner
// refuses a graph that would make more.
using RegionIndex = std::uint32_t;

// A byte address still to be resolved: in a data-window region, or in the exchange window.
struct Ref {
  static constexpr RegionIndex STAGING = std::numeric_limits<RegionIndex>::max();
  RegionIndex region = STAGING;  // STAGING: `offset` is counted from the exchange window's base
  std::uint32_t offset = 0;
  bool operator==(const Ref&) const = default;
};

// One contiguous run of words from one tile's region to another tile's exchange window. A
// stack's plan holds some ten million, so the record is kept small.
struct Move {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  Ref source;
  std::uint32_t destination_offset = 0;  // from the exchange window's base
  std::uint32_t words = 0;
  std::uint32_t tensor = 0;  // its TensorId's index
};

// A kernel step whose addresses are still refs.
struct PlannedKernel {
  std::uint16_t tile = 0;
  KernelStep step;  // addresses left at 0
  Ref output;
  std::vector<Ref> operands;
};

struct Round {
  std::vector<Move> moves;
  std::vector<PlannedKernel> kernels;  // in the order each tile runs its own
};

// Where each tensor's blocks are: the block grid over its matrix and a region per block.
struct BlockGrid {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<std::uint32_t> row_starts;     // ascending from 0
  std::vector<std::uint32_t> column_starts;  // ascending from 0
  std::vector<std::uint16_t> tiles;          // per block, row-major over the grid
  std::vector<RegionIndex> regions;          // per block
  std::size_t block_rows(std::size_t i) const {
    return (i + 1 < row_starts.size() ? row_starts[i + 1] : rows) - row_starts[i];
  }
  std::size_t block_columns(std::size_t j) const {
    return (j + 1 < column_starts.size() ? column_starts[j + 1] : columns) - column_starts[j];
  }
};

struct Plan {
  std::vector<Region> regions;
  std::vector<BlockGrid> grids;  // per tensor
  std::vector<Round> rounds;
};

// The plan of the whole graph (validated), or the first refusal.
[[nodiscard]] Result<Plan> plan_graph(const Graph& graph, const CompilerOptions& options);

}  // namespace velk_compiler::runnable
