/*
 * Tests Graph::validate and validation_problem by breaking one field of a small valid graph and
 * checking the exact refusal. validate names only the offending tensor or op. validation_problem
 * names the rule that was broken, and gives no reason for a valid graph. Tensors are checked
 * before ops, and ops before the output list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "velk_compiler/graph.hpp"

namespace velk_compiler {
namespace {

// Builds the whole expected refusal, so EXPECT_EQ compares both the success flag and the graph
// error message.
[[nodiscard]] Result<void> failure(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Tensor x sits at place 0 and tensor y at place 1, and the single op y at place 0 produces y.
// Each test mutates a fresh copy.
Graph small_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  const TensorId y = *graph.gelu("y", x);
  (void)graph.mark_output(y);
  return graph;
}

TEST(Validate, BuiltGraphWithOutputPasses) { EXPECT_TRUE(small_graph().validate()); }

TEST(Validate, MissingOutput) {
  Graph graph = small_graph();
  graph.outputs.clear();
  EXPECT_EQ(graph.validate(), failure("graph has no outputs"));
}

TEST(Validate, TensorChecks) {
  // 2^32 * 2^32 = 2^64 elements overflows 64 bits. 2^31 * 2^31 = 2^62 elements fits, but 2^62 * 4
  // bytes = 2^64 does not.
  const Shape too_large_elements{std::size_t{1} << 32, std::size_t{1} << 32};
  const Shape too_large_bytes{std::size_t{1} << 31, std::size_t{1} << 31};
  for (const Shape& shape : {Shape{}, Shape{4, 0}, too_large_elements, too_large_bytes}) {
    Graph graph;
    graph.input("bad", shape);
    EXPECT_EQ(graph.validate(), failure("invalid tensor bad")) << shape.size();
  }
  Graph misplaced = small_graph();
  // A tensor's id must equal its place in the list, even though id 1 does exist.
  misplaced.tensors[0].id = TensorId{1};
  EXPECT_EQ(misplaced.validate(), failure("invalid tensor x"));
}

TEST(Validate, OpChecks) {
  Graph wrong_id = small_graph();
  wrong_id.ops[0].id = OpId{3};
  Graph unknown_input = small_graph();
  // The graph holds only tensors 0 and 1, so tensor id 2 is out of range.
  unknown_input.ops[0].inputs.push_back(TensorId{2});
  Graph unknown_output = small_graph();
  unknown_output.ops[0].output = TensorId{2};
  Graph no_producer = small_graph();
  no_producer.tensors[1].producer.reset();
  Graph other_producer = small_graph();
  // There is no op with id 1, since the only op is op 0.
  other_producer.tensors[1].producer = OpId{1};
  // The op and its result agree on id 3, but the op is at position 0.
  Graph agreeing_wrong_id = small_graph();
  agreeing_wrong_id.ops[0].id = OpId{3};
  agreeing_wrong_id.tensors[1].producer = OpId{3};
  for (const Graph& graph : {wrong_id, unknown_input, unknown_output, no_producer, other_producer, agreeing_wrong_id}) {
    EXPECT_EQ(graph.validate(), failure("invalid op y"));
  }
}

// Why validation refuses, for each rule, beside the refusal itself.
TEST(Validate, TheProblemSaysWhichRule) {
  const auto declared = [](Shape shape) {
    Graph graph;
    graph.input("bad", std::move(shape));
    return graph;
  };
  Graph misplaced = small_graph();
  misplaced.tensors[0].id = TensorId{1};
  Graph wrong_id = small_graph();
  wrong_id.ops[0].id = OpId{3};
  Graph unknown_input = small_graph();
  unknown_input.ops[0].inputs.push_back(TensorId{2});
  Graph unknown_output = small_graph();
  unknown_output.ops[0].output = TensorId{2};
  Graph no_producer = small_graph();
  no_producer.tensors[1].producer.reset();
  Graph no_outputs = small_graph();
  no_outputs.outputs.clear();
  // A graph with no outputs gets no reason here, although validate refuses it.
  const std::pair<Graph, std::optional<std::string>> cases[] = {
      {small_graph(), std::nullopt},
      {declared({}), "its shape has no dimensions"},
      {declared({4, 0}), "dimension 1 of its shape is 0"},
      {declared({std::size_t{1} << 32, std::size_t{1} << 32}),
       "its element count (the product of [4294967296, 4294967296]) does not fit in 64 bits"},
      {declared({std::size_t{1} << 31, std::size_t{1} << 31}),
       "its size in bytes (4611686018427387904 elements of 4 bytes) does not fit in 64 bits"},
      // (2^31 - 1)(2^31 + 1) = 2^62 - 1 elements of 4 bytes: the largest byte size that fits.
      {declared({(std::size_t{1} << 31) - 1, (std::size_t{1} << 31) + 1}), std::nullopt},
      {misplaced, "its id is 1 at place 0 of the list"},
      {wrong_id, "its id is 3 at place 0 of the list"},
      {unknown_input, "input 1 is tensor 2 of 2"},
      {unknown_output, "its output is tensor 2 of 2"},
      {no_producer, "its output \"y\" does not name it as its producer"},
      {no_outputs, std::nullopt},
  };
  // The first tensor's name ("x" or "bad") tells which case failed.
  for (const auto& [graph, why] : cases) EXPECT_EQ(validation_problem(graph), why) << graph.tensors[0].name;
}

TEST(Validate, TensorsBeforeOpsBeforeOutputs) {
  Graph graph = small_graph();
  // Three faults are set at once. The first refusal names the tensor. Restoring the shape then
  // exposes the op fault, while the missing outputs are still never reached.
  graph.tensors[0].shape = {};
  graph.ops[0].output = TensorId{9};
  graph.outputs.clear();
  EXPECT_EQ(graph.validate(), failure("invalid tensor x"));
  graph.tensors[0].shape = {4, 4};
  EXPECT_EQ(graph.validate(), failure("invalid op y"));
}

}  // namespace
}  // namespace velk_compiler
