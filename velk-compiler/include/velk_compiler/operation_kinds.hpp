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
#include <variant>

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

// The shape of NumPy's matmul of operands of these shapes, or nothing when they do not fit:
// [..., M, K] x [..., K, N] gives [..., M, N], the leading (batch) dimensions aligned at the end
// and broadcast (equal, or one of them 1, a missing one counting as 1); both operands need
// at least two dimensions.
[[nodiscard]] std::optional<Shape> matmul_shape(std::span<const std::size_t> left, std::span<const std::size_t> right);

// The result shape of an operation of `kind` named `name` on operands of the given shapes
// (as many as the kind takes), or the graph builder's refusal: "{}: binary shapes differ",
// "{}: incompatible matmul [..] x [..]", "{}: reshape changes the element count",
// "{}: invalid transpose permutation", "{}: softmax axis out of range".
[[nodiscard]] Result<Shape> result_shape(std::string_view name, const OpKind& kind, std::span<const Shape> operands);

}  // namespace velk_compiler
