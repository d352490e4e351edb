// The graph model: tensors, operations and the builder that appends them with checked
// shapes. Records refer to each other only by position (TensorId, OpId), and the builder
// only ever appends, so ids are handed out in creation order and `ops` is topological.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk_compiler/error.hpp"
#include "velk_compiler/fields.hpp"

namespace velk_compiler {

struct TensorId {
  std::size_t index = 0;
  auto operator<=>(const TensorId&) const = default;
};

struct OpId {
  std::size_t index = 0;
  auto operator<=>(const OpId&) const = default;
};

enum class DType : std::uint8_t { F32 };

// Bytes per element.
constexpr std::size_t size(DType dtype) {
  switch (dtype) {
    case DType::F32: return 4;
  }
  return 4;
}

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };
constexpr std::array<std::string_view, 4> value_names(TensorKind) {
  return {"input", "weight", "intermediate", "output"};
}

using Shape = std::vector<std::size_t>;

// The product of the dimensions (1 for an empty shape), or nothing when it does not fit
// in a machine word.
std::optional<std::size_t> checked_elements(std::span<const std::size_t> shape);

// A bracketed, comma-separated list of dimensions: [128, 256].
inline std::string shape_text(std::span<const std::size_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  Shape shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  // Product of the dimensions, 1 for an empty shape. Validation refuses shapes whose
  // product or byte size does not fit in a machine word, so after `validate` this is exact.
  std::size_t elements() const;
  bool operator==(const Tensor&) const = default;
};
// As the graph file and Python show it: its dtype is F32 for every tensor and shown nowhere.
constexpr auto describe(std::type_identity<Tensor>) {
  return describe_record<Tensor>(
      {.print = "Tensor",
       .python = "Tensor",
       .doc = "A tensor of a graph: what the Graph builder returns and its operations take."},
      field("index", &Tensor::id, "Its position in Graph.tensors."), field("name", &Tensor::name),
      field("shape", &Tensor::shape),
      field("kind", &Tensor::kind, "\"input\", \"weight\", \"intermediate\" or \"output\"."),
      field("producer", &Tensor::producer, "The index of the operation that computes it, or None."));
}

struct MatMul {
  bool operator==(const MatMul&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};
struct Mul {
  bool operator==(const Mul&) const = default;
};
struct Reshape {
  Shape shape;
  bool operator==(const Reshape&) const = default;
};
struct Transpose {
  std::vector<std::size_t> permutation;
  bool operator==(const Transpose&) const = default;
};
struct LayerNorm {
  float epsilon = 0.0F;
  bool operator==(const LayerNorm&) const = default;
};
struct Softmax {
  std::size_t axis = 0;
  bool operator==(const Softmax&) const = default;
};
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
struct Relu {
  bool operator==(const Relu&) const = default;
};
struct Sub {
  bool operator==(const Sub&) const = default;
};
struct Div {
  bool operator==(const Div&) const = default;
};
struct GeluErf {
  bool operator==(const GeluErf&) const = default;
};

// The elements from `start` below `end` along `axis`, every `step`-th (step at least 1).
struct Slice {
  std::size_t axis = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t step = 1;
  bool operator==(const Slice&) const = default;
};
// Two operands joined along `axis`; they agree on every other dimension.
struct Concat {
  std::size_t axis = 0;
  bool operator==(const Concat&) const = default;
};

// The operand broadcast to `shape` by NumPy's rules: its dimensions aligned at the end, each
// equal to the target's or 1 (repeated), missing leading ones counting as 1.
struct Expand {
  Shape shape;
  bool operator==(const Expand&) const = default;
};

// The functions of one operand applied to each element (kernels.hpp says how each computes).
enum class ElementFunction : std::uint8_t {
  Exp,
  Log,
  Tanh,
  Sqrt,
  Sigmoid,
  Neg,
  Abs,
  Reciprocal,
  Erf,
  Floor,
  Ceil,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Sinh,
  Cosh,
  Asinh,
  Acosh,
  Atanh,
  Softplus,
  Softsign,
  Sign,
  Round,
};
template <ElementFunction Function>
struct ElementWise {
  bool operator==(const ElementWise&) const = default;
};
using Exp = ElementWise<ElementFunction::Exp>;
using Log = ElementWise<ElementFunction::Log>;
using Tanh = ElementWise<ElementFunction::Tanh>;
using Sqrt = ElementWise<ElementFunction::Sqrt>;
using Sigmoid = ElementWise<ElementFunction::Sigmoid>;
using Neg = ElementWise<ElementFunction::Neg>;
using Abs = ElementWise<ElementFunction::Abs>;
using Reciprocal = ElementWise<ElementFunction::Reciprocal>;
using Erf = ElementWise<ElementFunction::Erf>;
using Floor = ElementWise<ElementFunction::Floor>;
using Ceil = ElementWise<ElementFunction::Ceil>;
using Sin = ElementWise<ElementFunction::Sin>;
using Cos = ElementWise<ElementFunction::Cos>;
using Tan = ElementWise<ElementFunction::Tan>;
using Asin = ElementWise<ElementFunction::Asin>;
using Acos = ElementWise<ElementFunction::Acos>;
using Atan = ElementWise<ElementFunction::Atan>;
using Sinh = ElementWise<ElementFunction::Sinh>;
using Cosh = ElementWise<ElementFunction::Cosh>;
using Asinh = ElementWise<ElementFunction::Asinh>;
using Acosh = ElementWise<ElementFunction::Acosh>;
using Atanh = ElementWise<ElementFunction::Atanh>;
using Softplus = ElementWise<ElementFunction::Softplus>;
using Softsign = ElementWise<ElementFunction::Softsign>;
using Sign = ElementWise<ElementFunction::Sign>;
using Round = ElementWise<ElementFunction::Round>;

// The reductions along axes; the result keeps each reduced axis as a dimension of 1.
enum class Reduction : std::uint8_t { Sum, Mean, Max, Min };
template <Reduction Kind>
struct Reduce {
  std::vector<std::size_t> axes;
  bool operator==(const Reduce&) const = default;
};
using ReduceSum = Reduce<Reduction::Sum>;
using ReduceMean = Reduce<Reduction::Mean>;
using ReduceMax = Reduce<Reduction::Max>;
using ReduceMin = Reduce<Reduction::Min>;

// The operation kinds. Each has its entry in OPERATION_KINDS (operation_kinds.hpp), in this
// order, and its shape rule beside it; the build refuses a kind without them.
using OpKind = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu, Relu, Sub, Div, GeluErf,
                            Slice, Concat, Exp, Log, Tanh, Sqrt, Sigmoid, Neg, Abs, Reciprocal, Erf, Floor, Ceil,
                            ReduceSum, ReduceMean, ReduceMax, ReduceMin, Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh,
                            Asinh, Acosh, Atanh, Softplus, Softsign, Sign, Round, Expand>;

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;
  bool operator==(const Op&) const = default;
};
// Its kind is the name of the kind's entry in OPERATION_KINDS (operation_kinds.hpp); each kind's
// attribute follows it in the graph file and in Python under the name the entry gives.
constexpr auto describe(std::type_identity<Op>) {
  return describe_record<Op>(
      {.print = "Op", .python = "Operation", .doc = "An operation of a graph and the tensor it computes."},
      field("index", &Op::id, "Its position in Graph.operations."), field("name", &Op::name),
      field("kind", &Op::kind, "The kernel family, as the graph file names it: \"matmul\", \"layer_norm\", ..."),
      field("inputs", &Op::inputs, "The operands' tensor indices."),
      field("output", &Op::output, "The result's tensor index."));
}

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Appends one tensor with dtype F32. Never fails and checks nothing.
  TensorId tensor(std::string_view name, Shape shape, TensorKind kind, std::optional<OpId> producer);
  TensorId input(std::string_view name, Shape shape);
  TensorId weight(std::string_view name, Shape shape);

  // Appends one operation and its result tensor (tensor first). Refuses operand ids that
  // this graph did not issue with "{}: unknown input".
  [[nodiscard]] Result<TensorId> op(std::string_view name, OpKind kind, std::vector<TensorId> inputs, Shape shape);

  // Appends one operation of any kind with its result shape by the kind's shape rule
  // (`result_shape` of operation_kinds.hpp). Refuses, in this order: operand ids this graph
  // did not issue ("{}: unknown input"), a number of operands other than the kind's ("{}:
  // relu takes 1 operand, found 2"), and operands that do not fit the kind (the rule's message).
  [[nodiscard]] Result<TensorId> append(std::string_view name, OpKind kind, std::vector<TensorId> inputs);

  // The typed operations check their operand shapes before calling `op`. An operand id
  // this graph did not issue is refused with "{}: unknown input" before any shape is read.
  [[nodiscard]] Result<TensorId> binary(std::string_view name, OpKind kind, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> mul(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  // Refuses a `shape` whose element count differs from the operand's with "{}: reshape
  // changes the element count". A count too large for a machine word differs from every count
  // that fits; two such counts cannot be compared here and pass, and `validate` refuses them.
  [[nodiscard]] Result<TensorId> reshape(std::string_view name, TensorId input, Shape shape);
  [[nodiscard]] Result<TensorId> transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation);
  [[nodiscard]] Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
  [[nodiscard]] Result<TensorId> softmax(std::string_view name, TensorId input, std::size_t axis);
  [[nodiscard]] Result<TensorId> gelu(std::string_view name, TensorId input);
  [[nodiscard]] Result<TensorId> relu(std::string_view name, TensorId input);
  [[nodiscard]] Result<TensorId> sub(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> div(std::string_view name, TensorId left, TensorId right);
  // GELU in its exact erf form; `gelu` is the tanh form.
  [[nodiscard]] Result<TensorId> gelu_erf(std::string_view name, TensorId input);

  // Turns the tensor into an Output and appends it to `outputs` (twice if marked twice).
  // An id this graph did not issue is refused with "unknown output tensor {}".
  [[nodiscard]] Result<void> mark_output(TensorId tensor);

  // Whole-graph check before compilation; changes nothing.
  [[nodiscard]] Result<void> validate() const;

  // The tensor's name, or nothing for an id this graph did not issue.
  [[nodiscard]] std::optional<std::string_view> tensor_name(TensorId tensor) const {
    if (tensor.index >= tensors.size()) return std::nullopt;
    return tensors[tensor.index].name;
  }

  bool operator==(const Graph&) const = default;
};
// The members of the graph file, in its order, and the Graph's lists in Python.
constexpr auto describe(std::type_identity<Graph>) {
  return describe_record<Graph>(
      {.print = "Graph", .python = "Graph"},
      field("tensors", &Graph::tensors, "Every tensor in index order (a new list of copies on every read)."),
      field("operations", &Graph::ops, "Every operation in order, which is topological."),
      field("outputs", &Graph::outputs, "The indices of the output tensors."));
}

std::ostream& operator<<(std::ostream& out, TensorId id);
std::ostream& operator<<(std::ostream& out, OpId id);

// Why `validate` refuses the graph, for a person to read ("its element count (the product of
// [4294967296, 4294967296]) does not fit in 64 bits"); nothing when it passes or when the
// refusal says all there is ("graph has no outputs").
[[nodiscard]] std::optional<std::string> validation_problem(const Graph& graph);

}  // namespace velk_compiler

template <>
struct std::hash<velk_compiler::TensorId> {
  std::size_t operator()(velk_compiler::TensorId id) const noexcept { return std::hash<std::size_t>{}(id.index); }
};
