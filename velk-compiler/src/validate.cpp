// Whole-graph validation before compilation. Tensors are checked first, then operations,
// then the output list; the first failure decides the message.
#include <limits>
#include <optional>
#include <string>

#include "text.hpp"
#include "velk_compiler/graph.hpp"

namespace velk_compiler {
namespace {

// The first rule a tensor breaks, or nothing. A shape is usable when it is non-empty, has no
// zero dimension, and its byte size fits in a machine word, so that no later stage ever
// computes a wrapped size.
std::optional<std::string> tensor_problem(const Tensor& tensor, std::size_t position) {
  if (tensor.id.index != position) {
    return "its id is " + std::to_string(tensor.id.index) + " at place " + std::to_string(position) + " of the list";
  }
  if (tensor.shape.empty()) return std::string("its shape has no dimensions");
  for (std::size_t axis = 0; axis < tensor.shape.size(); ++axis) {
    if (tensor.shape[axis] == 0) return "dimension " + std::to_string(axis) + " of its shape is 0";
  }
  const std::optional<std::size_t> elements = checked_elements(tensor.shape);
  const auto bits = [] { return std::to_string(std::numeric_limits<std::size_t>::digits); };
  if (!elements) {
    return "its element count (the product of " + shape_text(tensor.shape) + ") does not fit in " + bits() + " bits";
  }
  if (*elements > std::numeric_limits<std::size_t>::max() / size(tensor.dtype)) {
    return "its size in bytes (" + std::to_string(*elements) + " elements of " + std::to_string(size(tensor.dtype)) +
           " bytes) does not fit in " + bits() + " bits";
  }
  return std::nullopt;
}

std::optional<std::string> op_problem(const Graph& graph, const Op& op, std::size_t position) {
  if (op.id.index != position) {
    return "its id is " + std::to_string(op.id.index) + " at place " + std::to_string(position) + " of the list";
  }
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    if (op.inputs[i].index >= graph.tensors.size()) {
      return "input " + std::to_string(i) + " is tensor " + std::to_string(op.inputs[i].index) + " of " +
             std::to_string(graph.tensors.size());
    }
  }
  if (op.output.index >= graph.tensors.size()) {
    return "its output is tensor " + std::to_string(op.output.index) + " of " + std::to_string(graph.tensors.size());
  }
  if (graph.tensors[op.output.index].producer != op.id) {
    return "its output \"" + graph.tensors[op.output.index].name + "\" does not name it as its producer";
  }
  return std::nullopt;
}

// The first failure in the order tensors, operations, outputs: its error and why.
struct Refusal {
  CompileError error;
  std::optional<std::string> why;
};

std::optional<Refusal> first_refusal(const Graph& graph) {
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    if (std::optional<std::string> why = tensor_problem(graph.tensors[i], i)) {
      return Refusal{CompileError::graph(fill("invalid tensor {}", {graph.tensors[i].name})), std::move(why)};
    }
  }
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    if (std::optional<std::string> why = op_problem(graph, graph.ops[i], i)) {
      return Refusal{CompileError::graph(fill("invalid op {}", {graph.ops[i].name})), std::move(why)};
    }
  }
  if (graph.outputs.empty()) return Refusal{CompileError::graph("graph has no outputs"), std::nullopt};
  return std::nullopt;
}

}  // namespace

Result<void> Graph::validate() const {
  if (std::optional<Refusal> refusal = first_refusal(*this)) return std::unexpected(std::move(refusal->error));
  return {};
}

std::optional<std::string> validation_problem(const Graph& graph) {
  std::optional<Refusal> refusal = first_refusal(graph);
  if (!refusal) return std::nullopt;
  return std::move(refusal->why);
}

}  // namespace velk_compiler
