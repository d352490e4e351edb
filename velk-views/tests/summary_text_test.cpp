/*
 * Checks the plain-text renderers: render_summary for compile summaries, and
 * render_compile_failure and render_memory_failure for compile errors. The summaries are built by
 * hand from positional fields, so every expected line can be traced from the literals. The
 * failures come either from a real compile under a tight exchange limit or from errors constructed
 * directly.
 */
#include "velk_views/summary_text.hpp"

#include <gtest/gtest.h>

#include "velk_compiler/compile.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_views {
namespace {

namespace vc = velk_compiler;
using vc::CompileSummary;
using vc::LaunchFigures;
using vc::TilePeak;

TEST(RenderSummary, NamesEveryFigureBesideItsBound) {
  // In rendered order: 3 tensors, 1 operation and 1 output; 1 compute and 1 exchange phase, which
  // add up to 2 phases; one launch; and each peak as tile, peak and bound.
  CompileSummary summary{3,
                         1,
                         1,
                         1,
                         1,
                         {LaunchFigures{0, 0, 2, 3, 300, 5, 256}},
                         {TilePeak{0, 4096, 1024}, TilePeak{1, 8192, 8192}, TilePeak{2, 2048, 1024}},
                         0};
  // The margin is the figure minus its bound: 300 - 256 = +44. Of the peaks 2048, 4096 and 8192
  // the median is 4096, on tile 0, and the fullest list runs from largest to smallest. Counts of
  // one take the singular.
  EXPECT_EQ(render_summary(summary),
            "graph: 3 tensors, 1 operation, 1 output\n"
            "phases: 2 (1 compute, 1 exchange)\n"
            "exchange launches: 1 (cycles; bound: the words the busiest tile sends plus receives)\n"
            "  phase 0 launch 0: 2 slots, 3 groups, 300 cycles (bound 256 on tile 5, +44)\n"
            "peak SRAM per tile: 3 tiles (bytes from the lower window base; bound: the bytes of the tile's regions "
            "live in one phase)\n"
            "  minimum 2048 on tile 2 (bound 1024, +1024)\n"
            "  median  4096 on tile 0 (bound 1024, +3072)\n"
            "  maximum 8192 on tile 1 (bound 8192, +0)\n"
            "  fullest tiles: 8192 on tile 1 (bound 8192, +0), 4096 on tile 0 (bound 1024, +3072), 2048 on tile 2 "
            "(bound 1024, +1024)\n");
  // 0x8000 is 32768 bytes; a nonzero offset adds a closing note after the peak lines.
  summary.data_offset = 0x8000;
  EXPECT_TRUE(render_summary(summary).ends_with(
      "  (peaks count from the lower window base; the data window starts 32768 bytes above it)\n"));
}

// A summary made by hand may hold anything: without tiles the peak lines end after their
// heading, and a figure below its bound shows the shortfall.
TEST(RenderSummary, WithoutTilesEndsAtThePeakHeadingAndAFigureBelowItsBoundIsNegative) {
  // Here the margin is 200 - 256 = -56. Even with data_offset at 0x8000 no offset note appears,
  // because there are no tiles.
  CompileSummary summary{1, 0, 1, 0, 1, {LaunchFigures{2, 1, 1, 1, 200, 3, 256}}, {}, 0x8000};
  EXPECT_EQ(render_summary(summary),
            "graph: 1 tensor, 0 operations, 1 output\n"
            "phases: 1 (0 compute, 1 exchange)\n"
            "exchange launches: 1 (cycles; bound: the words the busiest tile sends plus receives)\n"
            "  phase 2 launch 1: 1 slot, 1 group, 200 cycles (bound 256 on tile 3, -56)\n"
            "peak SRAM per tile: 0 tiles (bytes from the lower window base; bound: the bytes of the tile's regions "
            "live in one phase)\n");
}

// Two one-tile operands of a product over 16 tiles: tile 1 stages both in one phase.
vc::Graph fan_out_product() {
  vc::Graph graph;
  const vc::TensorId a = graph.input("a", {64, 4});
  const vc::TensorId b = graph.input("b", {4, 64});
  // A [64, 4] by [4, 64] product.
  EXPECT_TRUE(graph.mark_output(graph.matmul("product", a, b).value()));
  return graph;
}

TEST(RenderCompileFailure, MemoryFailuresSayWhy) {
  vc::CompilerOptions options;
  // The exchange window runs from 0x50000 to 0x507F0, which is 2032 bytes. Tile 1 stages a and b
  // at 1024 bytes each, and 2048 does not fit, so allocating b fails.
  options.exchange_limit = 0x507F0;
  const vc::Graph graph = fan_out_product();
  const vc::Result<vc::Schedule> compiled = vc::compile(graph, options);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(
      render_compile_failure(graph, options, compiled.error()),
      "memory: tile 1 exceeds data limit allocating tensor 1 exchange staging\n"
      "why: tile 1 needs 1024 bytes for tensor 1 \"b\" (staging of phase 0, alignment 16, live in phases 0 to 1)\n"
      "  in the exchange window 0x50000..0x507F0 (2032 bytes)\n"
      "live beside it on tile 1 in that window: 1 region, 1024 bytes\n"
      "  tensor  name  kind                  address          size  live\n"
      "       0  a     staging of phase 0    0x50000          1024  0..1\n");
}

// A graph that validation refuses says which rule, only for validation's own error.
TEST(RenderCompileFailure, AnInvalidGraphSaysWhy) {
  vc::Graph graph = fan_out_product();
  // 2^32 times 2^32 is 2^64, one more than 64 bits can hold.
  graph.tensors[0].shape = {std::size_t{1} << 32, std::size_t{1} << 32};
  const std::string name = graph.tensors[0].name;
  // The error is built by hand; its message names the tensor, which is what lets the renderer
  // explain the graph rule.
  const vc::CompileError invalid = vc::CompileError::graph("invalid tensor " + name);
  EXPECT_EQ(render_compile_failure(graph, {}, invalid),
            "graph: invalid tensor " + name +
                "\nwhy: its element count (the product of [4294967296, 4294967296]) does not fit in 64 bits\n");
  const vc::CompileError other = vc::CompileError::graph("invalid compiler options");
  EXPECT_EQ(render_compile_failure(graph, {}, other), "graph: invalid compiler options\n");
  // On the unmodified graph the tensor is valid, so no why line follows.
  EXPECT_EQ(render_compile_failure(fan_out_product(), {}, invalid), "graph: invalid tensor " + name + "\n");
}

TEST(RenderCompileFailure, OtherFailuresAreTheCompilersRendering) {
  vc::CompilerOptions options;
  options.tile_count = 0;
  const vc::CompileError error = vc::CompileError::graph("invalid compiler options");
  EXPECT_EQ(render_compile_failure(fan_out_product(), options, error), "graph: invalid compiler options\n");
  const vc::CompileError exchange = velk_exchange::ExchangeError::count(0);
  EXPECT_EQ(render_compile_failure(fan_out_product(), {}, exchange), vc::to_string(exchange) + "\n");
  // A memory error says why only when the graph's memory plan fails under the options.
  const vc::CompileError memory = vc::CompileError::memory("tile 0 exceeds data limit allocating a");
  // With default options the product's memory plan succeeds, so there is nothing to explain and
  // only the message is printed.
  EXPECT_EQ(render_compile_failure(fan_out_product(), {}, memory), "memory: tile 0 exceeds data limit allocating a\n");
  EXPECT_EQ(render_compile_failure(fan_out_product(), options, memory),
            "memory: tile 0 exceeds data limit allocating a\n");
}

// A failure given by hand: a tensor the graph does not have is "?", an empty window holds 0
// bytes, and without live regions no table follows.
TEST(RenderMemoryFailure, UnknownTensorEmptyWindowAndNothingLiveBeside) {
  // Tensor 9 is not among the graph's two tensors, so it prints as "?". The window's start and end
  // are equal, and the live-beside list is empty.
  vc::MemoryFailure failure{
      vc::CompileError::memory("tile 2 exceeds data limit allocating tensor 9"),
      vc::FailedRegion{vc::TensorId{9}, "tensor 9", 2, 64, 16, 1, 3, vc::Home{}, 0x58000, 0x58000},
      {}};
  EXPECT_EQ(render_memory_failure(fan_out_product(), failure),
            "why: tile 2 needs 64 bytes for tensor 9 \"?\" (home, alignment 16, live in phases 1 to 3)\n"
            "  in the data window 0x58000..0x58000 (0 bytes)\n"
            "live beside it on tile 2 in that window: 0 regions, 0 bytes\n");
}

}  // namespace
}  // namespace velk_views
