// The golden evaluation of a graph. Every check runs before any arithmetic, so the
// evaluation itself may rely on what they establish: each declared tensor has a value of its
// element count, each operation's operands are computed before it and fit its kind, and
// every output is computed. Validation bounds every element count by a machine word and
// allows no zero dimension, so every product of some of a tensor's dimensions, and every
// index below, is at most its element count.
//
// All arithmetic is the kernels' of kernels.hpp; the build still compiles this source as it
// does kernels.cpp (no fused multiply-add, no fast-math), so that nothing here could add
// float arithmetic of another kind unnoticed.
#include "velk_compiler/evaluate.hpp"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "text.hpp"
#include "velk_compiler/kernels.hpp"
#include "velk_compiler/layout.hpp"
#include "velk_compiler/operation_kinds.hpp"
#include "velk_log/log.hpp"

static_assert(FLT_EVAL_METHOD == 0, "float expressions must be evaluated in float");
#if defined(__FAST_MATH__)
#error "evaluate.cpp must be compiled without fast-math: its results are defined bit for bit"
#endif

namespace velk_compiler {
namespace {

CompileError refusal(std::string_view name, std::string_view what) {
  return CompileError::graph(fill("{}: {}", {name, what}));
}

bool declared(const Tensor& tensor) { return !tensor.producer; }

// The tensors of each name, in tensor order.
using NameHolders = std::map<std::string_view, std::vector<std::size_t>, std::less<>>;

NameHolders name_holders(const Graph& graph) {
  NameHolders holders;
  for (const Tensor& tensor : graph.tensors) holders[tensor.name].push_back(tensor.id.index);
  return holders;
}

// The refusals about one declared tensor or output: a shared name, a missing value, a value
// of the wrong element count.
Result<void> check_tensor(const Tensor& tensor, const NameHolders& holders, const TensorValues& given) {
  const std::vector<std::size_t>& same_name = holders.find(tensor.name)->second;
  if (same_name.size() > 1) {
    const std::size_t other = same_name[0] != tensor.id.index ? same_name[0] : same_name[1];
    const std::size_t first = std::min(other, tensor.id.index);
    const std::size_t second = std::max(other, tensor.id.index);
    return std::unexpected(refusal(
        tensor.name, fill("name shared by tensors {} and {}", {std::to_string(first), std::to_string(second)})));
  }
  if (!declared(tensor)) return {};
  const auto value = given.find(tensor.name);
  if (value == given.end()) return std::unexpected(refusal(tensor.name, "no value given"));
  if (value->second.size() != tensor.elements()) {
    return std::unexpected(refusal(tensor.name, fill("{} values given, its shape {} holds {}",
                                                     {std::to_string(value->second.size()), shape_text(tensor.shape),
                                                      std::to_string(tensor.elements())})));
  }
  return {};
}

// Output ids, then each declared tensor and output in tensor order, then the given names.
Result<void> check_values(const Graph& graph, const TensorValues& given) {
  std::vector<bool> is_output(graph.tensors.size(), false);
  for (const TensorId output : graph.outputs) {
    if (output.index >= graph.tensors.size()) {
      return std::unexpected(CompileError::graph(fill("unknown output tensor {}", {std::to_string(output.index)})));
    }
    is_output[output.index] = true;
  }
  const NameHolders holders = name_holders(graph);
  for (const Tensor& tensor : graph.tensors) {
    if (!declared(tensor) && !is_output[tensor.id.index]) continue;
    if (auto checked = check_tensor(tensor, holders, given); !checked) return checked;
  }
  for (const auto& [name, values] : given) {
    // Declared names are unique by now, so a declared tensor is its name's only holder.
    const auto holder = holders.find(name);
    if (holder == holders.end() || !declared(graph.tensors[holder->second.front()])) {
      return std::unexpected(refusal(name, "given but not an input or weight of the graph"));
    }
  }
  return {};
}

// Whether an operation's operands and result have the count and shapes its kind requires,
// by the kind's shape rule, the graph builder's.
bool fits(const Graph& graph, const Op& op) {
  if (op.inputs.size() != operation_kind(op.kind).operands) return false;
  std::vector<Shape> operands;
  operands.reserve(op.inputs.size());
  for (const TensorId input : op.inputs) operands.push_back(graph.tensors[input.index].shape);
  const Result<Shape> shape = result_shape(op.name, op.kind, operands);
  return shape && *shape == graph.tensors[op.output.index].shape;
}

// Operation by operation in graph order, then the outputs in list order.
Result<void> check_operations(const Graph& graph) {
  std::vector<bool> computed(graph.tensors.size(), false);
  for (const Tensor& tensor : graph.tensors) computed[tensor.id.index] = declared(tensor);
  for (const Op& op : graph.ops) {
    for (const TensorId input : op.inputs) {
      if (!computed[input.index]) {
        return std::unexpected(
            refusal(op.name, fill("reads {} before it is computed", {graph.tensors[input.index].name})));
      }
    }
    if (!fits(graph, op)) {
      return std::unexpected(refusal(op.name, fill("operands do not fit {}", {operation_name(op.kind)})));
    }
    computed[op.output.index] = true;
  }
  for (const TensorId output : graph.outputs) {
    if (!computed[output.index]) {
      return std::unexpected(refusal(graph.tensors[output.index].name, "output is never computed"));
    }
  }
  return {};
}

// ---- the arithmetic; its arguments are what the checks above established ----

std::size_t product(std::span<const std::size_t> dimensions) {
  std::size_t result = 1;
  for (const std::size_t dimension : dimensions) result *= dimension;
  return result;
}

// The result of an element-wise kernel of one or two operands of equal size.
template <class Kernel>
std::vector<float> elementwise_values(const Kernel& kernel, std::span<const float> left, std::span<const float> right,
                                      const KernelOptions& kernels) {
  std::vector<float> result(left.size());
  kernel(left, right, result, kernels);
  return result;
}

template <class Kernel>
std::vector<float> elementwise_values(const Kernel& kernel, std::span<const float> input,
                                      const KernelOptions& kernels) {
  std::vector<float> result(input.size());
  kernel(input, result, kernels);
  return result;
}

// One product per matrix of the result, each from +0: the result's batch coordinates are
// walked in row-major order, and an operand's batch axis of extent 1 (or missing) stays at 0.
std::vector<float> matmul_values(std::span<const float> left, const Shape& left_shape, std::span<const float> right,
                                 const Shape& right_shape, const Shape& result_shape, const KernelOptions& kernels) {
  const std::size_t rows = left_shape[left_shape.size() - 2];
  const std::size_t inner = left_shape.back();
  const std::size_t columns = right_shape.back();
  const std::size_t batch_rank = result_shape.size() - 2;
  // Each operand's matrix stride along each result batch axis: 0 where it broadcasts.
  const auto batch_strides = [&](const Shape& shape) {
    std::vector<std::size_t> strides(batch_rank, 0);
    std::size_t stride = shape[shape.size() - 2] * shape.back();
    for (std::size_t from_end = 1; from_end <= batch_rank && from_end + 2 <= shape.size(); ++from_end) {
      const std::size_t extent = shape[shape.size() - 2 - from_end];
      if (extent != 1) strides[batch_rank - from_end] = stride;
      stride *= extent;
    }
    return strides;
  };
  const std::vector<std::size_t> left_strides = batch_strides(left_shape);
  const std::vector<std::size_t> right_strides = batch_strides(right_shape);
  const std::size_t matrices = product(std::span(result_shape).first(batch_rank));
  std::vector<float> result(matrices * rows * columns, 0.0F);
  std::vector<std::size_t> coordinate(batch_rank, 0);
  for (std::size_t matrix = 0; matrix < matrices; ++matrix) {
    std::size_t left_offset = 0;
    std::size_t right_offset = 0;
    for (std::size_t axis = 0; axis < batch_rank; ++axis) {
      left_offset += coordinate[axis] * left_strides[axis];
      right_offset += coordinate[axis] * right_strides[axis];
    }
    matmul_accumulate(left.data() + left_offset, inner, right.data() + right_offset, columns,
                      result.data() + matrix * rows * columns, columns, rows, inner, columns, kernels);
    for (std::size_t axis = batch_rank; axis-- > 0;) {
      if (++coordinate[axis] < result_shape[axis]) break;
      coordinate[axis] = 0;
    }
  }
  return result;
}

std::vector<float> layer_norm_last_axis(std::span<const float> input, const Shape& shape, float epsilon,
                                        const KernelOptions& kernels) {
  std::vector<float> result(input.size());
  layer_norm_rows(input, result, shape.back(), epsilon, kernels);
  return result;
}

// The lines along the axis are those of softmax_lines_in_place, inner being the product of the
// dimensions after the axis.
std::vector<float> softmax_along(std::span<const float> input, const Shape& shape, std::size_t axis,
                                 const KernelOptions& kernels) {
  std::vector<float> result(input.begin(), input.end());
  softmax_lines_in_place(result, shape[axis], product(std::span(shape).subspan(axis + 1)), kernels);
  return result;
}

// Walks the result in row-major order with an odometer over its coordinates: result axis d
// runs over input axis permutation[d], so a step along it moves the input position by that
// axis's stride.
std::vector<float> transposed(std::span<const float> input, const Shape& shape,
                              std::span<const std::size_t> permutation) {
  const std::size_t rank = shape.size();
  std::vector<std::size_t> stride(rank, 1);
  for (std::size_t axis = rank - 1; axis-- > 0;) stride[axis] = stride[axis + 1] * shape[axis + 1];
  std::vector<std::size_t> coordinate(rank, 0);
  std::vector<float> result(input.size());
  std::size_t source = 0;
  for (float& target : result) {
    target = input[source];
    for (std::size_t d = rank; d-- > 0;) {
      const std::size_t axis = permutation[d];
      if (++coordinate[d] < shape[axis]) {
        source += stride[axis];
        break;
      }
      coordinate[d] = 0;
      source -= (shape[axis] - 1) * stride[axis];
    }
  }
  return result;
}

// One operation's result from its operands' values.
struct Apply {
  const Graph& graph;
  const Op& op;
  const std::vector<std::span<const float>>& values;
  const KernelOptions& kernels;

  std::span<const float> operand(std::size_t position) const { return values[op.inputs[position].index]; }
  const Shape& shape(std::size_t position) const { return graph.tensors[op.inputs[position].index].shape; }
  template <class Kernel>
  std::vector<float> unary(const Kernel& kernel) const {
    return elementwise_values(kernel, operand(0), kernels);
  }
  template <class Kernel>
  std::vector<float> binary(const Kernel& kernel) const {
    return elementwise_values(kernel, operand(0), operand(1), kernels);
  }

  std::vector<float> operator()(const MatMul&) const {
    return matmul_values(operand(0), shape(0), operand(1), shape(1), graph.tensors[op.output.index].shape, kernels);
  }
  std::vector<float> operator()(const Add&) const { return binary(add_elements); }
  std::vector<float> operator()(const Mul&) const { return binary(multiply_elements); }
  std::vector<float> operator()(const Sub&) const { return binary(subtract_elements); }
  std::vector<float> operator()(const Div&) const { return binary(divide_elements); }
  std::vector<float> operator()(const Reshape&) const {
    return std::vector<float>(operand(0).begin(), operand(0).end());
  }
  std::vector<float> operator()(const Transpose& transpose) const {
    return transposed(operand(0), shape(0), transpose.permutation);
  }
  std::vector<float> operator()(const LayerNorm& norm) const {
    return layer_norm_last_axis(operand(0), shape(0), norm.epsilon, kernels);
  }
  std::vector<float> operator()(const Softmax& softmax) const {
    return softmax_along(operand(0), shape(0), softmax.axis, kernels);
  }
  std::vector<float> operator()(const Gelu&) const { return unary(gelu_elements); }
  std::vector<float> operator()(const GeluErf&) const { return unary(gelu_erf_elements); }
  std::vector<float> operator()(const Relu&) const { return unary(relu_elements); }
};

// The given values are read in place; only results are stored.
// After each operation a progress event, which a progress line shows on long evaluations.
TensorValues run(const Graph& graph, const TensorValues& given, const KernelOptions& kernels) {
  std::vector<std::span<const float>> values(graph.tensors.size());
  std::vector<std::vector<float>> results(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    if (declared(tensor)) values[tensor.id.index] = given.find(tensor.name)->second;
  }
  for (std::size_t done = 0; done < graph.ops.size(); ++done) {
    const Op& op = graph.ops[done];
    results[op.output.index] = std::visit(Apply{graph, op, values, kernels}, op.kind);
    values[op.output.index] = results[op.output.index];
    velk_log::report_progress("velk_compiler", "evaluate", done + 1, graph.ops.size(), "operations");
  }
  TensorValues outputs;
  for (const TensorId output : graph.outputs) {
    const std::span<const float> value = values[output.index];
    outputs.try_emplace(graph.tensors[output.index].name, value.begin(), value.end());
  }
  return outputs;
}

}  // namespace

Result<TensorValues> evaluate(const Graph& graph, const TensorValues& given, const KernelOptions& kernels) {
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (auto checked = check_values(graph, given); !checked) return std::unexpected(checked.error());
  if (auto checked = check_operations(graph); !checked) return std::unexpected(checked.error());
  return run(graph, given, kernels);
}

}  // namespace velk_compiler
