/*
 * Tests the encoder graph builders. It covers the exact tensors and ops of the default block and
 * that one configuration always gives the same graph. It checks the dimension rules, both as a
 * plain refusal and as encoder_problem's ordered diagnoses. It also checks how encoder_stack
 * chains prefixed copies of the block. The block lays out its seven leaves (the input and six
 * weights) first and then one result per op, so op k writes tensor 7 + k. The stack test rebuilds
 * every layer's tensor ids from that order.
 */
#include "velk_compiler/encoder.hpp"

#include <gtest/gtest.h>

namespace velk_compiler {
namespace {

TEST(EncoderGraph, DefaultConfigurationReadsLikeTheBlock) {
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  // The position of each leaf in this table is its tensor id.
  const struct {
    std::string_view name;
    TensorKind kind;
    Shape shape;
  } leaves[] = {
      {"input", TensorKind::Input, {32, 64}}, {"wq", TensorKind::Weight, {64, 64}},
      {"wk", TensorKind::Weight, {64, 64}},   {"wv", TensorKind::Weight, {64, 64}},
      {"wo", TensorKind::Weight, {64, 64}},   {"w1", TensorKind::Weight, {64, 256}},
      {"w2", TensorKind::Weight, {256, 64}},
  };
  // The inputs are tensor indices; for example, attention_scores reads q (8) and k_transpose (11).
  const struct {
    std::string_view name;
    OpKind kind;
    std::vector<std::size_t> inputs;
    Shape shape;
  } ops[] = {
      {"norm1", LayerNorm{1e-5F}, {0}, {32, 64}},
      {"q", MatMul{}, {7, 1}, {32, 64}},
      {"k", MatMul{}, {7, 2}, {32, 64}},
      {"v", MatMul{}, {7, 3}, {32, 64}},
      {"k_transpose", Transpose{{1, 0}}, {9}, {64, 32}},
      {"attention_scores", MatMul{}, {8, 11}, {32, 32}},
      {"attention_softmax", Softmax{1}, {12}, {32, 32}},
      {"attention_context", MatMul{}, {13, 10}, {32, 64}},
      {"attention_projection", MatMul{}, {14, 4}, {32, 64}},
      {"attention_residual", Add{}, {0, 15}, {32, 64}},
      {"norm2", LayerNorm{1e-5F}, {16}, {32, 64}},
      {"ffn_up", MatMul{}, {17, 5}, {32, 256}},
      {"ffn_gelu", Gelu{}, {18}, {32, 256}},
      {"ffn_down", MatMul{}, {19, 6}, {32, 64}},
      {"ffn_residual", Add{}, {16, 20}, {32, 64}},
  };
  ASSERT_EQ(graph->tensors.size(), 22u);
  ASSERT_EQ(graph->ops.size(), 15u);
  for (std::size_t i = 0; i < std::size(leaves); ++i) {
    const Tensor& t = graph->tensors[i];
    // Leaves are F32 and have no producing op, which is why the last field is empty.
    EXPECT_EQ(t, (Tensor{TensorId{i}, std::string(leaves[i].name), DType::F32, leaves[i].shape, leaves[i].kind, {}}));
  }
  for (std::size_t k = 0; k < std::size(ops); ++k) {
    const Op& op = graph->ops[k];
    std::vector<TensorId> inputs;
    for (const std::size_t input : ops[k].inputs) inputs.push_back(TensorId{input});
    EXPECT_EQ(op, (Op{OpId{k}, std::string(ops[k].name), ops[k].kind, inputs, TensorId{7 + k}})) << ops[k].name;
    const Tensor& result = graph->tensors[7 + k];
    // Only the last op's result, ffn_residual, is an Output; every other result is Intermediate.
    const TensorKind kind = k == 14 ? TensorKind::Output : TensorKind::Intermediate;
    EXPECT_EQ(result, (Tensor{TensorId{7 + k}, std::string(ops[k].name), DType::F32, ops[k].shape, kind, OpId{k}}));
  }
  EXPECT_EQ(graph->outputs, std::vector<TensorId>{TensorId{21}});
  EXPECT_EQ(std::get<LayerNorm>(graph->ops[0].kind).epsilon, 0.00001F);
  EXPECT_TRUE(graph->validate());
}

TEST(EncoderGraph, SameConfigurationGivesIdenticalGraph) {
  // The configuration fields are sequence, hidden, heads and feed-forward width, so the input is
  // [8, 16].
  const EncoderConfig config{8, 16, 2, 32};
  EXPECT_EQ(encoder_graph(config), encoder_graph(config));
  EXPECT_EQ(encoder_graph(config)->tensors[0].shape, (Shape{8, 16}));
}

TEST(EncoderGraph, DimensionChecks) {
  // Sequence, hidden and heads must each be at least 1, and heads must divide hidden (3 does not
  // divide 64). A feed-forward width of 0 is not refused here.
  const struct {
    EncoderConfig config;
    bool accepted;
  } cases[] = {
      {{32, 64, 3, 256}, false}, {{32, 64, 0, 256}, false}, {{0, 64, 4, 256}, false}, {{32, 0, 4, 256}, false},
      {{32, 64, 64, 256}, true}, {{32, 64, 1, 256}, true},  {{32, 64, 4, 0}, true},
  };
  for (const auto& c : cases) {
    const Result<Graph> graph = encoder_graph(c.config);
    EXPECT_EQ(graph.has_value(), c.accepted) << c.config.sequence << " " << c.config.hidden << " " << c.config.heads;
    if (!graph) {
      EXPECT_EQ(graph.error(), CompileError::graph("invalid encoder dimensions"));
    }
  }
}

// The rule each refused size breaks, in the order the refusals are checked; the divisibility
// boundary is hidden equal to heads (accepted) and one head more than divides (refused).
TEST(EncoderProblem, NamesTheFirstRuleBroken) {
  using Dimension = EncoderProblem::Dimension;
  // Refusals are reported in a fixed order: hidden before sequence, sequence before heads, and
  // heads, including divisibility, before layers. This is why {32, 64, 0} with 0 layers names
  // Heads. The message for 1025 layers shows the limit is 1024.
  const struct {
    EncoderConfig config;
    std::size_t layers;
    std::optional<EncoderProblem> problem;
  } cases[] = {
      {{0, 0, 0, 256}, 1, EncoderProblem{Dimension::Hidden, "0: give at least 1"}},
      {{0, 64, 0, 256}, 1, EncoderProblem{Dimension::Sequence, "0: give at least 1"}},
      {{32, 64, 0, 256}, 0, EncoderProblem{Dimension::Heads, "0: give at least 1"}},
      {{32, 64, 5, 256}, 0, EncoderProblem{Dimension::Heads, "5 does not divide the hidden width 64"}},
      {{32, 64, 64, 256}, 0, EncoderProblem{Dimension::Layers, "0: give at least 1"}},
      {{32, 64, 65, 256}, 1, EncoderProblem{Dimension::Heads, "65 does not divide the hidden width 64"}},
      {{32, 64, 4, 256}, MAX_ENCODER_LAYERS + 1, EncoderProblem{Dimension::Layers, "1025 is more than 1024"}},
      {{32, 64, 4, 256}, MAX_ENCODER_LAYERS, std::nullopt},
      {{1, 1, 1, 0}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_problem(c.config, c.layers), c.problem) << c.config.heads << " " << c.layers;
  }
}

TEST(EncoderGraph, ZeroFeedForwardIsLeftToValidation) {
  // A width of 0 builds w1 as [64, 0]. Only validate refuses that tensor.
  const Result<Graph> graph = encoder_graph(EncoderConfig{32, 64, 4, 0});
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->tensors[5].shape, (Shape{64, 0}));
  EXPECT_EQ(graph->validate(), std::unexpected(CompileError::graph("invalid tensor w1")));
}

TEST(EncoderStack, OneLayerIsTheBlock) {
  const EncoderConfig config{8, 16, 2, 32};
  // A one-layer stack equals the block exactly, names included, so a single layer gets no prefix.
  EXPECT_EQ(encoder_stack(config, 1), encoder_graph(config));
}

TEST(EncoderStack, LayersChainThroughPrefixedBlocks) {
  const EncoderConfig config{8, 16, 2, 32};
  const Result<Graph> block = encoder_graph(config);
  const Result<Graph> stack = encoder_stack(config, 3);
  ASSERT_TRUE(block && stack);
  // The stack has the shared input plus, for each layer, 6 weights and 15 results: 1 + 3 × 21 = 64
  // tensors and 45 ops.
  ASSERT_EQ(stack->tensors.size(), 1 + 3 * 21u);
  ASSERT_EQ(stack->ops.size(), 3 * 15u);
  EXPECT_TRUE(stack->validate());
  EXPECT_EQ(stack->tensors[0].name, "l0_input");

  // The input, then every layer's six weights, then every layer's fifteen results; each
  // layer reads the previous layer's output where the block reads its input.
  const std::size_t first_result = 1 + 3 * 6;
  for (std::size_t layer = 0; layer < 3; ++layer) {
    const std::string prefix = "l" + std::to_string(layer) + "_";
    const auto stack_tensor = [&](TensorId in_block) {
      // The block's input maps to the stack's input for layer 0 and to the previous layer's last
      // result otherwise. For layer 1 that is 19 + 15 − 1 = 33. A result at block index 21 in
      // layer 2 maps to 19 + 30 + 14 = 63.
      if (in_block.index == 0) return layer == 0 ? TensorId{0} : TensorId{first_result + layer * 15 - 1};
      if (in_block.index < 7) return TensorId{1 + layer * 6 + in_block.index - 1};
      return TensorId{first_result + layer * 15 + in_block.index - 7};
    };
    // The comparison starts at 1 because block tensor 0 maps, for later layers, to the previous
    // layer's output, which carries that layer's name.
    for (std::size_t i = 1; i < block->tensors.size(); ++i) {
      const Tensor& own = stack->tensors[stack_tensor(TensorId{i}).index];
      EXPECT_EQ(own.name, prefix + block->tensors[i].name);
      EXPECT_EQ(own.shape, block->tensors[i].shape);
    }
    for (std::size_t k = 0; k < block->ops.size(); ++k) {
      const Op& op = stack->ops[layer * 15 + k];
      std::vector<TensorId> inputs;
      for (const TensorId input : block->ops[k].inputs) inputs.push_back(stack_tensor(input));
      EXPECT_EQ(op, (Op{OpId{layer * 15 + k}, prefix + block->ops[k].name, block->ops[k].kind, inputs,
                        stack_tensor(block->ops[k].output)}));
    }
  }
  // Tensor 33, layer 0's last result, is Intermediate because layer 1 reads it; only the final
  // layer's result is an Output.
  EXPECT_EQ(stack->tensors[first_result + 14].kind, TensorKind::Intermediate);
  EXPECT_EQ(stack->outputs, std::vector<TensorId>{TensorId{63}});
  EXPECT_EQ(stack->tensors[63].name, "l2_ffn_residual");
  EXPECT_EQ(stack->tensors[63].kind, TensorKind::Output);
}

TEST(EncoderStack, RefusesBadDimensionsAndLayerCounts) {
  EXPECT_EQ(encoder_stack(EncoderConfig{32, 64, 3, 256}, 2),
            std::unexpected(CompileError::graph("invalid encoder dimensions")));
  // A layer count of 0 and one above the limit get their own message, separate from bad
  // dimensions.
  for (const std::size_t layers : {std::size_t{0}, MAX_ENCODER_LAYERS + 1}) {
    EXPECT_EQ(encoder_stack(EncoderConfig{}, layers),
              std::unexpected(CompileError::graph("invalid encoder layer count")));
  }
  // The largest allowed layer count is accepted with a tiny configuration.
  EXPECT_TRUE(encoder_stack(EncoderConfig{2, 2, 1, 2}, MAX_ENCODER_LAYERS));
}

}  // namespace
}  // namespace velk_compiler
