// The graph builder. Every refusal happens before anything is appended, so a refused
// call leaves the graph exactly as it was.
#include "velk_compiler/graph.hpp"

#include <limits>
#include <utility>

#include "text.hpp"
#include "velk_compiler/operation_kinds.hpp"

namespace velk_compiler {
namespace {

CompileError refusal(std::string_view name, std::string_view what) {
  return CompileError::graph(fill("{}: {}", {name, what}));
}

}  // namespace

// Multiplies the dimensions and returns nothing once the product would pass the largest size_t,
// checking by division before each multiply; for example {2, 3, 4} gives 24, an empty shape gives
// 1, and a zero dimension makes the product 0, after which no later dimension can overflow it.
std::optional<std::size_t> checked_elements(std::span<const std::size_t> shape) {
  std::size_t product = 1;
  for (const std::size_t dimension : shape) {
    if (dimension != 0 && product > std::numeric_limits<std::size_t>::max() / dimension) return std::nullopt;
    product *= dimension;
  }
  return product;
}

// Unlike checked_elements this product has no overflow check, so it wraps modulo the size_t range;
// an empty shape gives 1.
std::size_t Tensor::elements() const {
  std::size_t product = 1;
  for (const std::size_t dimension : shape) product *= dimension;
  return product;
}

// The id is the tensor's index in tensors, taken before the push, so ids stay dense and each index
// matches its position; every tensor is F32, and the producer is stored without being checked.
TensorId Graph::tensor(std::string_view name, Shape shape, TensorKind kind, std::optional<OpId> producer) {
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string_view name, Shape shape) {
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, Shape shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

// Every input is checked before anything is appended. The result tensor gets op_id before the op
// itself is pushed; nothing between the two pushes can fail, so the producer always names an
// existing op afterwards.
Result<TensorId> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs, Shape shape) {
  for (const TensorId input_id : inputs) {
    if (input_id.index >= tensors.size()) return std::unexpected(refusal(name, "unknown input"));
  }
  const OpId op_id{ops.size()};
  const TensorId result = tensor(name, std::move(shape), TensorKind::Intermediate, op_id);
  ops.push_back(Op{op_id, std::string(name), std::move(kind), std::move(inputs), result});
  return result;
}

// The indices are checked first because the shapes are read from tensors directly; the result
// takes the left shape, and any difference between the two shapes is refused.
Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
  if (left.index >= tensors.size() || right.index >= tensors.size()) {
    return std::unexpected(refusal(name, "unknown input"));
  }
  Shape shape = tensors[left.index].shape;
  if (tensors[right.index].shape != shape) return std::unexpected(refusal(name, "binary shapes differ"));
  return op(name, std::move(kind), {left, right}, std::move(shape));
}

// Validates in three steps before op appends anything: known inputs, operand count against the
// kind's entry, then the result shape. With one operand given to a two-operand kind the count
// message reads "name: <kind> takes 2 operands, found 1".
Result<TensorId> Graph::append(std::string_view name, OpKind kind, std::vector<TensorId> inputs) {
  std::vector<Shape> operands;
  operands.reserve(inputs.size());
  for (const TensorId input_id : inputs) {
    if (input_id.index >= tensors.size()) return std::unexpected(refusal(name, "unknown input"));
    operands.push_back(tensors[input_id.index].shape);
  }
  const OperationKind& entry = operation_kind(kind);
  if (operands.size() != entry.operands) {
    return std::unexpected(CompileError::graph(fill(
        "{}: {} takes {} operand{}, found {}", {name, entry.name, std::to_string(entry.operands),
                                                entry.operands == 1 ? "" : "s", std::to_string(operands.size())})));
  }
  Result<Shape> shape = result_shape(name, kind, operands);
  if (!shape) return std::unexpected(shape.error());
  return op(name, std::move(kind), std::move(inputs), std::move(*shape));
}

// Each named builder below only picks the kind and its input list; all checking and the result
// shape come from append.
Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return append(name, Add{}, {left, right});
}

Result<TensorId> Graph::mul(std::string_view name, TensorId left, TensorId right) {
  return append(name, Mul{}, {left, right});
}

Result<TensorId> Graph::sub(std::string_view name, TensorId left, TensorId right) {
  return append(name, Sub{}, {left, right});
}

Result<TensorId> Graph::div(std::string_view name, TensorId left, TensorId right) {
  return append(name, Div{}, {left, right});
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  return append(name, MatMul{}, {left, right});
}

Result<TensorId> Graph::reshape(std::string_view name, TensorId input, Shape shape) {
  return append(name, Reshape{std::move(shape)}, {input});
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation) {
  return append(name, Transpose{std::move(permutation)}, {input});
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  return append(name, LayerNorm{epsilon}, {input});
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  return append(name, Softmax{axis}, {input});
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) { return append(name, Gelu{}, {input}); }

Result<TensorId> Graph::gelu_erf(std::string_view name, TensorId input) { return append(name, GeluErf{}, {input}); }

Result<TensorId> Graph::relu(std::string_view name, TensorId input) { return append(name, Relu{}, {input}); }

// The tensor's kind is overwritten with Output whatever it was before, and marking the same tensor
// again adds a second entry to outputs.
Result<void> Graph::mark_output(TensorId tensor_id) {
  if (tensor_id.index >= tensors.size()) {
    return std::unexpected(CompileError::graph(fill("unknown output tensor {}", {std::to_string(tensor_id.index)})));
  }
  tensors[tensor_id.index].kind = TensorKind::Output;
  outputs.push_back(tensor_id);
  return {};
}

// Prints ids in the form TensorId(3) and OpId(3).
std::ostream& operator<<(std::ostream& out, TensorId id) { return out << "TensorId(" << id.index << ")"; }
std::ostream& operator<<(std::ostream& out, OpId id) { return out << "OpId(" << id.index << ")"; }

}  // namespace velk_compiler
