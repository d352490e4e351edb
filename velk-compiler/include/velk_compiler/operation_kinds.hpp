// The operation kinds in one table: each kind's name (the kernel family's name, the graph
// file's and Python's), its number of operands, its one attribute and the ONNX operator that
// maps onto it, plus the shape rule that gives its result's shape. The graph builder, the
// golden evaluation's checks, the graph file, the Python records and the ONNX import all read
// them from here, so adding a kind is one entry here, its rule and its kernel; the build
// fails while a kind of OpKind has no entry, an entry is out of the variant's order, or a kind
// has no shape rule or no evaluation.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velk_compiler/graph.hpp"

namespace velk_compiler {

// The position of `Kind` among the alternatives of OpKind.
template <class Kind, class Variant = OpKind>
struct KindPosition;
template <class Kind, class... Kinds>
struct KindPosition<Kind, std::variant<Kinds...>> {
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Kinds)> same{std::is_same_v<Kind, Kinds>...};
    std::size_t position = 0;
    while (position < same.size() && !same[position]) ++position;
    return position;
  }();
};

struct OperationKind {
  // Which alternative of OpKind the entry describes; the table is in that order.
  std::size_t position = 0;
  // The kernel family's name, also the kind's name in the graph file and in Python.
  std::string_view name;
  std::size_t operands = 0;
  // The name of the kind's one attribute in the graph file and in Python, or empty.
  std::string_view attribute;
  // The ONNX operator imported as this kind node for node, or empty when none is.
  std::string_view onnx;
};

template <class Kind>
constexpr OperationKind kind_entry(std::string_view name, std::size_t operands, std::string_view attribute,
                                   std::string_view onnx) {
  return OperationKind{KindPosition<Kind>::value, name, operands, attribute, onnx};
}

inline constexpr OperationKind OPERATION_KINDS[] = {
    kind_entry<MatMul>("matmul", 2, "", "MatMul"),
    kind_entry<Add>("add", 2, "", "Add"),
    kind_entry<Mul>("mul", 2, "", "Mul"),
    kind_entry<Reshape>("reshape", 1, "shape", "Reshape"),
    kind_entry<Transpose>("transpose", 1, "permutation", "Transpose"),
    kind_entry<LayerNorm>("layer_norm", 1, "epsilon", "LayerNormalization"),
    kind_entry<Softmax>("softmax", 1, "axis", "Softmax"),
    kind_entry<Gelu>("gelu", 1, "", ""),
    kind_entry<Relu>("relu", 1, "", "Relu"),
    kind_entry<Sub>("sub", 2, "", "Sub"),
    kind_entry<Div>("div", 2, "", "Div"),
    kind_entry<GeluErf>("gelu_erf", 1, "", ""),
    kind_entry<Slice>("slice", 1, "slice", ""),
    kind_entry<Concat>("concat", 2, "axis", ""),
    kind_entry<Exp>("exp", 1, "", "Exp"),
    kind_entry<Log>("log", 1, "", "Log"),
    kind_entry<Tanh>("tanh", 1, "", "Tanh"),
    kind_entry<Sqrt>("sqrt", 1, "", "Sqrt"),
    kind_entry<Sigmoid>("sigmoid", 1, "", "Sigmoid"),
    kind_entry<Neg>("neg", 1, "", "Neg"),
    kind_entry<Abs>("abs", 1, "", "Abs"),
    kind_entry<Reciprocal>("reciprocal", 1, "", "Reciprocal"),
    kind_entry<Erf>("erf", 1, "", "Erf"),
    kind_entry<Floor>("floor", 1, "", "Floor"),
    kind_entry<Ceil>("ceil", 1, "", "Ceil"),
    kind_entry<ReduceSum>("reduce_sum", 1, "axes", ""),
    kind_entry<ReduceMean>("reduce_mean", 1, "axes", ""),
    kind_entry<ReduceMax>("reduce_max", 1, "axes", ""),
    kind_entry<ReduceMin>("reduce_min", 1, "axes", ""),
    kind_entry<Sin>("sin", 1, "", "Sin"),
    kind_entry<Cos>("cos", 1, "", "Cos"),
    kind_entry<Tan>("tan", 1, "", "Tan"),
    kind_entry<Asin>("asin", 1, "", "Asin"),
    kind_entry<Acos>("acos", 1, "", "Acos"),
    kind_entry<Atan>("atan", 1, "", "Atan"),
    kind_entry<Sinh>("sinh", 1, "", "Sinh"),
    kind_entry<Cosh>("cosh", 1, "", "Cosh"),
    kind_entry<Asinh>("asinh", 1, "", "Asinh"),
    kind_entry<Acosh>("acosh", 1, "", "Acosh"),
    kind_entry<Atanh>("atanh", 1, "", "Atanh"),
    kind_entry<Softplus>("softplus", 1, "", "Softplus"),
    kind_entry<Softsign>("softsign", 1, "", "Softsign"),
    kind_entry<Sign>("sign", 1, "", "Sign"),
    kind_entry<Round>("round", 1, "", "Round"),
    kind_entry<Expand>("expand", 1, "shape", ""),
};

constexpr bool kinds_in_variant_order() {
  std::size_t position = 0;
  for (const OperationKind& kind : OPERATION_KINDS) {
    if (kind.position != position++ || kind.name.empty()) return false;
  }
  return true;
}
static_assert(std::size(OPERATION_KINDS) == std::variant_size_v<OpKind>, "every operation kind needs its entry");
static_assert(kinds_in_variant_order(), "OPERATION_KINDS lists the kinds in OpKind's order");

template <std::size_t... Positions>
constexpr bool attributes_match_kinds(std::index_sequence<Positions...>) {
  return ((OPERATION_KINDS[Positions].attribute.empty() ==
           std::is_empty_v<std::variant_alternative_t<Positions, OpKind>>)&&...);
}
static_assert(attributes_match_kinds(std::make_index_sequence<std::variant_size_v<OpKind>>{}),
              "an entry names an attribute exactly when its kind holds one");

// The entry of the operation's kind.
constexpr const OperationKind& operation_kind(const OpKind& kind) { return OPERATION_KINDS[kind.index()]; }

// An operation's kind in its record's fields (the Op field "kind" of graph.hpp): the name of its
// entry, in the graph file and in Python.
template <>
struct variant_tags<OpKind> {
  static constexpr std::array<std::string_view, std::variant_size_v<OpKind>> value = [] {
    std::array<std::string_view, std::variant_size_v<OpKind>> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = OPERATION_KINDS[i].name;
    return names;
  }();
};

// The kind of the given name, with a default attribute, or nothing for an unknown name.
[[nodiscard]] std::optional<OpKind> kind_named(std::string_view name);

// The names of all kinds in table order, comma-separated: "matmul, add, …".
[[nodiscard]] std::string kind_list();

// The value of a kind's attribute, as the graph file and Python hold it: nothing, a number
// (layer_norm's epsilon), a count (softmax's and concat's axis) or a list of counts (reshape's
// and expand's shape, transpose's permutation, the reductions' axes, and slice's axis, start,
// end and step).
using AttributeValue = std::variant<std::monostate, float, std::size_t, std::vector<std::size_t>>;

// The kind's attribute.
[[nodiscard]] AttributeValue attribute_value(const OpKind& kind);

// The kind of the given name holding the given attribute value, or nothing when no kind has
// the name or the value is not of its attribute's type (or, for slice, not four counts).
[[nodiscard]] std::optional<OpKind> kind_with_attribute(std::string_view name, const AttributeValue& value);

// The attribute names of the kinds, each once, in table order.
[[nodiscard]] std::vector<std::string_view> attribute_names();

// The shape of NumPy's matmul of operands of these shapes, or nothing when they do not fit:
// [..., M, K] x [..., K, N] gives [..., M, N], the leading (batch) dimensions aligned at the end
// and broadcast (equal, or one of them 1, a missing one counting as 1); both operands need
// at least two dimensions.
[[nodiscard]] std::optional<Shape> matmul_shape(std::span<const std::size_t> left, std::span<const std::size_t> right);

// Whether `shape` broadcasts to `target` by NumPy's rules: at most as many dimensions, aligned
// at the end, each equal to the target's or 1.
[[nodiscard]] bool broadcasts_to(std::span<const std::size_t> shape, std::span<const std::size_t> target);

// The result shape of an operation of `kind` named `name` on operands of the given shapes
// (as many as the kind takes), or the graph builder's refusal: "{}: binary shapes differ",
// "{}: incompatible matmul [..] x [..]", "{}: reshape changes the element count",
// "{}: invalid transpose permutation", "{}: softmax axis out of range".
[[nodiscard]] Result<Shape> result_shape(std::string_view name, const OpKind& kind, std::span<const Shape> operands);

}  // namespace velk_compiler
