// Builds the encoder block through the graph builder, so every shape rule applies.
#include "velk_compiler/encoder.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk_compiler {
namespace {

// 1e-5 as the nearest 32-bit float.
constexpr float layer_norm_epsilon = 1e-5F;

// What one block adds beside its input: six weights and fifteen results.
constexpr std::size_t BLOCK_TENSORS = 21;
constexpr std::size_t BLOCK_OPERATIONS = 15;

// One block's weights, declared before any operation.
struct BlockWeights {
  TensorId wq, wk, wv, wo, w1, w2;
};

BlockWeights declare_weights(Graph& graph, const EncoderConfig& config, const std::string& prefix) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  return BlockWeights{graph.weight(prefix + "wq", {h, h}), graph.weight(prefix + "wk", {h, h}),
                      graph.weight(prefix + "wv", {h, h}), graph.weight(prefix + "wo", {h, h}),
                      graph.weight(prefix + "w1", {h, f}), graph.weight(prefix + "w2", {f, h})};
}

// Appends one block's fifteen operations reading `input` and returns its result
// "ffn_residual"; every new name is `prefix` + the block's own.
//
// Once the dimensions pass, every builder call below succeeds: each operand is a result of
// this block or a tensor of the same graph, and the shapes fit by construction. A refusal
// would still pass through: the first one is kept and is the block's result (the calls after
// it only add to a graph that is then dropped).
Result<TensorId> append_block(Graph& graph, const std::string& prefix, TensorId input, const BlockWeights& w) {
  const auto name = [&prefix](std::string_view own) { return prefix + std::string(own); };
  const auto [wq, wk, wv, wo, w1, w2] = w;
  std::optional<CompileError> refused;
  const auto made = [&refused](const Result<TensorId>& result) {
    if (!result && !refused) refused = result.error();
    return result.value_or(TensorId{});
  };

  const TensorId norm1 = made(graph.layer_norm(name("norm1"), input, layer_norm_epsilon));
  const TensorId q = made(graph.matmul(name("q"), norm1, wq));
  const TensorId k = made(graph.matmul(name("k"), norm1, wk));
  const TensorId v = made(graph.matmul(name("v"), norm1, wv));
  const TensorId k_transpose = made(graph.transpose(name("k_transpose"), k, {1, 0}));
  const TensorId scores = made(graph.matmul(name("attention_scores"), q, k_transpose));
  const TensorId probabilities = made(graph.softmax(name("attention_softmax"), scores, 1));
  const TensorId context = made(graph.matmul(name("attention_context"), probabilities, v));
  const TensorId projection = made(graph.matmul(name("attention_projection"), context, wo));
  const TensorId residual = made(graph.add(name("attention_residual"), input, projection));
  const TensorId norm2 = made(graph.layer_norm(name("norm2"), residual, layer_norm_epsilon));
  const TensorId up = made(graph.matmul(name("ffn_up"), norm2, w1));
  const TensorId activation = made(graph.gelu(name("ffn_gelu"), up));
  const TensorId down = made(graph.matmul(name("ffn_down"), activation, w2));
  const TensorId output = made(graph.add(name("ffn_residual"), residual, down));
  if (refused) return std::unexpected(*refused);
  return output;
}

}  // namespace

std::optional<EncoderProblem> encoder_problem(const EncoderConfig& config, std::size_t layers) {
  using Dimension = EncoderProblem::Dimension;
  const std::string none = "0: give at least 1";
  if (config.hidden == 0) return EncoderProblem{Dimension::Hidden, none};
  if (config.sequence == 0) return EncoderProblem{Dimension::Sequence, none};
  if (config.heads == 0) return EncoderProblem{Dimension::Heads, none};
  if (config.hidden % config.heads != 0) {
    return EncoderProblem{Dimension::Heads, std::to_string(config.heads) + " does not divide the hidden width " +
                                                std::to_string(config.hidden)};
  }
  if (layers == 0) return EncoderProblem{Dimension::Layers, none};
  if (layers > MAX_ENCODER_LAYERS) {
    return EncoderProblem{Dimension::Layers,
                          std::to_string(layers) + " is more than " + std::to_string(MAX_ENCODER_LAYERS)};
  }
  return std::nullopt;
}

Result<Graph> encoder_graph(const EncoderConfig& config) { return encoder_stack(config, 1); }

Result<Graph> encoder_stack(const EncoderConfig& config, std::size_t layers) {
  if (const std::optional<EncoderProblem> problem = encoder_problem(config, layers)) {
    return std::unexpected(CompileError::graph(problem->dimension == EncoderProblem::Dimension::Layers
                                                   ? "invalid encoder layer count"
                                                   : "invalid encoder dimensions"));
  }
  // Every declared tensor comes before the first operation, as in a graph file, so that
  // the stack's tensor numbers are those its graph file gives.
  const auto prefix = [layers](std::size_t layer) {
    return layers == 1 ? std::string() : "l" + std::to_string(layer) + "_";
  };
  Graph graph;
  graph.tensors.reserve(1 + layers * BLOCK_TENSORS);
  graph.ops.reserve(layers * BLOCK_OPERATIONS);
  TensorId carried = graph.input(prefix(0) + "input", {config.sequence, config.hidden});
  std::vector<BlockWeights> weights;
  weights.reserve(layers);
  for (std::size_t layer = 0; layer < layers; ++layer) weights.push_back(declare_weights(graph, config, prefix(layer)));
  for (std::size_t layer = 0; layer < layers; ++layer) {
    Result<TensorId> output = append_block(graph, prefix(layer), carried, weights[layer]);
    if (!output) return std::unexpected(output.error());
    carried = *output;
  }
  if (auto marked = graph.mark_output(carried); !marked) return std::unexpected(marked.error());
  return graph;
}

}  // namespace velk_compiler
