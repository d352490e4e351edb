// The import: one walk over the model's nodes in file order, each node (or each matched
// subgraph) appended to the graph through the graph builder, so that every shape rule of the
// builder applies. Constants (initializers, Constant nodes) stay values of the import until an
// operation reads them; they then become weights, broadcast to the full shape where needed.
#include "velk_onnx/onnx_import.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "constant_folding.hpp"
#include "model_index.hpp"
#include "patterns.hpp"
#include "velk_compiler/operation_kinds.hpp"
#include "velk_io/files.hpp"

namespace velk_onnx {
namespace {

using detail::Constant;
using detail::ModelIndex;
using detail::PatternMatch;
using velk_compiler::Graph;
using velk_compiler::Shape;
using velk_compiler::shape_text;
using velk_compiler::TensorId;

// Every refusal in the import is of the Unsupported kind; Unreadable errors come only from
// index_model, decode_tensor and the file read.
OnnxError unsupported(std::string message) { return OnnxError{OnnxError::Kind::Unsupported, std::move(message)}; }

// A value the graph computes or is given. `shape` is the value's shape in the model; with
// `batch_dropped` the graph's tensor lacks its leading dimension of 1.
struct Value {
  TensorId tensor;
  Shape shape;
  bool batch_dropped = false;
};

// For a dropped batch, model shape [1,4,8] becomes graph shape [4,8]. declare_inputs only drops a
// batch from inputs that have at least two dimensions and lead with 1.
Shape graph_shape(const Value& value) {
  if (!value.batch_dropped) return value.shape;
  return Shape(value.shape.begin() + 1, value.shape.end());
}

// An operand of a node: a value of the graph, or a constant of the import.
struct Operand {
  // operand() fills exactly one of the two: value for a computed tensor, constant for a constant
  // of the import. Elsewhere a computed result is wrapped as Operand{name, value}.
  std::string name;
  std::optional<Value> value;
  const Constant* constant = nullptr;
};

// Holds all mutable state of one import_onnx call. The Constant pointers inside Operands point
// into `constants`; entries of a std::map keep their address when other entries are added.
struct Import {
  const ModelIndex& index;
  const ImportOptions& options;
  ImportedModel result{};
  std::map<std::string, Value, std::less<>> values{};
  // Decoded initializers, Constant nodes' values and reshaped constants, by value name.
  std::map<std::string, Constant, std::less<>> constants{};
  // Every value name of the model, and every name the graph's tensors have.
  std::set<std::string, std::less<>> reserved{};
  // unique_name and weight_of add names here, and import_node removes its output's name again when
  // the node makes no tensor of that name.
  std::set<std::string, std::less<>> taken{};
  // The weights made of constants, by constant name, shape in the model and dropped batch.
  std::map<std::tuple<std::string, Shape, bool>, Value> weights_made{};
  // The total number of elements created by broadcasting constants so far. weight_of only
  // increases it after checking the sum stays within MAX_MATERIALISED_VALUES.
  std::size_t broadcast_values = 0;
  // The values of every constant folded so far, together at most MAX_FOLDED_VALUES.
  std::size_t folded_values = 0;
  // The erf-form GELUs imported as the tanh form, as node texts.
  std::vector<std::string> erf_gelus{};
};

// The node a message is about, with how messages name it.
struct NodeContext {
  const onnx::NodeProto& node;
  std::size_t position;
  std::string text;
};

// Every message starts with the node's text, so the user can find the node in the model.
OnnxError refuse(const NodeContext& context, const std::string& what) {
  return unsupported(context.text + ": " + what);
}

// Shape [2,3] becomes "2x3". It is used to name broadcast weights such as "bias_4x8".
std::string dims_text(const Shape& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : "x") + std::to_string(shape[i]);
  return text.empty() ? "scalar" : text;
}

// `wanted`, or `wanted_2`, `wanted_3`, … when a tensor or a model value has that name.
std::string unique_name(Import& state, const std::string& wanted) {
  std::string name = wanted;
  for (std::size_t suffix = 2; state.taken.contains(name) || state.reserved.contains(name); ++suffix) {
    name = wanted + "_" + std::to_string(suffix);
  }
  state.taken.insert(name);
  return name;
}

// Callers treat an empty result as a shape whose element count overflows a machine word.
std::optional<std::size_t> element_count(std::span<const std::size_t> shape) {
  return velk_compiler::checked_elements(shape);
}

// The constant's values broadcast (numpy's rules, dimensions aligned at the end) to `target`,
// or nothing when it does not broadcast to exactly that shape.
std::optional<std::vector<float>> broadcast_to(const Constant& constant, const Shape& target, std::size_t count) {
  // A constant may have fewer axes than the target, but never more.
  if (constant.shape.size() > target.size()) return std::nullopt;
  const std::size_t offset = target.size() - constant.shape.size();
  for (std::size_t axis = 0; axis < constant.shape.size(); ++axis) {
    const std::size_t extent = constant.shape[axis];
    // Each constant extent must be 1, which stretches, or equal the target extent it lines up with
    // from the end.
    if (extent != 1 && extent != target[offset + axis]) return std::nullopt;
  }
  std::vector<float> values(count);
  // source is built as the constant's C-order index, with stride growing by the constant's own
  // extents. Example: constant [2,1] broadcast to [2,3] at flat 4 gives coordinates (1,1). Axis 1
  // has extent 1 and adds 0; axis 0 adds 1*1, so source is 1.
  for (std::size_t flat = 0; flat < count; ++flat) {
    // Walk the target's index from the last axis, mapping each coordinate onto the constant.
    std::size_t rest = flat;
    std::size_t source = 0;
    std::size_t stride = 1;
    for (std::size_t axis = target.size(); axis-- > 0;) {
      const std::size_t coordinate = rest % target[axis];
      rest /= target[axis];
      // Leading target axes that the constant lacks do not move through the constant, just like an
      // extent of 1.
      if (axis >= offset) {
        const std::size_t extent = constant.shape[axis - offset];
        source += (extent == 1 ? 0 : coordinate) * stride;
        stride *= extent;
      }
    }
    values[flat] = constant.floats[source];
  }
  return values;
}

// Turns the graph builder's refusal into this node's refusal. On success the model shape and
// dropped flag are kept next to the tensor id.
Result<Value> built(const NodeContext& context, velk_compiler::Result<TensorId> tensor, Shape shape, bool dropped) {
  if (!tensor) return std::unexpected(refuse(context, "the graph refuses it: " + tensor.error().message()));
  return Value{*tensor, std::move(shape), dropped};
}

// The constant as a weight of the given shape in the model, broadcast where it is smaller.
Result<Value> weight_of(Import& state, const NodeContext& context, const Operand& operand, const Shape& shape,
                        bool dropped) {
  // Callers pass only operands that hold a constant.
  const Constant& constant = *operand.constant;
  if (!constant.is_float) {
    return std::unexpected(
        refuse(context, "operand \"" + operand.name + "\" is an integer constant; only float32 values are computed"));
  }
  const auto key = std::tuple{operand.name, shape, dropped};
  // Reading the same constant again at the same shape and batch flag reuses the weight made the
  // first time, instead of storing a second copy.
  if (const auto made = state.weights_made.find(key); made != state.weights_made.end()) return made->second;
  const std::optional<std::size_t> count = element_count(shape);
  // A change of rank counts as a broadcast even when the element count stays the same, e.g. [3]
  // read as [1,3].
  const bool broadcast = constant.shape != shape;
  // The limit is written as a subtraction. Because broadcast_values never exceeds the limit, this
  // cannot underflow, while an addition could overflow.
  if (!count || (broadcast && *count > MAX_MATERIALISED_VALUES - state.broadcast_values)) {
    return std::unexpected(refuse(context, "broadcasting the constant \"" + operand.name + "\" to " +
                                               shape_text(shape) +
                                               " would make more values than the importer's limit of " +
                                               std::to_string(MAX_MATERIALISED_VALUES)));
  }
  std::optional<std::vector<float>> values = broadcast_to(constant, shape, *count);
  if (!values) {
    return std::unexpected(refuse(context, "the constant \"" + operand.name + "\" of shape " +
                                               shape_text(constant.shape) + " does not broadcast to " +
                                               shape_text(shape)));
  }
  if (broadcast) state.broadcast_values += *count;
  // A constant read at its own shape keeps its name, unless a tensor has it already.
  const bool own_name = !broadcast && !state.taken.contains(operand.name);
  const std::string name = own_name
                               ? *state.taken.insert(operand.name).first
                               : unique_name(state, broadcast ? operand.name + "_" + dims_text(shape) : operand.name);
  Value value{TensorId{}, shape, dropped};
  // The weight is declared with the graph's shape, which drops the batch dimension when `dropped`
  // is set; the values were laid out for the full model shape with a leading 1, which holds the
  // same elements.
  value.tensor = state.result.graph.weight(name, graph_shape(value));
  state.result.weights.emplace(name, std::move(*values));
  state.weights_made.emplace(key, value);
  return value;
}

// A constant read at its own shape (a matmul operand), or the value itself.
Result<Value> tensor_of(Import& state, const NodeContext& context, const Operand& operand) {
  if (operand.value) return *operand.value;
  return weight_of(state, context, operand, operand.constant->shape, false);
}

// Names are looked up in a fixed order: computed values, then constants already held, then
// initializers. An initializer is decoded only on its first read and then kept in `constants`, so
// later reads share it.
Result<Operand> operand(Import& state, const NodeContext& context, int position) {
  // A position past the inputs and an empty (left-out) name are refused in the same way.
  if (position >= context.node.input_size() || context.node.input(position).empty()) {
    return std::unexpected(refuse(context, "operand " + std::to_string(position) + " is missing"));
  }
  const std::string& name = context.node.input(position);
  if (const auto value = state.values.find(name); value != state.values.end()) return Operand{name, value->second};
  if (auto constant = state.constants.find(name); constant != state.constants.end()) {
    return Operand{name, std::nullopt, &constant->second};
  }
  if (const auto initializer = state.index.initializers.find(name); initializer != state.index.initializers.end()) {
    auto decoded = detail::decode_tensor(*initializer->second, "initializer \"" + name + "\"");
    if (!decoded) return std::unexpected(decoded.error());
    const auto stored = state.constants.emplace(name, std::move(*decoded)).first;
    return Operand{name, std::nullopt, &stored->second};
  }
  return std::unexpected(
      refuse(context, "it reads \"" + name + "\", which no input, initializer or earlier node gives"));
}

// Used by operators that only make sense on computed values; a constant operand here means the
// model was exported without folding.
Result<Value> computed_operand(Import& state, const NodeContext& context, int position) {
  auto read = operand(state, context, position);
  if (!read) return std::unexpected(read.error());
  if (!read->value) {
    return std::unexpected(refuse(context, "its operand \"" + read->name +
                                               "\" is a constant; export with constant folding so that no node "
                                               "computes on constants alone"));
  }
  return *read->value;
}

// The computed value broadcast to `shape` (its shape in the model): itself when it has that
// shape already, else the graph's expand.
Result<Value> expanded_to(Import& state, const NodeContext& context, const std::string& name, const Value& value,
                          const Shape& shape) {
  // A value that already has the target shape is returned unchanged, and no expand is added.
  if (value.shape == shape) return value;
  Value result{TensorId{}, shape, value.batch_dropped};
  return built(
      context,
      state.result.graph.append(unique_name(state, name), velk_compiler::Expand{graph_shape(result)}, {value.tensor}),
      shape, value.batch_dropped);
}

// Add, Sub, Mul or Div: operands broadcast by NumPy's rules, a computed one by the graph's
// expand, a constant one as a weight of the full shape.
Result<Value> elementwise(Import& state, const NodeContext& context, const velk_compiler::OpKind& kind,
                          const std::string& name, const Operand& left, const Operand& right) {
  // Arithmetic on two constants is never computed in the graph; fold_node handles those nodes
  // before they get here.
  if (!left.value && !right.value) {
    return std::unexpected(refuse(context, "both operands are constants; export with constant folding"));
  }
  const Shape& left_shape = left.value ? left.value->shape : left.constant->shape;
  const Shape& right_shape = right.value ? right.value->shape : right.constant->shape;
  // A constant that broadcasts to the computed operand takes its shape, whatever its rank.
  const Value& first = left.value ? *left.value : *right.value;
  // Start with the NumPy broadcast of both shapes; with a constant on one side, this may be
  // replaced by the computed operand's shape.
  std::optional<Shape> shape = detail::broadcast_shape(left_shape, right_shape);
  if (!left.value || !right.value) {
    const Shape& constant_shape = left.value ? right_shape : left_shape;
    // When broadcasts_to accepts the constant against the computed shape, the result keeps the
    // computed operand's shape rather than the NumPy broadcast.
    if (velk_compiler::broadcasts_to(constant_shape, first.shape)) shape = first.shape;
  }
  if (!shape && (!left.value || !right.value)) {
    const Operand& constant = left.value ? right : left;
    return std::unexpected(refuse(context, "the constant \"" + constant.name + "\" of shape " +
                                               shape_text(constant.constant->shape) + " does not broadcast to " +
                                               shape_text(first.shape)));
  }
  if (!shape) {
    return std::unexpected(refuse(context, "its operands of shapes " + shape_text(left_shape) + " and " +
                                               shape_text(right_shape) + " do not broadcast"));
  }
  // Two computed operands must agree on whether their batch was dropped, because their graph
  // tensors would otherwise differ in rank.
  if (left.value && right.value && left.value->batch_dropped != right.value->batch_dropped) {
    return std::unexpected(refuse(context, "only one of its operands lost its batch dimension to --drop-batch"));
  }
  // With a dropped batch, the result must keep the operand's rank and a leading 1 so that
  // graph_shape can strip it. Example: [1,4,8] with a constant [2,4,8] broadcasts to [2,4,8] and
  // is refused.
  if (first.batch_dropped && (shape->size() != first.shape.size() || (*shape)[0] != 1)) {
    return std::unexpected(refuse(
        context, "its result " + shape_text(*shape) + " has no leading dimension of 1 where --drop-batch dropped one"));
  }
  std::array<Value, 2> operands;
  // Both sides are brought to the full result shape: a computed side through an expand, a constant
  // side as a weight with the computed side's batch flag. The graph's op then sees equal shapes.
  for (const std::size_t side : {0U, 1U}) {
    const Operand& operand = side == 0 ? left : right;
    auto made = operand.value ? expanded_to(state, context, name + (side == 0 ? "_left" : "_right") + "_expanded",
                                            *operand.value, *shape)
                              : weight_of(state, context, operand, *shape, first.batch_dropped);
    if (!made) return std::unexpected(made.error());
    operands[side] = *made;
  }
  return built(context, state.result.graph.append(name, kind, {operands[0].tensor, operands[1].tensor}), *shape,
               first.batch_dropped);
}

// Expand of a computed value to a constant shape, both broadcast by NumPy's rules.
Result<Value> import_expand(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  auto target = operand(state, context, 1);
  if (!target) return std::unexpected(target.error());
  // Expand needs a constant integer shape, because the importer has no way to read a shape the
  // graph computes.
  if (!target->constant || target->constant->is_float) {
    return std::unexpected(refuse(context, "its shape is not a constant integer tensor"));
  }
  Shape wanted;
  for (const std::int64_t extent : target->constant->integers) {
    // Extents of 0 or less are refused, because the graph holds no empty tensors.
    if (extent <= 0) {
      return std::unexpected(refuse(
          context, "its shape holds the extent " + std::to_string(extent) + "; the graph holds no empty tensor"));
    }
    wanted.push_back(static_cast<std::size_t>(extent));
  }
  // The broadcast goes both ways, as in ONNX: value [4,1] expanded to [3] gives [4,3], not [3].
  const std::optional<Shape> shape = detail::broadcast_shape(value->shape, wanted);
  if (!shape) {
    return std::unexpected(
        refuse(context, "its operand " + shape_text(value->shape) + " does not broadcast to " + shape_text(wanted)));
  }
  if (value->batch_dropped && (shape->size() != value->shape.size() || (*shape)[0] != 1)) {
    return std::unexpected(refuse(context, "it expands the batch dimension that --drop-batch dropped"));
  }
  // An expand that leaves the shape unchanged adds nothing to the graph; import_node then removes
  // the output name from taken.
  if (*shape == value->shape) return *value;
  Value result{TensorId{}, *shape, value->batch_dropped};
  return built(
      context,
      state.result.graph.append(context.node.output(0), velk_compiler::Expand{graph_shape(result)}, {value->tensor}),
      *shape, value->batch_dropped);
}

// Returns the attribute's int field whenever an attribute with that name exists; the attribute's
// declared type is not checked.
std::optional<std::int64_t> integer_attribute(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* attribute = detail::find_attribute(node, name);
  if (attribute == nullptr) return std::nullopt;
  return attribute->i();
}

std::optional<float> float_attribute(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* attribute = detail::find_attribute(node, name);
  if (attribute == nullptr) return std::nullopt;
  return attribute->f();
}

// An axis of a value of `rank` axes, negative ones counted from the end.
Result<std::size_t> axis_of(const NodeContext& context, std::int64_t axis, std::size_t rank) {
  const auto signed_rank = static_cast<std::int64_t>(rank);
  if (axis < -signed_rank || axis >= signed_rank) {
    return std::unexpected(refuse(
        context, "axis " + std::to_string(axis) + " is outside the " + std::to_string(rank) + " axes of its operand"));
  }
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

// Gemm's operands, and MatMul's under --drop-batch, are two-dimensional in the graph.
std::optional<OnnxError> two_dimensional_only(const Import& state, const NodeContext& context, const Value& a,
                                              const Value& b) {
  // Passes only when both graph tensors are two-dimensional and b kept its batch; the graph's
  // matmul under a dropped batch works only on a matrix times a matrix.
  if (graph_shape(a).size() == 2 && graph_shape(b).size() == 2 && !b.batch_dropped) return std::nullopt;
  std::string what = "a MatMul of " + shape_text(a.shape) + " by " + shape_text(b.shape) +
                     ": only two-dimensional operands are imported";
  // The hint about --drop-batch is added only when the option is off and the left operand is
  // [1,m,k] with a two-dimensional right operand.
  if (!state.options.drop_batch && a.shape.size() == 3 && a.shape[0] == 1 && b.shape.size() == 2) {
    what += "; --drop-batch drops the leading dimension of 1";
  }
  return refuse(context, what);
}

// NumPy's matmul, as the graph's: batch dimensions broadcast. Under --drop-batch the dropped
// dimension stays in front of a two-dimensional product.
Result<Value> matmul_of(Import& state, const NodeContext& context, const std::string& name, const Value& a,
                        const Value& b) {
  if (!a.batch_dropped && !b.batch_dropped) {
    if (a.shape.size() < 2 || b.shape.size() < 2) {
      return std::unexpected(refuse(context, "a MatMul of " + shape_text(a.shape) + " by " + shape_text(b.shape) +
                                                 ": only operands of two or more dimensions are imported"));
    }
    // If matmul_shape finds no result shape, a.shape is only a placeholder: the graph's matmul
    // refuses the operands, and built turns that into an error.
    Shape shape = velk_compiler::matmul_shape(a.shape, b.shape).value_or(a.shape);  // else the graph refuses it
    return built(context, state.result.graph.matmul(name, a.tensor, b.tensor), std::move(shape), false);
  }
  if (auto refused = two_dimensional_only(state, context, a, b)) return std::unexpected(*refused);
  const Shape left = graph_shape(a);
  const Shape right = graph_shape(b);
  // Only a can be dropped here, because two_dimensional_only refuses a dropped b. Model [1,4,8]
  // (graph [4,8]) times [8,16] gives model shape [1,4,16] with the batch still dropped.
  return built(context, state.result.graph.matmul(name, a.tensor, b.tensor), Shape{1, left[0], right[1]}, true);
}

Result<Value> transpose_of(Import& state, const NodeContext& context, const std::string& name, const Value& value,
                           const std::vector<std::size_t>& permutation) {
  // Sorting tests that perm is exactly 0..rank-1: [2,0,1] sorts to [0,1,2] and passes; [0,0,1]
  // fails.
  std::vector<std::size_t> sorted = permutation;
  std::ranges::sort(sorted);
  bool every_axis_once = sorted.size() == value.shape.size();
  for (std::size_t axis = 0; axis < sorted.size(); ++axis) every_axis_once = every_axis_once && sorted[axis] == axis;
  if (!every_axis_once) {
    return std::unexpected(refuse(
        context, "its perm is no permutation of the " + std::to_string(value.shape.size()) + " axes of its operand"));
  }
  Shape shape;
  for (const std::size_t axis : permutation) shape.push_back(value.shape[axis]);
  std::vector<std::size_t> graph_permutation = permutation;
  // The batch axis must stay first. The remaining entries shift down by one for the graph, so
  // model perm [0,2,1] becomes graph perm [1,0].
  if (value.batch_dropped) {
    if (permutation.empty() || permutation[0] != 0) {
      return std::unexpected(refuse(context, "it moves the batch dimension that --drop-batch dropped"));
    }
    graph_permutation.clear();
    for (std::size_t i = 1; i < permutation.size(); ++i) graph_permutation.push_back(permutation[i] - 1);
  }
  return built(context, state.result.graph.transpose(name, value.tensor, graph_permutation), std::move(shape),
               value.batch_dropped);
}

// Gemm: alpha * A' * B' + beta * C with A' and B' transposed on request; alpha and beta 1.
Result<Value> import_gemm(Import& state, const NodeContext& context) {
  // Any alpha or beta other than 1 is refused, so A*B+C needs no scaling ops.
  for (const char* factor : {"alpha", "beta"}) {
    if (const std::optional<float> value = float_attribute(context.node, factor); value && *value != 1.0F) {
      return std::unexpected(refuse(context, std::string(factor) + " is " + std::to_string(*value) +
                                                 "; only 1 is imported (fold the factor into a weight)"));
    }
  }
  const std::string& out = context.node.output(0);
  std::array<Value, 2> factors;
  for (const int side : {0, 1}) {
    auto read = operand(state, context, side);
    if (!read) return std::unexpected(read.error());
    const bool transposed = integer_attribute(context.node, side == 0 ? "transA" : "transB").value_or(0) != 0;
    // A two-dimensional float constant that is to be transposed is transposed now into a new
    // constant. Source [2,3] at row 0, column 2 (index 2) lands at folded index 2*2+0 = 4, which
    // is row 2, column 0 of [3,2].
    if (read->constant && read->constant->is_float && transposed && read->constant->shape.size() == 2) {
      // A transposed constant is folded: the weight holds it transposed.
      const Constant& source = *read->constant;
      Constant folded{{source.shape[1], source.shape[0]}, true, std::vector<float>(source.floats.size()), {}};
      for (std::size_t row = 0; row < source.shape[0]; ++row) {
        for (std::size_t column = 0; column < source.shape[1]; ++column) {
          folded.floats[column * source.shape[0] + row] = source.floats[row * source.shape[1] + column];
        }
      }
      // Under a name no model value has, so that it never stands in for one.
      std::string name = read->name + "_transposed";
      // The new name avoids model names and existing constants, so it cannot overwrite or be
      // mistaken for a value the model names.
      for (std::size_t suffix = 2; state.reserved.contains(name) || state.constants.contains(name); ++suffix) {
        name = read->name + "_transposed_" + std::to_string(suffix);
      }
      const auto stored = state.constants.emplace(name, std::move(folded)).first;
      read = Operand{name, std::nullopt, &stored->second};
    }
    auto tensor = tensor_of(state, context, *read);
    if (!tensor) return std::unexpected(tensor.error());
    // A computed factor with transA or transB gets a graph transpose with perm {1,0}.
    if (read->value && transposed) {
      tensor = transpose_of(state, context, unique_name(state, out + (side == 0 ? "_a" : "_b") + "_transposed"),
                            *tensor, {1, 0});
      if (!tensor) return std::unexpected(tensor.error());
    }
    factors[static_cast<std::size_t>(side)] = *tensor;
  }
  if (auto refused = two_dimensional_only(state, context, factors[0], factors[1])) return std::unexpected(*refused);
  const bool with_bias = context.node.input_size() > 2 && !context.node.input(2).empty();
  // The product takes the node's output name only when no bias follows. Otherwise it gets a unique
  // intermediate name, and the Add takes the output name.
  auto product =
      matmul_of(state, context, with_bias ? unique_name(state, out + "_product") : out, factors[0], factors[1]);
  if (!product || !with_bias) return product;
  auto bias = operand(state, context, 2);
  if (!bias) return std::unexpected(bias.error());
  // The bias goes through elementwise, so a constant bias [n] on an [m,n] product becomes a weight
  // broadcast to [m,n].
  return elementwise(state, context, velk_compiler::Add{}, out, Operand{out + "_product", *product}, *bias);
}

// The target shape of a Reshape, with ONNX's rules: 0 copies the operand's dimension (unless
// allowzero), -1 takes what is left.
Result<Shape> reshape_target(const NodeContext& context, const Shape& from, const Constant& target, bool allow_zero) {
  // Example: from [2,3,4] with target [0,-1]: the 0 copies 2, known is 2, the total is 24, and the
  // -1 becomes 24/2 = 12, giving [2,12].
  if (target.is_float) return std::unexpected(refuse(context, "its shape operand is not an integer tensor"));
  const std::optional<std::size_t> total = element_count(from);
  Shape shape;
  std::optional<std::size_t> inferred;
  std::size_t known = 1;
  for (std::size_t i = 0; i < target.integers.size(); ++i) {
    const std::int64_t entry = target.integers[i];
    std::size_t extent = 0;
    if (entry == -1) {
      if (inferred) return std::unexpected(refuse(context, "its shape has more than one -1"));
      inferred = i;
      // The -1 counts as 1 in known while its real extent waits until the total is known.
      extent = 1;
    } else if (entry == 0 && !allow_zero) {
      if (i >= from.size()) {
        return std::unexpected(refuse(context, "its shape's 0 at position " + std::to_string(i) +
                                                   " copies a dimension that the operand " + shape_text(from) +
                                                   " does not have"));
      }
      extent = from[i];
    } else if (entry <= 0) {
      return std::unexpected(refuse(context, "its shape entry " + std::to_string(entry) + " at position " +
                                                 std::to_string(i) + " makes no dimension the graph can hold"));
    } else {
      extent = static_cast<std::size_t>(entry);
    }
    if (extent != 0 && known > std::numeric_limits<std::size_t>::max() / extent) {
      return std::unexpected(refuse(context, "its shape has more elements than a machine word counts"));
    }
    known *= extent;
    shape.push_back(extent);
  }
  if (inferred) {
    // The known == 0 test guards the division, because a 0 copied from the operand's shape can
    // make known 0.
    if (!total || known == 0 || *total % known != 0) {
      return std::unexpected(
          refuse(context, "its shape's -1 cannot be inferred: " + shape_text(from) + " does not divide into it"));
    }
    shape[*inferred] = *total / known;
  } else if (total != known) {
    return std::unexpected(
        refuse(context, "it reshapes " + shape_text(from) + " into a shape of " + std::to_string(known) + " elements"));
  }
  return shape;
}

Result<void> import_reshape(Import& state, const NodeContext& context) {
  auto data = operand(state, context, 0);
  if (!data) return std::unexpected(data.error());
  auto target = operand(state, context, 1);
  if (!target) return std::unexpected(target.error());
  // Only a constant target shape can be read, because the import needs the result shape now.
  if (!target->constant) {
    return std::unexpected(
        refuse(context, "its target shape is computed by the model; only a constant shape is imported"));
  }
  const bool allow_zero = integer_attribute(context.node, "allowzero").value_or(0) != 0;
  const Shape& from = data->value ? data->value->shape : data->constant->shape;
  auto shape = reshape_target(context, from, *target->constant, allow_zero);
  if (!shape) return std::unexpected(shape.error());
  const std::string& out = context.node.output(0);
  state.taken.insert(out);
  // Reshaping a constant folds into a new constant with the same values and the new shape; no
  // graph tensor is made.
  if (data->constant) {
    Constant reshaped = *data->constant;
    reshaped.shape = *shape;
    state.constants.insert_or_assign(out, std::move(reshaped));
    return {};
  }
  const Value& value = *data->value;
  // The batch stays dropped only while the new shape still leads with 1. Dropped [1,4,8] to [1,32]
  // gives graph [32]; to [4,8] the batch is no longer dropped and the graph tensor is [4,8].
  const bool dropped = value.batch_dropped && !shape->empty() && (*shape)[0] == 1;
  Value result{TensorId{}, *shape, dropped};
  auto made = built(context, state.result.graph.reshape(out, value.tensor, graph_shape(result)), *shape, dropped);
  if (!made) return std::unexpected(made.error());
  state.values.insert_or_assign(out, *made);
  return {};
}

Result<Value> import_transpose(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  std::vector<std::size_t> permutation;
  if (const onnx::AttributeProto* perm = detail::find_attribute(context.node, "perm")) {
    for (const std::int64_t axis : perm->ints()) {
      if (axis < 0) return std::unexpected(refuse(context, "its perm holds the negative axis " + std::to_string(axis)));
      permutation.push_back(static_cast<std::size_t>(axis));
    }
  } else {
    // With no perm attribute the axes are reversed; rank 3 gives [2,1,0].
    for (std::size_t axis = value->shape.size(); axis-- > 0;) permutation.push_back(axis);
  }
  return transpose_of(state, context, context.node.output(0), *value, permutation);
}

Result<Value> softmax_of(Import& state, const NodeContext& context, const std::string& name, const Value& value,
                         std::int64_t raw_axis) {
  auto axis = axis_of(context, raw_axis, value.shape.size());
  if (!axis) return std::unexpected(axis.error());
  if (value.batch_dropped && *axis == 0) {
    return std::unexpected(refuse(context, "it normalises over the batch dimension that --drop-batch dropped"));
  }
  // The graph numbers axes without the dropped batch, so model axis 2 becomes graph axis 1.
  const std::size_t graph_axis = *axis - (value.batch_dropped ? 1 : 0);
  return built(context, state.result.graph.softmax(name, value.tensor, graph_axis), value.shape, value.batch_dropped);
}

Result<Value> import_softmax(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  // Before opset 13, Softmax normalises every axis from `axis` on as one block, with a default
  // axis of 1. That matches the graph's softmax only when it is the last axis: [2,5] passes, while
  // [2,3,5] with the default axis is refused.
  const bool flattening = state.index.opset < 13;
  const std::int64_t raw_axis = integer_attribute(context.node, "axis").value_or(flattening ? 1 : -1);
  if (flattening) {
    auto axis = axis_of(context, raw_axis, value->shape.size());
    if (!axis) return std::unexpected(axis.error());
    if (*axis + 1 != value->shape.size()) {
      return std::unexpected(refuse(context, "a Softmax of opset " + std::to_string(state.index.opset) +
                                                 " normalises all axes from " + std::to_string(*axis) +
                                                 " on as one, which only the last axis matches; export with opset 13 "
                                                 "or later"));
    }
  }
  const std::string& out = context.node.output(0);
  // LogSoftmax is a softmax under a unique intermediate name, followed by Log under the output's
  // name.
  if (context.node.op_type() != "LogSoftmax") return softmax_of(state, context, out, *value, raw_axis);
  // LogSoftmax: the logarithm of the softmax.
  auto softmax = softmax_of(state, context, unique_name(state, out + "_softmax"), *value, raw_axis);
  if (!softmax) return softmax;
  return built(context, state.result.graph.append(out, velk_compiler::Log{}, {softmax->tensor}), softmax->shape,
               softmax->batch_dropped);
}

// An empty float constant also passes, because all_of on an empty range is true.
bool all_equal(const Operand& operand, float expected) {
  return operand.constant != nullptr && operand.constant->is_float &&
         std::ranges::all_of(operand.constant->floats, [&](float v) { return v == expected; });
}

// LayerNormalization over the axes from `axis` on: the graph's layer norm over the last axis,
// through reshapes to rows where the axes are several, then the scale and bias as Mul and Add
// where they are not ones and zeros.
Result<Value> import_layer_norm(Import& state, const NodeContext& context) {
  // Only output Y is built; a Mean or InvStdDev output that some node or graph output reads is
  // refused, while unused ones are ignored.
  for (int extra = 1; extra < context.node.output_size(); ++extra) {
    const std::string& output = context.node.output(extra);
    if (!output.empty() && state.index.read_count(output) > 0) {
      return std::unexpected(
          refuse(context, "its output \"" + output + "\" (Mean or InvStdDev) is read; only Y is imported"));
    }
  }
  if (const std::optional<std::int64_t> stash = integer_attribute(context.node, "stash_type"); stash && *stash != 1) {
    return std::unexpected(
        refuse(context, "stash_type " + std::to_string(*stash) + " is not imported; only 1 (float32)"));
  }
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  auto scale = operand(state, context, 1);
  if (!scale) return std::unexpected(scale.error());
  std::optional<Operand> bias;
  if (context.node.input_size() > 2 && !context.node.input(2).empty()) {
    auto read = operand(state, context, 2);
    if (!read) return std::unexpected(read.error());
    bias = std::move(*read);
  }
  auto axis = axis_of(context, integer_attribute(context.node, "axis").value_or(-1), value->shape.size());
  if (!axis) return std::unexpected(axis.error());
  const float epsilon = float_attribute(context.node, "epsilon").value_or(1e-5F);
  // The epsilon check also rejects NaN, because isfinite is false for it.
  if (!std::isfinite(epsilon) || epsilon < 0.0F) {
    return std::unexpected(
        refuse(context, "its epsilon " + std::to_string(epsilon) + " is no finite number of at least 0"));
  }

  const Shape shape = graph_shape(*value);
  // With the batch dropped, axis 0 still means every axis: the dropped one holds one element.
  const std::size_t first = value->batch_dropped ? std::max<std::size_t>(*axis, 1) - 1 : *axis;
  // Normalising several axes needs the graph tensor reshaped to [outer, inner] rows first: graph
  // [4,8,16] with first 1 becomes [4,128].
  const bool rows = first + 1 != shape.size();
  const bool scaled = !all_equal(*scale, 1.0F);
  const bool biased = bias && !all_equal(*bias, 0.0F);
  const std::string& out = context.node.output(0);
  // Only the last step of the chain takes the output's name; earlier steps get unique names with
  // the given suffix.
  const auto step_name = [&](bool last, const char* suffix) { return last ? out : unique_name(state, out + suffix); };
  Graph& graph = state.result.graph;

  Value current = *value;
  if (rows) {
    const std::optional<std::size_t> outer = element_count(std::span(shape).first(first));
    const std::optional<std::size_t> inner = element_count(std::span(shape).subspan(first));
    if (!outer || !inner) {
      return std::unexpected(
          refuse(context, "its operand " + shape_text(value->shape) + " has more elements than a machine word counts"));
    }
    // The Value keeps the operand's model shape across the row steps; only the graph tensor is
    // two-dimensional until it is reshaped back.
    auto reshaped = built(context, graph.reshape(step_name(false, "_rows"), current.tensor, {*outer, *inner}),
                          current.shape, current.batch_dropped);
    if (!reshaped) return reshaped;
    current = *reshaped;
  }
  auto normalised =
      built(context, graph.layer_norm(step_name(!rows && !scaled && !biased, "_normalised"), current.tensor, epsilon),
            current.shape, current.batch_dropped);
  if (!normalised) return normalised;
  current = *normalised;
  if (rows) {
    auto restored =
        built(context, graph.reshape(step_name(!scaled && !biased, "_normalised_rows"), current.tensor, shape),
              current.shape, current.batch_dropped);
    if (!restored) return restored;
    current = *restored;
  }
  if (scaled) {
    // The scale goes through elementwise, so a constant scale [8] becomes a weight broadcast to
    // the full shape. A scale of all ones is skipped.
    auto product =
        elementwise(state, context, velk_compiler::Mul{}, step_name(!biased, "_scaled"), Operand{out, current}, *scale);
    if (!product) return product;
    current = *product;
  }
  if (biased) return elementwise(state, context, velk_compiler::Add{}, out, Operand{out, current}, *bias);
  return current;
}

Result<Value> import_pattern(Import& state, const NodeContext& context, const PatternMatch& match) {
  // A pattern's operand must be computed; a match on constants is refused.
  const auto found = state.values.find(match.operand);
  if (found == state.values.end()) {
    return std::unexpected(refuse(context, "it computes on \"" + match.operand + "\", which is no computed value"));
  }
  const Value& value = found->second;
  const std::string& out = context.node.output(0);
  if (match.kind == PatternMatch::Kind::Softmax) return softmax_of(state, context, out, value, match.axis);
  // An erf GELU keeps its own op unless gelu_erf_as_tanh is set. In that case the node is listed
  // for the note and falls through to the tanh GELU.
  if (match.kind == PatternMatch::Kind::GeluErf) {
    if (!state.options.gelu_erf_as_tanh) {
      return built(context, state.result.graph.gelu_erf(out, value.tensor), value.shape, value.batch_dropped);
    }
    state.erf_gelus.push_back(context.text);
  }
  return built(context, state.result.graph.gelu(out, value.tensor), value.shape, value.batch_dropped);
}

// A node whose operands are all constants folds into a constant of its output's name (true); a
// node with a computed operand is left to the import (false).
Result<bool> fold_node(Import& state, const NodeContext& context) {
  const onnx::NodeProto& node = context.node;
  std::vector<const Constant*> constants;
  for (int position = 0; position < node.input_size(); ++position) {
    // A left-out optional operand stays in its position as nullptr, so fold_constants sees every
    // operand at its ONNX index.
    if (node.input(position).empty()) {
      constants.push_back(nullptr);
      continue;
    }
    auto read = operand(state, context, position);
    if (!read) return std::unexpected(read.error());
    // A single computed operand is enough to hand the node back to the import, and nothing is
    // folded.
    if (read->value) return false;
    constants.push_back(read->constant);
  }
  auto folded = detail::fold_constants(node, constants, state.index.opset);
  if (!folded) return std::unexpected(refuse(context, folded.error()));
  const std::size_t count = folded->is_float ? folded->floats.size() : folded->integers.size();
  // Same check as for broadcasts: folded_values never exceeds the limit, so the subtraction cannot
  // underflow.
  if (count > MAX_FOLDED_VALUES - state.folded_values) {
    return std::unexpected(refuse(context, "the constants folded so far would hold more than the importer's limit of " +
                                               std::to_string(MAX_FOLDED_VALUES) + " folded values"));
  }
  state.folded_values += count;
  // Only the first output receives the folded result.
  state.constants.insert_or_assign(node.output(0), std::move(*folded));
  return true;
}

// The constant operand at `position`, nullptr when it is left out, refused when it is computed.
Result<const Constant*> constant_operand(Import& state, const NodeContext& context, int position,
                                         std::string_view what) {
  // Unlike operand(), a missing operand here is not an error; the caller decides whether it is
  // optional.
  if (position >= context.node.input_size() || context.node.input(position).empty()) return nullptr;
  auto read = operand(state, context, position);
  if (!read) return std::unexpected(read.error());
  if (read->value) {
    return std::unexpected(
        refuse(context, "its " + std::string(what) + " are computed by the model; only constant ones are imported"));
  }
  return read->constant;
}

// A computed value under a new shape of the same elements: the graph's reshape.
Result<Value> reshaped(Import& state, const NodeContext& context, const std::string& name, const Value& value,
                       const Shape& shape) {
  // Same batch rule as import_reshape: the batch stays dropped only while the result still leads
  // with 1.
  const bool dropped = value.batch_dropped && !shape.empty() && shape[0] == 1;
  Value result{TensorId{}, shape, dropped};
  return built(context, state.result.graph.reshape(name, value.tensor, graph_shape(result)), shape, dropped);
}

// Unsqueeze and Squeeze of a computed value: reshapes.
Result<Value> import_unsqueeze(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  auto axes_operand = constant_operand(state, context, 1, "axes");
  if (!axes_operand) return std::unexpected(axes_operand.error());
  auto axes = detail::node_axes(context.node, *axes_operand, state.index.opset);
  if (!axes) return std::unexpected(refuse(context, axes.error()));
  // Squeeze without axes removes every dimension of 1, while Unsqueeze without axes is refused.
  detail::Folded<Shape> shape = context.node.op_type() == "Squeeze" ? detail::squeezed_shape(value->shape, *axes)
                                : *axes                             ? detail::unsqueezed_shape(value->shape, **axes)
                                        : detail::Folded<Shape>(std::unexpected(std::string("it gives no axes")));
  if (!shape) return std::unexpected(refuse(context, shape.error()));
  // Squeezing [1] or [1,1] gives a scalar, which the graph cannot hold.
  if (shape->empty())
    return std::unexpected(refuse(context, "its result is a scalar; the graph's tensors have a dimension"));
  return reshaped(state, context, context.node.output(0), *value, *shape);
}

// A name for step `step` of a node that takes `steps`: the node's output for the last one.
std::string step_name(Import& state, const std::string& out, std::size_t step, std::size_t steps) {
  // With 3 steps, steps 0 and 1 are named out_1 and out_2, and step 2 takes out itself.
  return step + 1 == steps ? out : unique_name(state, out + "_" + std::to_string(step + 1));
}

// Slice of a computed value: one graph slice per axis it narrows, each with a step of at least 1.
Result<Value> import_slice(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  std::array<const Constant*, 4> bounds{};
  static constexpr std::array<std::string_view, 4> WHAT{"starts", "ends", "axes", "steps"};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    auto read = constant_operand(state, context, static_cast<int>(i) + 1, WHAT[i]);
    if (!read) return std::unexpected(read.error());
    bounds[i] = *read;
  }
  if (bounds[0] == nullptr || bounds[1] == nullptr)
    return std::unexpected(refuse(context, "its starts or ends are missing"));
  auto axes = detail::slice_axes(value->shape, *bounds[0], *bounds[1], bounds[2], bounds[3]);
  if (!axes) return std::unexpected(refuse(context, axes.error()));
  std::vector<velk_compiler::Slice> slices;
  for (const detail::AxisSlice& axis : *axes) {
    if (axis.count == 0)
      return std::unexpected(refuse(context, "its result is empty; the graph holds no empty tensor"));
    // Axes taken whole with step 1 need no graph op; if every axis is whole, the result is the
    // operand itself.
    if (axis.count == value->shape[axis.axis] && axis.step == 1) continue;  // the whole axis
    // A backward step is refused only after the whole-axis test, so a negative step over a single
    // element is still allowed to pass through the next checks.
    if (axis.step < 0) {
      return std::unexpected(refuse(context, "it steps backwards along axis " + std::to_string(axis.axis) +
                                                 " of a computed value; only forward steps are imported"));
    }
    // The dropped axis has extent 1; any count other than 0 takes that single element, so nothing
    // is sliced.
    if (value->batch_dropped && axis.axis == 0) continue;  // the dropped dimension of 1, taken whole
    const auto start = static_cast<std::size_t>(axis.start);
    const auto step = static_cast<std::size_t>(axis.step);
    // The end is exclusive and placed just after the last element: start 1, step 2, count 3 gives
    // end 6 and the elements 1, 3 and 5.
    slices.push_back(velk_compiler::Slice{axis.axis - (value->batch_dropped ? 1 : 0), start,
                                          start + (axis.count - 1) * step + 1, step});
  }
  const std::string& out = context.node.output(0);
  Value current = *value;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    Shape shape = current.shape;
    const std::size_t model_axis = slices[i].axis + (current.batch_dropped ? 1 : 0);
    // The extent is counted back from start, end and step: (6-1-1)/2+1 = 3.
    shape[model_axis] = (slices[i].end - slices[i].start - 1) / slices[i].step + 1;
    auto sliced =
        built(context, state.result.graph.append(step_name(state, out, i, slices.size()), slices[i], {current.tensor}),
              std::move(shape), current.batch_dropped);
    if (!sliced) return sliced;
    current = *sliced;
  }
  return current;
}

// Concat with a computed operand: the graph's concatenations of two, left to right; constant
// operands become weights.
Result<Value> import_concat(Import& state, const NodeContext& context) {
  // Every operand becomes a tensor, and constants become weights at their own shape; a Concat of
  // only constants that reaches here is built in the graph as well.
  std::vector<Value> parts;
  for (int position = 0; position < context.node.input_size(); ++position) {
    auto read = operand(state, context, position);
    if (!read) return std::unexpected(read.error());
    auto tensor = tensor_of(state, context, *read);
    if (!tensor) return std::unexpected(tensor.error());
    parts.push_back(*tensor);
  }
  if (parts.empty()) return std::unexpected(refuse(context, "it joins nothing"));
  // The axis is resolved against the first operand's rank, with a default of 0.
  auto axis = axis_of(context, integer_attribute(context.node, "axis").value_or(0), parts[0].shape.size());
  if (!axis) return std::unexpected(axis.error());
  const std::string& out = context.node.output(0);
  Value current = parts[0];
  // N operands give N-1 concatenations of two, left to right. Three operands make out_1 and then
  // out; a single operand is returned as it is.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Value& next = parts[i];
    if (next.batch_dropped != current.batch_dropped || (current.batch_dropped && *axis == 0)) {
      return std::unexpected(refuse(context, "it joins along or across the batch dimension that --drop-batch dropped"));
    }
    Shape shape = current.shape;
    // When the ranks differ, the shape is left alone, and the graph's concat refuses the operands.
    if (next.shape.size() == shape.size()) shape[*axis] += next.shape[*axis];  // else the graph refuses it
    const velk_compiler::Concat kind{*axis - (current.batch_dropped ? 1 : 0)};
    auto joined = built(
        context,
        state.result.graph.append(step_name(state, out, i - 1, parts.size() - 1), kind, {current.tensor, next.tensor}),
        std::move(shape), current.batch_dropped);
    if (!joined) return joined;
    current = *joined;
  }
  return current;
}

// Cast of a computed value: to FLOAT it is the value itself.
Result<Value> import_cast(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  // A missing `to` reads as 0, which is not FLOAT, so it is refused as well.
  const std::int64_t to = integer_attribute(context.node, "to").value_or(0);
  if (to != onnx::TensorProto_DataType_FLOAT) {
    return std::unexpected(refuse(context, "it casts a computed value to " +
                                               detail::data_type_name(static_cast<std::int32_t>(to)) +
                                               "; only FLOAT values are computed"));
  }
  return *value;
}

// An ONNX reduction as the graph computes it: a function of each element first (or none), the
// graph's reduction, then a function of the result (or none).
struct ReductionForm {
  // Before is applied to each element ahead of the reduction, and After to the reduced result.
  enum class Before : std::uint8_t { None, Abs, Square, Exp };
  enum class After : std::uint8_t { None, Sqrt, Log };
  std::string_view onnx;
  velk_compiler::OpKind kind;
  Before before = Before::None;
  After after = After::None;
};

// The ONNX reductions the import maps, each in its form.
std::vector<ReductionForm> reduction_forms() {
  using Before = ReductionForm::Before;
  using After = ReductionForm::After;
  // Examples: ReduceL2 is sqrt(sum(x*x)), ReduceLogSumExp is log(sum(exp x)), and ReduceL1 is
  // sum(|x|).
  return {
      {"ReduceSum", velk_compiler::ReduceSum{}},
      {"ReduceMean", velk_compiler::ReduceMean{}},
      {"ReduceMax", velk_compiler::ReduceMax{}},
      {"ReduceMin", velk_compiler::ReduceMin{}},
      {"ReduceL1", velk_compiler::ReduceSum{}, Before::Abs},
      {"ReduceL2", velk_compiler::ReduceSum{}, Before::Square, After::Sqrt},
      {"ReduceSumSquare", velk_compiler::ReduceSum{}, Before::Square},
      {"ReduceLogSum", velk_compiler::ReduceSum{}, Before::None, After::Log},
      {"ReduceLogSumExp", velk_compiler::ReduceSum{}, Before::Exp, After::Log},
  };
}

// The form an ONNX Reduce operator is imported in, or nothing.
std::optional<ReductionForm> reduction_form(std::string_view type) {
  for (const ReductionForm& form : reduction_forms()) {
    if (form.onnx == type) return form;
  }
  return std::nullopt;
}

// The reduction's axes, each in the graph's numbering: from the axes operand (ReduceSum from
// opset 13, the others from opset 18) or attribute, every axis when none are given; nothing
// when none are given and noop_with_empty_axes asks for the operand itself.
Result<std::optional<std::vector<std::size_t>>> reduction_axes(Import& state, const NodeContext& context,
                                                               const Value& value) {
  const std::string& type = context.node.op_type();
  // ReduceSum reads axes from its operand from opset 13 on, the other reductions from opset 18 on;
  // older opsets use the attribute.
  const bool axes_operand = state.index.opset >= (type == "ReduceSum" ? 13 : 18);
  std::vector<std::int64_t> raw_axes;
  if (axes_operand) {
    auto axes = constant_operand(state, context, 1, "axes");
    if (!axes) return std::unexpected(axes.error());
    if (*axes != nullptr) {
      if ((*axes)->is_float) return std::unexpected(refuse(context, "its axes are not integers"));
      raw_axes = (*axes)->integers;
    }
  } else if (const onnx::AttributeProto* attribute = detail::find_attribute(context.node, "axes")) {
    raw_axes.assign(attribute->ints().begin(), attribute->ints().end());
  }
  // Empty axes mean every axis unless noop_with_empty_axes is set. With a dropped batch, every
  // axis includes axis 0, so that case is refused below.
  if (raw_axes.empty()) {
    if (integer_attribute(context.node, "noop_with_empty_axes").value_or(0) != 0) return std::nullopt;
    for (std::size_t axis = 0; axis < value.shape.size(); ++axis) raw_axes.push_back(static_cast<std::int64_t>(axis));
  }
  std::vector<std::size_t> axes;
  for (const std::int64_t raw : raw_axes) {
    auto axis = axis_of(context, raw, value.shape.size());
    if (!axis) return std::unexpected(axis.error());
    if (value.batch_dropped && *axis == 0) {
      return std::unexpected(refuse(context, "it reduces the batch dimension that --drop-batch dropped"));
    }
    // Axes are returned in graph numbering, one less than the model's under a dropped batch.
    axes.push_back(*axis - (value.batch_dropped ? 1 : 0));
  }
  return axes;
}

// The reductions of a computed value along axes, their reduced axes kept as dimensions of 1 or,
// with keepdims 0, removed by a reshape.
Result<Value> import_reduce(Import& state, const NodeContext& context, const ReductionForm& form) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  auto axes = reduction_axes(state, context, *value);
  if (!axes) return std::unexpected(axes.error());
  // noop_with_empty_axes with no axes passes the operand through unchanged.
  if (!*axes) return *value;
  const bool keep = integer_attribute(context.node, "keepdims").value_or(1) != 0;
  const std::string& out = context.node.output(0);
  const std::size_t offset = value->batch_dropped ? 1 : 0;
  Shape kept = value->shape;
  // kept is in model numbering, so the offset is added back: dropped [1,4,8] with graph axis [1]
  // gives [1,4,1].
  for (const std::size_t axis : **axes) kept[axis + offset] = 1;
  // Each step computes the next value; the last one takes the output's name.
  Value current = *value;
  // Each successful step becomes `current`, so the next step reads its tensor; a failed step
  // leaves current as it was.
  const auto step = [&](const velk_compiler::OpKind& kind, std::vector<TensorId> inputs, const Shape& shape, bool last,
                        const char* suffix) -> Result<Value> {
    auto made = built(context,
                      state.result.graph.append(last ? out : unique_name(state, out + suffix), kind, std::move(inputs)),
                      shape, current.batch_dropped);
    if (made) current = *made;
    return made;
  };
  using Before = ReductionForm::Before;
  using After = ReductionForm::After;
  Result<Value> made = current;
  if (form.before == Before::Abs) made = step(velk_compiler::Abs{}, {current.tensor}, current.shape, false, "_terms");
  if (form.before == Before::Exp) made = step(velk_compiler::Exp{}, {current.tensor}, current.shape, false, "_terms");
  if (form.before == Before::Square) {
    // Squares are built as x*x with the same tensor on both sides.
    made = step(velk_compiler::Mul{}, {current.tensor, current.tensor}, current.shape, false, "_terms");
  }
  if (!made) return made;
  velk_compiler::OpKind kind = form.kind;
  // Only reduction kinds that have an axes member receive the axes; the form's kind is copied
  // first, so the table stays unchanged.
  std::visit(
      [&](auto& reduction) {
        if constexpr (requires { reduction.axes; }) reduction.axes = **axes;
      },
      kind);
  // The reduction takes the output name only if no After step follows and no reshape removes the
  // axes.
  const bool last_reduction = keep && form.after == After::None;
  made = step(kind, {current.tensor}, kept, last_reduction, "_reduced");
  if (!made) return made;
  if (form.after == After::Sqrt) made = step(velk_compiler::Sqrt{}, {current.tensor}, kept, keep, "_kept");
  if (form.after == After::Log) made = step(velk_compiler::Log{}, {current.tensor}, kept, keep, "_kept");
  if (!made || keep) return made;
  Shape removed;
  // The reduced axes are dropped in model numbering, and the dropped batch axis is never removed:
  // [1,4,1] from graph axis 1 becomes [1,4].
  for (std::size_t axis = 0; axis < kept.size(); ++axis) {
    const bool reduced_axis = axis >= offset && std::ranges::find(**axes, axis - offset) != (*axes)->end();
    if (!reduced_axis) removed.push_back(kept[axis]);
  }
  if (removed.empty()) {
    return std::unexpected(refuse(context, "its result is a scalar; the graph's tensors have a dimension"));
  }
  return reshaped(state, context, out, current, removed);
}

// Flatten: a reshape to two dimensions, the axes before `axis` and those from it.
Result<Value> import_flatten(Import& state, const NodeContext& context) {
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  const auto rank = static_cast<std::int64_t>(value->shape.size());
  const std::int64_t raw = integer_attribute(context.node, "axis").value_or(1);
  // The axis may equal the rank: [2,3,4] with axis 1 gives [2,12], axis 0 gives [1,24], and axis 3
  // gives [24,1].
  if (raw < -rank || raw > rank) {
    return std::unexpected(refuse(
        context, "its axis " + std::to_string(raw) + " is outside 0 to " + std::to_string(rank) + " of its operand"));
  }
  const auto axis = static_cast<std::size_t>(raw < 0 ? raw + rank : raw);
  const std::optional<std::size_t> outer = element_count(std::span(value->shape).first(axis));
  const std::optional<std::size_t> inner = element_count(std::span(value->shape).subspan(axis));
  if (!outer || !inner) {
    return std::unexpected(
        refuse(context, "its operand " + shape_text(value->shape) + " has more elements than a machine word counts"));
  }
  return reshaped(state, context, context.node.output(0), *value, {*outer, *inner});
}

// The operators imported node for node: those of the operation kinds, Gemm, Identity, the
// shape operators and the reductions.
std::string imported_ops() {
  std::set<std::string_view> names{"Gemm",      "Identity", "Shape",   "Slice",      "Concat", "Cast",
                                   "Unsqueeze", "Squeeze",  "Flatten", "LogSoftmax", "Expand", "Size"};
  const std::vector<ReductionForm> reductions = reduction_forms();
  for (const ReductionForm& reduction : reductions) names.insert(reduction.onnx);
  for (const velk_compiler::OperationKind& kind : velk_compiler::OPERATION_KINDS) {
    if (!kind.onnx.empty()) names.insert(kind.onnx);
  }
  std::string list;
  std::size_t written = 0;
  for (const std::string_view name : names) {
    // Every name but the first gets a separator, and the last one gets " and ": a, b, c become "a,
    // b and c".
    if (written != 0) list += written + 1 == names.size() ? " and " : ", ";
    list += name;
    ++written;
  }
  return "the importer maps " + list +
         "; it folds Gather, Range, ConstantOfShape, Expand, Equal and Where where their operands are constants, "
         "and takes GELU written as Mul, Add and Tanh (or Erf) with its constants and Softmax written as ReduceMax, "
         "Sub, Exp, ReduceSum and Div";
}

// The operation kind of no attribute that the ONNX operator `type` is imported as, if any; the
// operators that need more than a kind of equal shapes (MatMul) are dispatched before it.
const velk_compiler::OperationKind* plain_kind(std::string_view type) {
  for (const velk_compiler::OperationKind& kind : velk_compiler::OPERATION_KINDS) {
    // Kinds that carry an attribute are skipped, because import_plain builds a kind from its name
    // alone.
    if (kind.onnx == type && kind.attribute.empty()) return &kind;
  }
  return nullptr;
}

// A node of a plain kind: element-wise on two operands, or a function of one computed value.
Result<Value> import_plain(Import& state, const NodeContext& context, const velk_compiler::OperationKind& entry) {
  const std::string& out = context.node.output(0);
  const velk_compiler::OpKind kind = *velk_compiler::kind_named(entry.name);
  // Kinds of two operands go through elementwise, so their operands broadcast and constants become
  // weights.
  if (entry.operands == 2) {
    auto left = operand(state, context, 0);
    if (!left) return std::unexpected(left.error());
    auto right = operand(state, context, 1);
    if (!right) return std::unexpected(right.error());
    return elementwise(state, context, kind, out, *left, *right);
  }
  auto value = computed_operand(state, context, 0);
  if (!value) return std::unexpected(value.error());
  return built(context, state.result.graph.append(out, kind, {value->tensor}), value->shape, value->batch_dropped);
}

Result<void> import_node(Import& state, const NodeContext& context, const PatternMatch* match) {
  const onnx::NodeProto& node = context.node;
  const std::string& type = node.op_type();
  // Operators of other domains are refused before any handling.
  if (!node.domain().empty() && node.domain() != "ai.onnx") {
    return std::unexpected(
        refuse(context, "op type " + type + " of domain " + node.domain() + " is not imported; " + imported_ops()));
  }
  if (node.output_size() < 1 || node.output(0).empty()) return std::unexpected(refuse(context, "it writes no value"));
  const std::string& out = node.output(0);
  // Constant and Identity nodes add no graph op. They only bind the output name to a constant or
  // to an existing value.
  if (type == "Constant") {
    auto constant = detail::constant_node_value(node, context.position);
    if (!constant) return std::unexpected(constant.error());
    state.constants.insert_or_assign(out, std::move(*constant));
    return {};
  }
  if (type == "Identity") {
    auto read = operand(state, context, 0);
    if (!read) return std::unexpected(read.error());
    if (read->value) {
      state.values.insert_or_assign(out, *read->value);
    } else {
      state.constants.insert_or_assign(out, *read->constant);
    }
    return {};
  }
  if (type == "Reshape") return import_reshape(state, context);
  // Shape and Size read only the operand's model shape, so they fold to constants even on a
  // computed value.
  if (type == "Shape" || type == "Size") {
    auto read = operand(state, context, 0);
    if (!read) return std::unexpected(read.error());
    const Shape& shape = read->value ? read->value->shape : read->constant->shape;
    if (type == "Size") {
      // Every shape here counts its elements in a machine word, and a graph's in fewer bits still.
      state.constants.insert_or_assign(
          out, Constant{{}, false, {}, {static_cast<std::int64_t>(element_count(shape).value_or(0))}});
      return {};
    }
    auto folded = detail::shape_constant(node, shape);
    if (!folded) return std::unexpected(refuse(context, folded.error()));
    state.constants.insert_or_assign(out, std::move(*folded));
    return {};
  }
  // A node that belongs to a pattern is never folded, because its root imports the whole match.
  if (detail::folds_on_constants(type) && match == nullptr) {
    auto folded = fold_node(state, context);
    if (!folded) return std::unexpected(folded.error());
    if (*folded) return {};
  }

  // The output name is marked taken first, so intermediate names from unique_name avoid it while
  // the node is built.
  state.taken.insert(out);
  Result<Value> value;
  if (match != nullptr) {
    value = import_pattern(state, context, *match);
  } else if (type == "MatMul") {
    std::array<Value, 2> factors;
    for (const int side : {0, 1}) {
      auto read = operand(state, context, side);
      if (!read) return std::unexpected(read.error());
      auto tensor = tensor_of(state, context, *read);
      if (!tensor) return std::unexpected(tensor.error());
      factors[static_cast<std::size_t>(side)] = *tensor;
    }
    value = matmul_of(state, context, out, factors[0], factors[1]);
  } else if (type == "Gemm") {
    value = import_gemm(state, context);
  } else if (type == "Transpose") {
    value = import_transpose(state, context);
  } else if (type == "Softmax" || type == "LogSoftmax") {
    value = import_softmax(state, context);
  } else if (type == "LayerNormalization") {
    value = import_layer_norm(state, context);
  } else if (type == "Unsqueeze" || type == "Squeeze") {
    value = import_unsqueeze(state, context);
  } else if (type == "Slice") {
    value = import_slice(state, context);
  } else if (type == "Concat") {
    value = import_concat(state, context);
  } else if (type == "Cast") {
    value = import_cast(state, context);
  } else if (const std::optional<ReductionForm> reduction = reduction_form(type)) {
    value = import_reduce(state, context, *reduction);
  } else if (type == "Expand") {
    value = import_expand(state, context);
  } else if (type == "Flatten") {
    value = import_flatten(state, context);
  } else if (const velk_compiler::OperationKind* plain = plain_kind(type)) {
    value = import_plain(state, context, *plain);
  } else {
    return std::unexpected(refuse(context, "op type " + type + " is not imported; " + imported_ops()));
  }
  if (!value) return std::unexpected(value.error());
  // A node that passes its operand on (a Cast to FLOAT, a Slice of whole axes) makes no tensor
  // of its output's name, which an output may take later.
  if (state.result.graph.tensors[value->tensor.index].name != out) state.taken.erase(out);
  state.values.insert_or_assign(out, *value);
  return {};
}

Result<void> declare_inputs(Import& state) {
  for (const onnx::ValueInfoProto& input : state.index.graph().input()) {
    const std::string& name = input.name();
    // An input that is also an initializer is treated as a weight and is not declared.
    if (state.index.initializers.contains(name)) continue;  // a weight with a default, as older models list them
    const std::string place = "input \"" + name + "\"";
    if (!input.type().has_tensor_type()) return std::unexpected(unsupported(place + " is not a tensor"));
    const onnx::TypeProto_Tensor& type = input.type().tensor_type();
    if (type.elem_type() != onnx::TensorProto_DataType_FLOAT) {
      return std::unexpected(unsupported(place + " has data type " + detail::data_type_name(type.elem_type()) +
                                         "; only FLOAT inputs are imported"));
    }
    if (!type.has_shape()) return std::unexpected(unsupported(place + " has no shape; export it with a fixed shape"));
    Shape shape;
    for (int axis = 0; axis < type.shape().dim_size(); ++axis) {
      const onnx::TensorShapeProto_Dimension& dimension = type.shape().dim(axis);
      // Every dimension must have a fixed value; a symbolic or missing one is refused together
      // with its name.
      if (!dimension.has_dim_value()) {
        return std::unexpected(unsupported(place + ": dimension " + std::to_string(axis) + " is dynamic" +
                                           (dimension.has_dim_param() ? " (\"" + dimension.dim_param() + "\")" : "") +
                                           "; export it with a fixed shape"));
      }
      if (dimension.dim_value() <= 0) {
        return std::unexpected(unsupported(place + ": dimension " + std::to_string(axis) + " is " +
                                           std::to_string(dimension.dim_value()) +
                                           "; the graph holds no empty tensor"));
      }
      shape.push_back(static_cast<std::size_t>(dimension.dim_value()));
    }
    if (shape.empty())
      return std::unexpected(unsupported(place + " is a scalar; the graph's tensors have a dimension"));
    const bool dropped = state.options.drop_batch;
    // --drop-batch applies to every input, and each must have at least two dimensions and lead
    // with 1.
    if (dropped && (shape.size() < 2 || shape[0] != 1)) {
      return std::unexpected(unsupported("--drop-batch: " + place + " of shape " + shape_text(shape) +
                                         " has no leading dimension of 1 to drop"));
    }
    Value value{TensorId{}, shape, dropped};
    state.taken.insert(name);
    value.tensor = state.result.graph.input(name, graph_shape(value));
    state.values.emplace(name, value);
  }
  return {};
}

// An output reached through Identity nodes is a tensor of another name; the operation that
// computes it takes the output's name (a model value name no tensor has, since Identity makes no
// tensor), unless that tensor is an output under its own name too.
void name_after_output(Import& state, TensorId tensor, const std::string& output) {
  Graph& graph = state.result.graph;
  velk_compiler::Tensor& computed = graph.tensors[tensor.index];
  // Nothing is renamed when the tensor already has the name, has no producer (an input or weight),
  // or another tensor has taken the output name.
  if (computed.name == output || !computed.producer || state.taken.contains(output)) return;
  for (const onnx::ValueInfoProto& other : state.index.graph().output()) {
    // A tensor that is itself a graph output under its own name keeps that name.
    if (other.name() == computed.name) return;
  }
  state.taken.insert(output);
  computed.name = output;
  // The tensor and its producing op are renamed together.
  graph.ops[computed.producer->index].name = output;
}

// An output that Identity nodes make of a tensor that keeps another name (a declared input or
// weight, or a value that is an output under its own name too) keeps its name: a copy (a
// reshape to the same shape) computes it, so every output is a tensor of its own name. Nothing
// changes when the output is the tensor itself or its name is taken; a computed value that is
// no output of its own takes the output's name instead (name_after_output).
velk_compiler::Result<TensorId> output_tensor(Import& state, TensorId tensor, const std::string& output) {
  Graph& graph = state.result.graph;
  const velk_compiler::Tensor& reached = graph.tensors[tensor.index];
  if (reached.name == output || state.taken.contains(output)) return tensor;
  bool named_output = false;
  for (const onnx::ValueInfoProto& other : state.index.graph().output()) named_output |= other.name() == reached.name;
  // A computed tensor that is no output of its own is returned unchanged; name_after_output
  // renames it afterwards.
  if (reached.producer && !named_output) return tensor;
  state.taken.insert(output);
  const velk_compiler::Shape shape = reached.shape;
  // A reshape to the tensor's own shape gives the output a tensor of its own name.
  return graph.reshape(output, tensor, shape);
}

Result<void> mark_outputs(Import& state) {
  for (const onnx::ValueInfoProto& output : state.index.graph().output()) {
    const std::string place = "output \"" + output.name() + "\"";
    const auto value = state.values.find(output.name());
    if (value == state.values.end()) {
      // Outputs that are constants are refused, because every graph output must be computed.
      if (state.constants.contains(output.name()) || state.index.initializers.contains(output.name())) {
        return std::unexpected(unsupported(place + " is a constant; the graph's outputs are computed"));
      }
      return std::unexpected(unsupported(place + " is written by no node"));
    }
    auto tensor = output_tensor(state, value->second.tensor, output.name());
    if (!tensor) return std::unexpected(unsupported(place + ": " + tensor.error().message()));
    if (auto marked = state.result.graph.mark_output(*tensor); !marked) {
      return std::unexpected(unsupported(place + ": " + marked.error().message()));
    }
    name_after_output(state, *tensor, output.name());
  }
  return {};
}

// The same graph with its declared tensors (inputs and weights) numbered first, as a graph file
// numbers them; the operations keep their order.
Graph declared_first(Graph graph) {
  std::vector<std::size_t> number(graph.tensors.size());
  std::size_t next = 0;
  // Two passes number the declared tensors first and then the computed ones, each keeping its
  // relative order. Tensors [op output, input, weight] become input 0, weight 1, op output 2.
  for (const bool computed : {false, true}) {
    for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
      if (graph.tensors[i].producer.has_value() == computed) number[i] = next++;
    }
  }
  std::vector<velk_compiler::Tensor> tensors(graph.tensors.size());
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    tensors[number[i]] = std::move(graph.tensors[i]);
    tensors[number[i]].id = TensorId{number[i]};
  }
  graph.tensors = std::move(tensors);
  // Every op input, op output and graph output is mapped to the new numbering, so all references
  // agree with the moved tensors.
  const auto renumber = [&](TensorId& id) { id = TensorId{number[id.index]}; };
  for (velk_compiler::Op& op : graph.ops) {
    std::ranges::for_each(op.inputs, renumber);
    renumber(op.output);
  }
  std::ranges::for_each(graph.outputs, renumber);
  return graph;
}

std::string erf_note(const std::vector<std::string>& nodes) {
  const detail::GeluFormDifference difference = detail::gelu_form_difference();
  char figures[96];
  // snprintf cuts the text to the buffer's 96 bytes.
  std::snprintf(figures, sizeof figures, "they differ by at most %.1e (at x = %.3f)",
                static_cast<double>(difference.largest), static_cast<double>(difference.at));
  std::string list;
  for (std::size_t i = 0; i < nodes.size(); ++i) list += (i == 0 ? "" : ", ") + nodes[i];
  return "GELU in the erf form imported as the tanh form at " + list + "; " + figures;
}

}  // namespace

std::string to_string(const OnnxError& error) { return error.message; }
std::ostream& operator<<(std::ostream& out, const OnnxError& error) { return out << error.message; }

Result<ImportedModel> import_onnx(std::string_view bytes, const ImportOptions& options) {
  auto index = detail::index_model(bytes);
  if (!index) return std::unexpected(index.error());
  Import state{.index = *index, .options = options};
  const onnx::GraphProto& graph = index->graph();
  // Every name the model gives (inputs, initializers and node outputs) is reserved before any
  // tensor is made, so generated names never take one of them.
  for (const onnx::ValueInfoProto& input : graph.input()) state.reserved.insert(input.name());
  for (const auto& [name, initializer] : index->initializers) state.reserved.insert(name);
  for (const auto& [name, node] : index->producer) state.reserved.insert(name);

  if (auto declared = declare_inputs(state); !declared) return std::unexpected(declared.error());
  const std::vector<PatternMatch> matches = detail::find_patterns(*index);
  // emplace keeps the first match for a node that two matches share.
  std::map<std::size_t, const PatternMatch*> root_of;  // every node of a match, to its match
  for (const PatternMatch& match : matches) {
    for (const std::size_t node : match.nodes) root_of.emplace(node, &match);
  }
  for (std::size_t position = 0; position < static_cast<std::size_t>(graph.node_size()); ++position) {
    const auto in_match = root_of.find(position);
    // The other nodes of a match are skipped, because the root imports the whole match as one op.
    if (in_match != root_of.end() && in_match->second->root != position) continue;  // the root imports it
    const onnx::NodeProto& node = graph.node(static_cast<int>(position));
    const NodeContext context{node, position, detail::node_text(node, position)};
    if (auto imported = import_node(state, context, in_match == root_of.end() ? nullptr : in_match->second);
        !imported) {
      return std::unexpected(imported.error());
    }
  }
  // Outputs are marked after all nodes are imported, because renaming and copying need the final
  // tensors.
  if (auto marked = mark_outputs(state); !marked) return std::unexpected(marked.error());
  // Renumbering comes after marking, so the output ids are renumbered together with the tensors.
  state.result.graph = declared_first(std::move(state.result.graph));
  if (auto valid = state.result.graph.validate(); !valid) {
    return std::unexpected(unsupported("the imported graph is refused: " + valid.error().message()));
  }
  if (!state.erf_gelus.empty()) state.result.notes.push_back(erf_note(state.erf_gelus));
  return std::move(state.result);
}

Result<ImportedModel> import_onnx_file(const std::filesystem::path& path, const ImportOptions& options) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // The size limit is checked before reading the file. If file_size fails, the error is left to
  // read_file.
  if (!error && size > MAX_MODEL_BYTES) {
    return std::unexpected(
        OnnxError{OnnxError::Kind::Unreadable, path.string() + ": a model of " + std::to_string(size) +
                                                   " bytes is larger than the " +
                                                   std::to_string(MAX_MODEL_BYTES >> 20) + " MiB the importer reads"});
  }
  auto bytes = velk_io::read_file(path);
  if (!bytes) return std::unexpected(OnnxError{OnnxError::Kind::Unreadable, velk_io::to_string(bytes.error())});
  auto model = import_onnx(*bytes, options);
  // Only Unreadable errors get the path in front; Unsupported messages already name the node or
  // value.
  if (!model && model.error().kind == OnnxError::Kind::Unreadable) {
    model.error().message = path.string() + ": " + model.error().message;
  }
  return model;
}

}  // namespace velk_onnx
