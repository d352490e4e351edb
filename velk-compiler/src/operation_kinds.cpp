// The shape rule of each operation kind, and the kinds by name.
#include "velk_compiler/operation_kinds.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "text.hpp"

namespace velk_compiler {
namespace {

// Prefixes the message with the operation's name, which every refusal of ShapeRule carries.
CompileError refusal(std::string_view name, std::string_view what) {
  return CompileError::graph(fill("{}: {}", {name, what}));
}

// One overload per kind: std::visit refuses to build without one. Each receives exactly the
// kind's number of operands.
struct ShapeRule {
  std::string_view name;
  std::span<const Shape> operands;

  // Demands exact equality with no broadcasting, so [2,3] against [1,3] is refused.
  Result<Shape> same_shape() const {
    if (operands[1] != operands[0]) return std::unexpected(refusal(name, "binary shapes differ"));
    return operands[0];
  }

  Result<Shape> operator()(const MatMul&) const {
    const Shape& a = operands[0];
    const Shape& b = operands[1];
    std::optional<Shape> shape = matmul_shape(a, b);
    if (!shape) {
      return std::unexpected(
          CompileError::graph(fill("{}: incompatible matmul {} x {}", {name, shape_text(a), shape_text(b)})));
    }
    return std::move(*shape);
  }
  Result<Shape> operator()(const Add&) const { return same_shape(); }
  Result<Shape> operator()(const Mul&) const { return same_shape(); }
  Result<Shape> operator()(const Sub&) const { return same_shape(); }
  Result<Shape> operator()(const Div&) const { return same_shape(); }
  // A count too large for a machine word differs from every count that fits; two such counts
  // cannot be compared here and pass, and validation refuses them.
  Result<Shape> operator()(const Reshape& reshape) const {
    // Both sides are optional counts, so two in-range counts must match exactly.
    if (checked_elements(operands[0]) != checked_elements(reshape.shape)) {
      return std::unexpected(refusal(name, "reshape changes the element count"));
    }
    return reshape.shape;
  }
  Result<Shape> operator()(const Transpose& transpose) const {
    const Shape& s = operands[0];
    const std::vector<std::size_t>& permutation = transpose.permutation;
    // The set drops repeats, so a permutation such as {1,1} on rank 2 has one distinct axis and is
    // refused.
    const std::set<std::size_t> distinct(permutation.begin(), permutation.end());
    bool valid = permutation.size() == s.size() && distinct.size() == permutation.size();
    for (const std::size_t axis : permutation) valid = valid && axis < s.size();
    if (!valid) return std::unexpected(refusal(name, "invalid transpose permutation"));
    Shape shape;
    shape.reserve(permutation.size());
    // Result axis i takes the extent of input axis permutation[i]: [2,3,4] with {2,0,1} gives
    // [4,2,3].
    for (const std::size_t axis : permutation) shape.push_back(s[axis]);
    return shape;
  }
  Result<Shape> operator()(const LayerNorm&) const { return operands[0]; }
  Result<Shape> operator()(const Softmax& softmax) const {
    if (softmax.axis >= operands[0].size()) return std::unexpected(refusal(name, "softmax axis out of range"));
    return operands[0];
  }
  Result<Shape> operator()(const Gelu&) const { return operands[0]; }
  Result<Shape> operator()(const GeluErf&) const { return operands[0]; }
  Result<Shape> operator()(const Relu&) const { return operands[0]; }
  template <ElementFunction Function>
  Result<Shape> operator()(const ElementWise<Function>&) const {
    return operands[0];
  }
  Result<Shape> operator()(const Slice& slice) const {
    const Shape& s = operands[0];
    // start < end rules out an empty slice, and step 0 is refused before it can divide below.
    if (slice.axis >= s.size() || slice.step == 0 || slice.start >= slice.end || slice.end > s[slice.axis]) {
      return std::unexpected(
          CompileError::graph(fill("{}: slice [{}:{}:{}] along axis {} is outside {}",
                                   {name, std::to_string(slice.start), std::to_string(slice.end),
                                    std::to_string(slice.step), std::to_string(slice.axis), shape_text(s)})));
    }
    Shape shape = s;
    // Counts the indices start, start+step, ... below end: start 1, end 8, step 3 gives (8-1-1)/3
    // + 1 = 3, the indices 1, 4 and 7.
    shape[slice.axis] = (slice.end - slice.start - 1) / slice.step + 1;
    return shape;
  }
  Result<Shape> operator()(const Concat& concat) const {
    const Shape& a = operands[0];
    const Shape& b = operands[1];
    bool fit = a.size() == b.size() && concat.axis < a.size();
    // Every axis except the joined one must agree in extent.
    for (std::size_t axis = 0; fit && axis < a.size(); ++axis) fit = axis == concat.axis || a[axis] == b[axis];
    // A joined extent too large for a machine word would wrap; validation bounds every shape anyway.
    fit = fit && a[concat.axis] <= std::numeric_limits<std::size_t>::max() - b[concat.axis];
    if (!fit) {
      return std::unexpected(
          CompileError::graph(fill("{}: cannot concatenate {} and {} along axis {}",
                                   {name, shape_text(a), shape_text(b), std::to_string(concat.axis)})));
    }
    Shape shape = a;
    // [2,3] joined with [2,5] along axis 1 gives [2,8].
    shape[concat.axis] += b[concat.axis];
    return shape;
  }
  Result<Shape> operator()(const Expand& expand) const {
    if (!broadcasts_to(operands[0], expand.shape)) {
      return std::unexpected(CompileError::graph(
          fill("{}: {} does not broadcast to {}", {name, shape_text(operands[0]), shape_text(expand.shape)})));
    }
    return expand.shape;
  }
  template <Reduction Kind>
  Result<Shape> operator()(const Reduce<Kind>& reduce) const {
    Shape shape = operands[0];
    const std::set<std::size_t> distinct(reduce.axes.begin(), reduce.axes.end());
    // An empty axis list is refused, as are repeated axes.
    bool valid = !reduce.axes.empty() && distinct.size() == reduce.axes.size();
    for (const std::size_t axis : reduce.axes) valid = valid && axis < shape.size();
    if (!valid) return std::unexpected(refusal(name, "invalid reduction axes"));
    // Reduced axes stay as extent 1, keeping the rank: [4,5,6] over {0,2} gives [1,5,1].
    for (const std::size_t axis : reduce.axes) shape[axis] = 1;
    return shape;
  }
};

// One overload per kind that holds an attribute; the kinds without one are the empty ones.
struct AttributeOf {
  // Only kinds without members match this template, so a kind with members and no overload below
  // does not compile.
  template <class Kind>
  requires std::is_empty_v<Kind> AttributeValue operator()(const Kind&) const { return std::monostate{}; }
  AttributeValue operator()(const Reshape& reshape) const { return reshape.shape; }
  AttributeValue operator()(const Transpose& transpose) const { return transpose.permutation; }
  AttributeValue operator()(const LayerNorm& norm) const { return norm.epsilon; }
  AttributeValue operator()(const Softmax& softmax) const { return softmax.axis; }
  AttributeValue operator()(const Concat& concat) const { return concat.axis; }
  AttributeValue operator()(const Expand& expand) const { return expand.shape; }
  // AttributeSetter reads these four values back in this same order.
  AttributeValue operator()(const Slice& slice) const {
    return std::vector<std::size_t>{slice.axis, slice.start, slice.end, slice.step};
  }
  template <Reduction Kind>
  AttributeValue operator()(const Reduce<Kind>& reduce) const {
    return reduce.axes;
  }
};

// Sets a kind's attribute from a value, when the value is of the attribute's type.
struct AttributeSetter {
  // Held by reference, so the setter must not outlive the value it was built from.
  const AttributeValue& value;

  template <class T>
  bool take(T& member) const {
    // The member is assigned only when the variant holds exactly T; otherwise it is left unchanged
    // and false is returned.
    const T* held = std::get_if<T>(&value);
    if (held != nullptr) member = *held;
    return held != nullptr;
  }

  template <class Kind>
  requires std::is_empty_v<Kind>
  bool operator()(Kind&) const { return std::holds_alternative<std::monostate>(value); }
  bool operator()(Reshape& reshape) const { return take(reshape.shape); }
  bool operator()(Transpose& transpose) const { return take(transpose.permutation); }
  bool operator()(LayerNorm& norm) const { return take(norm.epsilon); }
  bool operator()(Softmax& softmax) const { return take(softmax.axis); }
  bool operator()(Concat& concat) const { return take(concat.axis); }
  bool operator()(Expand& expand) const { return take(expand.shape); }
  bool operator()(Slice& slice) const {
    std::vector<std::size_t> bounds;
    // A vector of any other length is refused before the slice is touched, because bounds is
    // local.
    if (!take(bounds) || bounds.size() != 4) return false;
    slice = Slice{bounds[0], bounds[1], bounds[2], bounds[3]};
    return true;
  }
  template <Reduction Kind>
  bool operator()(Reduce<Kind>& reduce) const {
    return take(reduce.axes);
  }
};

template <std::size_t... Positions>
std::optional<OpKind> kind_at(std::size_t position, std::index_sequence<Positions...>) {
  std::optional<OpKind> kind;
  ((position == Positions ? (kind.emplace(std::in_place_index<Positions>), true) : false) || ...);
  return kind;
}

}  // namespace

std::optional<Shape> matmul_shape(std::span<const std::size_t> left, std::span<const std::size_t> right) {
  // Both sides need rank 2 or more, and left's last extent must equal right's second-to-last.
  if (left.size() < 2 || right.size() < 2 || left[left.size() - 1] != right[right.size() - 2]) return std::nullopt;
  const std::size_t batch_rank = std::max(left.size(), right.size()) - 2;
  Shape shape(batch_rank + 2);
  for (std::size_t axis = 0; axis < batch_rank; ++axis) {
    // Batch axes aligned at the end; a missing axis counts as 1.
    const std::size_t from_end = batch_rank - axis;
    // For left [2,3,4,5] and right [5,6], batch_rank is 2, right has no batch axes so r is 1, and
    // the result is [2,3,4,6].
    const std::size_t l = from_end + 2 <= left.size() ? left[left.size() - 2 - from_end] : 1;
    const std::size_t r = from_end + 2 <= right.size() ? right[right.size() - 2 - from_end] : 1;
    if (l != r && l != 1 && r != 1) return std::nullopt;
    // Where one side is 1 the other side's extent wins.
    shape[axis] = l == 1 ? r : l;
  }
  shape[batch_rank] = left[left.size() - 2];
  shape[batch_rank + 1] = right[right.size() - 1];
  return shape;
}

bool broadcasts_to(std::span<const std::size_t> shape, std::span<const std::size_t> target) {
  // Axes are aligned at the end: [3,1] reaches [2,3,4] because 3 matches 3 and 1 stretches to 4.
  if (shape.size() > target.size()) return false;
  const std::size_t offset = target.size() - shape.size();
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] != 1 && shape[axis] != target[offset + axis]) return false;
  }
  return true;
}

std::optional<OpKind> kind_named(std::string_view name) {
  for (const OperationKind& kind : OPERATION_KINDS) {
    // The first entry with that name wins, and its kind is default-constructed, so its attribute
    // keeps its default.
    if (kind.name == name) return kind_at(kind.position, std::make_index_sequence<std::variant_size_v<OpKind>>{});
  }
  return std::nullopt;
}

std::string kind_list() {
  std::string list;
  // Gives a comma-separated list in table order.
  for (const OperationKind& kind : OPERATION_KINDS) list += (list.empty() ? "" : ", ") + std::string(kind.name);
  return list;
}

AttributeValue attribute_value(const OpKind& kind) { return std::visit(AttributeOf{}, kind); }

std::optional<OpKind> kind_with_attribute(std::string_view name, const AttributeValue& value) {
  std::optional<OpKind> kind = kind_named(name);
  // Fails on an unknown name or on a value whose type is not the kind's attribute type.
  if (!kind || !std::visit(AttributeSetter{value}, *kind)) return std::nullopt;
  return kind;
}

std::vector<std::string_view> attribute_names() {
  std::vector<std::string_view> names;
  for (const OperationKind& kind : OPERATION_KINDS) {
    // Kinds without an attribute are skipped; repeated names are kept once, in first-seen order.
    if (!kind.attribute.empty() && std::ranges::find(names, kind.attribute) == names.end()) {
      names.push_back(kind.attribute);
    }
  }
  return names;
}

Result<Shape> result_shape(std::string_view name, const OpKind& kind, std::span<const Shape> operands) {
  // Dispatches on the kind's alternative, passing the name through for error messages.
  return std::visit(ShapeRule{name, operands}, kind);
}

}  // namespace velk_compiler
