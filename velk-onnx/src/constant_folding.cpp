// Each fold checks its operands' types, ranks and ranges before it computes, and refuses a
// result of more than MAX_FOLDED_VALUES values. Index arithmetic runs on checked counts; the
// float arithmetic is the kernels' (kernels.hpp), so a folded sum has the bits the graph would
// have computed.
#include "constant_folding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "velk_compiler/kernels.hpp"

namespace velk_onnx::detail {
namespace {

using velk_compiler::Shape;
using velk_compiler::shape_text;

std::string count_text(std::size_t count) { return std::to_string(count); }

// The element count of a folded result, refused beyond the importer's limit.
Folded<std::size_t> folded_count(const Shape& shape) {
  // An empty count from checked_elements is refused just as one above MAX_FOLDED_VALUES, so each
  // fold that passes this check loops over a bounded count.
  const std::optional<std::size_t> count = velk_compiler::checked_elements(shape);
  if (!count || *count > MAX_FOLDED_VALUES) {
    return std::unexpected("its result of shape " + shape_text(shape) +
                           " would hold more than the importer's limit of " + count_text(MAX_FOLDED_VALUES) +
                           " folded values");
  }
  return *count;
}

// Counts only the value list that is_float selects; the other list is not looked at.
std::size_t elements_of(const Constant& constant) {
  return constant.is_float ? constant.floats.size() : constant.integers.size();
}

// The constant of `shape` holding source's elements at `indices`, in order.
Constant pick(const Constant& source, Shape shape, std::span<const std::size_t> indices) {
  // The result keeps the source's element type. Precondition: every index is below
  // elements_of(source); each caller derives the indices from the source's own shape, and an empty
  // list gives an empty constant of the given shape.
  Constant result{std::move(shape), source.is_float, {}, {}};
  if (source.is_float) {
    result.floats.reserve(indices.size());
    for (const std::size_t index : indices) result.floats.push_back(source.floats[index]);
  } else {
    result.integers.reserve(indices.size());
    for (const std::size_t index : indices) result.integers.push_back(source.integers[index]);
  }
  return result;
}

// Row-major strides of a shape.
std::vector<std::size_t> strides_of(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  // The last axis gets stride 1 and each earlier axis the product of all extents after it, so
  // shape {2,3,4} gives {12,4,1}. A rank-0 shape gives no strides.
  for (std::size_t axis = shape.size(); axis-- > 1;) strides[axis - 1] = strides[axis] * shape[axis];
  return strides;
}

// Calls visit(flat, coordinate) for every position of `shape` in row-major order.
template <class Visit>
void for_each_position(const Shape& shape, std::size_t count, const Visit& visit) {
  // Works like an odometer: visit first sees the current coordinate, then the last axis steps, and
  // any axis that reaches its extent wraps to 0 and carries into the axis before it. With shape
  // {2,3} the coordinates run (0,0), (0,1), (0,2), (1,0) and so on. Count must be the shape's
  // element count; a count of 0 visits nothing.
  std::vector<std::size_t> coordinate(shape.size(), 0);
  for (std::size_t flat = 0; flat < count; ++flat) {
    visit(flat, coordinate);
    for (std::size_t axis = shape.size(); axis-- > 0;) {
      if (++coordinate[axis] < shape[axis]) break;
      coordinate[axis] = 0;
    }
  }
}

// For each position of `target`, the flat index of the element of `source` broadcast onto it.
std::vector<std::size_t> broadcast_indices(const Shape& source, const Shape& target, std::size_t count) {
  const std::vector<std::size_t> strides = strides_of(source);
  // Source axes align with the target's trailing axes, so the target rank must be at least the
  // source rank, which a shape from broadcast_shape always has.
  const std::size_t offset = target.size() - source.size();
  std::vector<std::size_t> indices(count);
  for_each_position(target, count, [&](std::size_t flat, const std::vector<std::size_t>& coordinate) {
    std::size_t index = 0;
    for (std::size_t axis = 0; axis < source.size(); ++axis) {
      // An axis of extent 1 adds nothing, so its single element repeats along that target axis.
      // Example: source {3,1} on target {2,3,4} has offset 1 and strides {1,1}, and target
      // coordinate (1,2,3) maps to 2 * 1 = 2.
      if (source[axis] != 1) index += coordinate[offset + axis] * strides[axis];
    }
    indices[flat] = index;
  });
  return indices;
}

Folded<std::size_t> axis_in(std::int64_t axis, std::size_t rank) {
  const auto signed_rank = static_cast<std::int64_t>(rank);
  // Accepts -rank through rank - 1; a negative axis counts from the end, so -1 with rank 3 gives
  // 2. Rank 0 refuses every axis.
  if (axis < -signed_rank || axis >= signed_rank) {
    return std::unexpected("its axis " + std::to_string(axis) + " is outside the " + count_text(rank) + " axes");
  }
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

std::int64_t integer_attribute(const onnx::NodeProto& node, std::string_view name, std::int64_t otherwise) {
  // A missing attribute gives the default; a present one is read through i().
  const onnx::AttributeProto* attribute = find_attribute(node, name);
  return attribute == nullptr ? otherwise : attribute->i();
}

// ---- the folds ----

Folded<Constant> fold_gather(const onnx::NodeProto& node, const Constant& data, const Constant& indices) {
  // Indices must be integers; the data may be either type and the result keeps it.
  if (indices.is_float) return std::unexpected("its indices are not integers");
  auto axis = axis_in(integer_attribute(node, "axis", 0), data.shape.size());
  if (!axis) return std::unexpected(axis.error());
  const std::size_t extent = data.shape[*axis];
  // The result keeps the axes before `axis`, puts the whole indices shape in its place and keeps
  // the axes after it: data {4,5}, axis 1 and indices {2,3} give {4,2,3}.
  Shape shape(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(*axis));
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1, data.shape.end());
  auto count = folded_count(shape);
  if (!count) return std::unexpected(count.error());
  // An empty result returns here, before any index is range-checked.
  if (*count == 0) return pick(data, std::move(shape), {});
  std::vector<std::size_t> chosen;
  for (const std::int64_t index : indices.integers) {
    const auto signed_extent = static_cast<std::int64_t>(extent);
    // Each index must lie in [-extent, extent); a negative one counts from the end of the gathered
    // axis.
    if (index < -signed_extent || index >= signed_extent) {
      return std::unexpected("its index " + std::to_string(index) + " is outside axis " + count_text(*axis) + " of " +
                             shape_text(data.shape));
    }
    chosen.push_back(static_cast<std::size_t>(index < 0 ? index + signed_extent : index));
  }
  const std::vector<std::size_t> strides = strides_of(data.shape);
  // inner is the number of elements after the gathered axis and outer the number before it; the
  // count is nonzero here, so no extent is 0.
  const std::size_t inner = *axis + 1 < data.shape.size() ? strides[*axis] : 1;
  const std::size_t outer = velk_compiler::checked_elements(std::span(data.shape).first(*axis)).value_or(0);
  std::vector<std::size_t> source;
  source.reserve(*count);
  for (std::size_t o = 0; o < outer; ++o) {
    for (const std::size_t j : chosen) {
      // Each source index is (o * extent + j) * inner + i: for data {2,3,4} on axis 1, o = 1, j =
      // 2, i = 3 gives (3 + 2) * 4 + 3 = 23, the last element. The loop order (o, then chosen in
      // the indices' row-major order, then i) is the result's own row-major order.
      for (std::size_t i = 0; i < inner; ++i) source.push_back((o * extent + j) * inner + i);
    }
  }
  return pick(data, std::move(shape), source);
}

Folded<Constant> fold_concat(const onnx::NodeProto& node, std::span<const Constant* const> parts) {
  // fold_constants passes only non-null parts. The axis is checked against the first part's rank,
  // and every other part must match its type, its rank and each extent off that axis.
  if (parts.empty()) return std::unexpected("it joins nothing");
  const Constant& first = *parts[0];
  auto axis = axis_in(integer_attribute(node, "axis", 0), first.shape.size());
  if (!axis) return std::unexpected(axis.error());
  Shape shape = first.shape;
  // The joined axis starts at 0 and gathers each part's extent along it in the loop below.
  shape[*axis] = 0;
  for (const Constant* part : parts) {
    bool fits = part->is_float == first.is_float && part->shape.size() == first.shape.size();
    for (std::size_t a = 0; fits && a < shape.size(); ++a) fits = a == *axis || part->shape[a] == first.shape[a];
    if (!fits) {
      return std::unexpected("its operands " + shape_text(first.shape) + " and " + shape_text(part->shape) +
                             " do not join along axis " + count_text(*axis));
    }
    // Beyond the limit the count is refused below; stopping there keeps the sum from wrapping.
    if (part->shape[*axis] > MAX_FOLDED_VALUES - std::min(shape[*axis], MAX_FOLDED_VALUES)) {
      shape[*axis] = MAX_FOLDED_VALUES + 1;
      break;
    }
    shape[*axis] += part->shape[*axis];
  }
  auto count = folded_count(shape);
  if (!count) return std::unexpected(count.error());
  // A zero count yields an empty constant of the joined shape.
  if (*count == 0) return Constant{shape, first.is_float, {}, {}};
  Constant result{shape, first.is_float, {}, {}};
  // outer counts the positions before the joined axis; for each one, every part in turn
  // contributes its next contiguous block of its axis extent times the trailing extents.
  const std::size_t outer = velk_compiler::checked_elements(std::span(shape).first(*axis)).value_or(0);
  for (std::size_t o = 0; o < outer; ++o) {
    for (const Constant* part : parts) {
      // Example: parts {2,3} and {2,1} joined on axis 1 give outer 2 and blocks of 3 and 1, so the
      // result is part 0's first row, part 1's first row, then both second rows. The max keeps the
      // divisor from being 0.
      const std::size_t block = elements_of(*part) / std::max<std::size_t>(outer, 1);
      const auto begin = static_cast<std::ptrdiff_t>(o * block);
      const auto end = static_cast<std::ptrdiff_t>((o + 1) * block);
      if (part->is_float) {
        result.floats.insert(result.floats.end(), part->floats.begin() + begin, part->floats.begin() + end);
      } else {
        result.integers.insert(result.integers.end(), part->integers.begin() + begin, part->integers.begin() + end);
      }
    }
  }
  return result;
}

Folded<Constant> fold_slice(const Constant& data, std::span<const Constant* const> operands) {
  // Operands are data, starts and ends, then optional axes and steps; an absent axes or steps
  // operand is passed on as nullptr and slice_axes uses its default.
  if (operands.size() < 3 || operands[1] == nullptr || operands[2] == nullptr) {
    return std::unexpected("its starts or ends are missing");
  }
  auto axes = slice_axes(data.shape, *operands[1], *operands[2], operands.size() > 3 ? operands[3] : nullptr,
                         operands.size() > 4 ? operands[4] : nullptr);
  if (!axes) return std::unexpected(axes.error());
  Shape shape = data.shape;
  std::vector<std::int64_t> start(shape.size(), 0);
  std::vector<std::int64_t> step(shape.size(), 1);
  // Axes that are not sliced keep their full extent with start 0 and step 1.
  for (const AxisSlice& slice : *axes) {
    shape[slice.axis] = slice.count;
    start[slice.axis] = slice.start;
    step[slice.axis] = slice.step;
  }
  auto count = folded_count(shape);
  if (!count) return std::unexpected(count.error());
  const std::vector<std::size_t> strides = strides_of(data.shape);
  std::vector<std::size_t> source(*count);
  for_each_position(shape, *count, [&](std::size_t flat, const std::vector<std::size_t>& coordinate) {
    std::size_t index = 0;
    for (std::size_t a = 0; a < shape.size(); ++a) {
      // at = start + coordinate * step walks backwards for a negative step; slice_axes places the
      // start and sets the count so that every at lies in [0, extent), e.g. start 4, step -2,
      // count 3 reads 4, 2, 0.
      const std::int64_t at = start[a] + static_cast<std::int64_t>(coordinate[a]) * step[a];
      index += static_cast<std::size_t>(at) * strides[a];
    }
    source[flat] = index;
  });
  return pick(data, std::move(shape), source);
}

Folded<Constant> fold_cast(const onnx::NodeProto& node, const Constant& data) {
  // A missing `to` reads as 0, which matches none of the four accepted types and is refused below.
  const std::int64_t to = integer_attribute(node, "to", 0);
  Constant result{data.shape, true, {}, {}};
  if (to == onnx::TensorProto_DataType_FLOAT) {
    // A float operand is returned as it is; an integer operand is converted with static_cast,
    // which can round values above 2^24.
    if (data.is_float) return data;
    for (const std::int64_t value : data.integers) result.floats.push_back(static_cast<float>(value));
    return result;
  }
  const bool to_bool = to == onnx::TensorProto_DataType_BOOL;
  // INT64 and INT32 are both held as 64-bit integers, so an integer operand passes through
  // unchanged under either; BOOL maps every nonzero value to 1.
  if (to != onnx::TensorProto_DataType_INT64 && to != onnx::TensorProto_DataType_INT32 && !to_bool) {
    return std::unexpected("it casts to data type " + data_type_name(static_cast<std::int32_t>(to)) +
                           "; constants are folded as FLOAT, INT64, INT32 and BOOL");
  }
  result.is_float = false;
  if (!data.is_float) {
    result.integers = data.integers;
    if (to_bool) std::ranges::for_each(result.integers, [](std::int64_t& v) { v = v != 0 ? 1 : 0; });
    return result;
  }
  for (const float value : data.floats) {
    if (to_bool) {
      // Under BOOL a NaN compares unequal to 0 and so becomes 1.
      result.integers.push_back(value != 0.0F ? 1 : 0);
      continue;
    }
    // 2^63 is a float; every finite float below it in magnitude converts.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2233720368547758e18F) {
      return std::unexpected("it casts " + std::to_string(value) + ", which no integer holds");
    }
    // static_cast truncates towards zero, so -2.7 becomes -2.
    result.integers.push_back(static_cast<std::int64_t>(value));
  }
  return result;
}

Folded<Constant> fold_range(const Constant& start, const Constant& limit, const Constant& delta) {
  // All three operands must be single-element constants of one type; the count is computed in
  // double for both types.
  if (start.is_float != limit.is_float || start.is_float != delta.is_float || elements_of(start) != 1 ||
      elements_of(limit) != 1 || elements_of(delta) != 1) {
    return std::unexpected("its start, limit and delta are not three scalars of one type");
  }
  const auto value = [](const Constant& c) {
    return c.is_float ? static_cast<double>(c.floats[0]) : static_cast<double>(c.integers[0]);
  };
  const double first = value(start);
  const double step = value(delta);
  if (step == 0.0 || !std::isfinite(step) || !std::isfinite(first) || !std::isfinite(value(limit))) {
    return std::unexpected("its delta is 0 or a bound is not finite");
  }
  // The count is ceil((limit - start) / delta), and a quotient of 0 or less gives 0. Start 0,
  // limit 10, delta 3 gives ceil(3.33) = 4 values: 0, 3, 6, 9. Start 5, limit 0, delta -2 gives
  // ceil(2.5) = 3 values: 5, 3, 1.
  const double steps = std::ceil((value(limit) - first) / step);
  // The limit test comes before the conversion to size_t, so a huge quotient is refused rather
  // than converted.
  if (steps > static_cast<double>(MAX_FOLDED_VALUES)) {
    return std::unexpected("it would make more than the importer's limit of " + count_text(MAX_FOLDED_VALUES) +
                           " folded values");
  }
  const std::size_t count = steps > 0.0 ? static_cast<std::size_t>(steps) : 0;
  Constant result{{count}, start.is_float, {}, {}};
  for (std::size_t i = 0; i < count; ++i) {
    if (start.is_float) {
      // Each float value is start + i * delta, computed afresh so that rounding does not carry
      // from one value to the next.
      result.floats.push_back(start.floats[0] + static_cast<float>(i) * delta.floats[0]);
    } else {
      std::int64_t offset = 0;
      std::int64_t at = 0;
      // Both the product and the sum are checked, so any integer value that would not fit stops
      // the fold.
      if (__builtin_mul_overflow(static_cast<std::int64_t>(i), delta.integers[0], &offset) ||
          __builtin_add_overflow(start.integers[0], offset, &at)) {
        return std::unexpected(std::string("its values overflow 64 bits"));
      }
      result.integers.push_back(at);
    }
  }
  return result;
}

Folded<Constant> fold_constant_of_shape(const onnx::NodeProto& node, const Constant& shape_operand) {
  // The operand lists the result's extents, and each must be at least 0.
  if (shape_operand.is_float) return std::unexpected("its shape is not an integer tensor");
  Shape shape;
  for (const std::int64_t extent : shape_operand.integers) {
    if (extent < 0) return std::unexpected("its shape holds the negative extent " + std::to_string(extent));
    shape.push_back(static_cast<std::size_t>(extent));
  }
  auto count = folded_count(shape);
  if (!count) return std::unexpected(count.error());
  // With no `value` attribute the fill is a float 0; a given value must decode to exactly one
  // element, and its type becomes the result's type.
  Constant fill{{}, true, {0.0F}, {}};
  if (const onnx::AttributeProto* value = find_attribute(node, "value"); value != nullptr && value->has_t()) {
    auto decoded = decode_tensor(value->t(), "its value");
    if (!decoded || elements_of(*decoded) != 1) return std::unexpected("its value is not a tensor of one element");
    fill = std::move(*decoded);
  }
  // An index list of zeros repeats the fill's only element across the shape, e.g. six copies for
  // {2,3}.
  const std::vector<std::size_t> source(*count, 0);
  return pick(fill, std::move(shape), source);
}

Folded<Constant> fold_expand(const Constant& data, const Constant& target) {
  // The wanted shape is not taken as it stands: it is broadcast with the data shape, so data {3,1}
  // with wanted {2,1,4} gives {2,3,4}.
  if (target.is_float) return std::unexpected("its shape is not an integer tensor");
  Shape wanted;
  for (const std::int64_t extent : target.integers) {
    if (extent < 0) return std::unexpected("its shape holds the negative extent " + std::to_string(extent));
    wanted.push_back(static_cast<std::size_t>(extent));
  }
  const std::optional<Shape> shape = broadcast_shape(data.shape, wanted);
  if (!shape) {
    return std::unexpected("its operand " + shape_text(data.shape) + " does not broadcast to " + shape_text(wanted));
  }
  auto count = folded_count(*shape);
  if (!count) return std::unexpected(count.error());
  return pick(data, *shape, broadcast_indices(data.shape, *shape, *count));
}

Folded<Constant> fold_where(const Constant& condition, const Constant& x, const Constant& y) {
  // The result takes x's type; the condition may be of either type and counts as true when
  // nonzero.
  if (x.is_float != y.is_float) return std::unexpected("its two choices are of different types");
  // The shape is broadcast pairwise: the condition with x, then that result with y.
  std::optional<Shape> shape = broadcast_shape(condition.shape, x.shape);
  if (shape) shape = broadcast_shape(*shape, y.shape);
  if (!shape) {
    return std::unexpected("its operands " + shape_text(condition.shape) + ", " + shape_text(x.shape) + " and " +
                           shape_text(y.shape) + " do not broadcast");
  }
  auto count = folded_count(*shape);
  if (!count) return std::unexpected(count.error());
  // Each operand's flat index for every result position is worked out once, before the selection
  // loop.
  const auto from_condition = broadcast_indices(condition.shape, *shape, *count);
  const auto from_x = broadcast_indices(x.shape, *shape, *count);
  const auto from_y = broadcast_indices(y.shape, *shape, *count);
  Constant result{*shape, x.is_float, {}, {}};
  for (std::size_t i = 0; i < *count; ++i) {
    const bool chosen =
        condition.is_float ? condition.floats[from_condition[i]] != 0.0F : condition.integers[from_condition[i]] != 0;
    const Constant& from = chosen ? x : y;
    const std::size_t index = chosen ? from_x[i] : from_y[i];
    if (x.is_float) {
      result.floats.push_back(from.floats[index]);
    } else {
      result.integers.push_back(from.integers[index]);
    }
  }
  return result;
}

// Integer arithmetic with every overflow and division by zero refused.
Folded<std::int64_t> integer_operation(std::string_view type, std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  bool overflow = false;
  if (type == "Add") overflow = __builtin_add_overflow(a, b, &result);
  if (type == "Sub") overflow = __builtin_sub_overflow(a, b, &result);
  if (type == "Mul") overflow = __builtin_mul_overflow(a, b, &result);
  if (type == "Div") {
    if (b == 0) return std::unexpected(std::string("it divides an integer by zero"));
    // INT64_MIN / -1 is the one quotient that does not fit, so it counts as an overflow; otherwise
    // -7 / 2 gives -3.
    overflow = a == std::numeric_limits<std::int64_t>::min() && b == -1;
    result = overflow ? 0 : a / b;  // truncated towards zero
  }
  if (type == "Equal") result = a == b ? 1 : 0;
  if (overflow) return std::unexpected(std::string("its integer result overflows 64 bits"));
  return result;
}

Folded<Constant> fold_binary(std::string_view type, const Constant& a, const Constant& b) {
  if (a.is_float != b.is_float) return std::unexpected("its operands are of different types");
  // Both operands must share a type and broadcast to one shape.
  const std::optional<Shape> shape = broadcast_shape(a.shape, b.shape);
  if (!shape) {
    return std::unexpected("its operands " + shape_text(a.shape) + " and " + shape_text(b.shape) + " do not broadcast");
  }
  auto count = folded_count(*shape);
  if (!count) return std::unexpected(count.error());
  // Each operand is first expanded to the full shape, so the loops below index left and right with
  // one flat index.
  const Constant left = pick(a, *shape, broadcast_indices(a.shape, *shape, *count));
  const Constant right = pick(b, *shape, broadcast_indices(b.shape, *shape, *count));
  // Equal always yields integer 1s and 0s, even for float operands; the other types keep the
  // operands' type.
  Constant result{*shape, a.is_float && type != "Equal", {}, {}};
  if (!a.is_float) {
    for (std::size_t i = 0; i < *count; ++i) {
      auto value = integer_operation(type, left.integers[i], right.integers[i]);
      if (!value) return std::unexpected(value.error());
      result.integers.push_back(*value);
    }
    return result;
  }
  if (type == "Equal") {
    // Float Equal uses ==, so a NaN never equals anything, itself included.
    for (std::size_t i = 0; i < *count; ++i) result.integers.push_back(left.floats[i] == right.floats[i] ? 1 : 0);
    return result;
  }
  // The result is sized to the count before the kernels write into it.
  result.floats.resize(*count);
  if (type == "Add") velk_compiler::add_elements(left.floats, right.floats, result.floats);
  if (type == "Sub") velk_compiler::subtract_elements(left.floats, right.floats, result.floats);
  if (type == "Mul") velk_compiler::multiply_elements(left.floats, right.floats, result.floats);
  if (type == "Div") velk_compiler::divide_elements(left.floats, right.floats, result.floats);
  return result;
}

Folded<Constant> fold_unary(std::string_view type, const Constant& data) {
  // Integer operands reach here only for Neg and Abs; INT64_MIN is refused under both because its
  // negation does not fit.
  if (!data.is_float) {
    Constant result = data;
    for (std::int64_t& value : result.integers) {
      if (value == std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(std::string("its integer result overflows 64 bits"));
      }
      // Neg negates every value and Abs only the negative ones.
      value = type == "Neg" || value < 0 ? -value : value;
    }
    return result;
  }
  static constexpr std::array<std::pair<std::string_view, velk_compiler::ElementFunction>, 4> FUNCTIONS{{
      {"Neg", velk_compiler::ElementFunction::Neg},
      {"Abs", velk_compiler::ElementFunction::Abs},
      {"Sqrt", velk_compiler::ElementFunction::Sqrt},
      {"Reciprocal", velk_compiler::ElementFunction::Reciprocal},
  }};
  // The result starts as a copy of the data and the matching kernel overwrites its values; a type
  // matching none of the four entries leaves the copy unchanged.
  Constant result = data;
  for (const auto& [name, function] : FUNCTIONS) {
    if (name == type) velk_compiler::function_elements(function, data.floats, result.floats);
  }
  return result;
}

// folds_on_constants tests membership in this list; fold_constants dispatches each entry, and the
// five it does not match by name go to fold_binary.
constexpr std::array<std::string_view, 19> FOLDED{
    "Gather", "Unsqueeze", "Squeeze", "Concat", "Slice", "Cast", "Range", "ConstantOfShape", "Expand", "Equal", "Where",
    "Add",    "Sub",       "Mul",     "Div",    "Neg",   "Abs",  "Sqrt",  "Reciprocal"};

}  // namespace

// Broadcasts two shapes NumPy-style: axes align from the end, a missing axis counts as 1, and at
// each axis the two extents must be equal or one of them must be 1, with the result taking the
// other.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  Shape shape(std::max(a.size(), b.size()));
  for (std::size_t from_end = 1; from_end <= shape.size(); ++from_end) {
    const std::size_t x = from_end <= a.size() ? a[a.size() - from_end] : 1;
    const std::size_t y = from_end <= b.size() ? b[b.size() - from_end] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    // Example: {3,1} and {4} give {3,4}; an extent of 0 against 1 gives 0, while 0 against 3 is
    // refused.
    shape[shape.size() - from_end] = x == 1 ? y : x;
  }
  return shape;
}

bool folds_on_constants(std::string_view op_type) { return std::ranges::find(FOLDED, op_type) != FOLDED.end(); }

// Produces the 1-D integer list of extents from `start` up to `end`; both attributes count
// negatives from the end and are clamped into [0, rank], so this never fails.
Folded<Constant> shape_constant(const onnx::NodeProto& node, const Shape& shape) {
  const auto rank = static_cast<std::int64_t>(shape.size());
  const auto clamp = [&](std::int64_t at) { return std::clamp(at < 0 ? at + rank : at, std::int64_t{0}, rank); };
  const std::int64_t start = clamp(integer_attribute(node, "start", 0));
  const std::int64_t end = clamp(integer_attribute(node, "end", rank));
  // Example: shape {2,3,4,5} with start -3 and no end gives start 1, end 4 and the list {3,4,5};
  // an end at or before the start gives an empty list.
  Constant result{{static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0))}, false, {}, {}};
  for (std::int64_t axis = start; axis < end; ++axis) {
    result.integers.push_back(static_cast<std::int64_t>(shape[static_cast<std::size_t>(axis)]));
  }
  return result;
}

Folded<Shape> unsqueezed_shape(const Shape& from, std::span<const std::int64_t> axes) {
  // Axes name positions in the output, whose rank is the input rank plus the number of axes, so
  // they are checked against that larger rank.
  const std::size_t rank = from.size() + axes.size();
  std::vector<bool> inserted(rank, false);
  for (const std::int64_t raw : axes) {
    auto axis = axis_in(raw, rank);
    if (!axis) return std::unexpected(axis.error());
    // Two entries naming one position, such as -1 and rank - 1, are refused.
    if (inserted[*axis]) return std::unexpected("its axis " + std::to_string(raw) + " is given twice");
    inserted[*axis] = true;
  }
  Shape shape;
  std::size_t next = 0;
  // Inserted positions get extent 1 and the rest take the input's extents in order: {3,4} with
  // axes {0,-1} gives rank 4 and {1,3,4,1}.
  for (std::size_t axis = 0; axis < rank; ++axis) shape.push_back(inserted[axis] ? 1 : from[next++]);
  return shape;
}

Folded<Shape> squeezed_shape(const Shape& from, std::optional<std::span<const std::int64_t>> axes) {
  std::vector<bool> removed(from.size(), false);
  // With no axes every extent-1 axis is dropped; given axes must each have extent 1, and an axis
  // named twice is simply removed once.
  if (!axes) {
    for (std::size_t axis = 0; axis < from.size(); ++axis) removed[axis] = from[axis] == 1;
  } else {
    for (const std::int64_t raw : *axes) {
      auto axis = axis_in(raw, from.size());
      if (!axis) return std::unexpected(axis.error());
      if (from[*axis] != 1) {
        return std::unexpected("its axis " + std::to_string(raw) + " of " + shape_text(from) + " is not of extent 1");
      }
      removed[*axis] = true;
    }
  }
  Shape shape;
  for (std::size_t axis = 0; axis < from.size(); ++axis) {
    if (!removed[axis]) shape.push_back(from[axis]);
  }
  return shape;
}

Folded<std::vector<AxisSlice>> slice_axes(const Shape& shape, const Constant& starts, const Constant& ends,
                                          const Constant* axes, const Constant* steps) {
  // starts fixes the count n; ends, and axes and steps when given, must be integer lists of that
  // same length.
  const std::size_t n = starts.integers.size();
  const bool integers = !starts.is_float && !ends.is_float && (axes == nullptr || !axes->is_float) &&
                        (steps == nullptr || !steps->is_float);
  if (!integers || ends.integers.size() != n || (axes != nullptr && axes->integers.size() != n) ||
      (steps != nullptr && steps->integers.size() != n)) {
    return std::unexpected(std::string("its starts, ends, axes and steps are not integer lists of one length"));
  }
  std::vector<AxisSlice> slices;
  std::set<std::size_t> seen;
  for (std::size_t i = 0; i < n; ++i) {
    // Without axes, entry i slices axis i; each axis may appear only once.
    auto axis = axis_in(axes != nullptr ? axes->integers[i] : static_cast<std::int64_t>(i), shape.size());
    if (!axis) return std::unexpected(axis.error());
    if (!seen.insert(*axis).second) return std::unexpected("it slices axis " + count_text(*axis) + " twice");
    const std::int64_t step = steps != nullptr ? steps->integers[i] : 1;
    // The most negative step is refused because the count below negates the step.
    if (step == 0 || step == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected("its step " + std::to_string(step) + " along axis " + count_text(*axis) +
                             " takes no element");
    }
    // Extents fit in 63 bits: every tensor's element count fits a machine word and the graph
    // holds at most 2^63 bytes.
    const auto extent = static_cast<std::int64_t>(
        std::min<std::size_t>(shape[*axis], static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() / 2)));
    // place counts a negative position from the end; a position below -extent is first set to
    // -extent - 1, so adding the extent gives -1 and the clamp decides.
    const auto place = [&](std::int64_t at, std::int64_t low, std::int64_t high) {
      if (at < 0) at = at < -extent ? -extent - 1 : at;  // no overflow on adding the extent
      return std::clamp(at < 0 ? at + extent : at, low, high);
    };
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t count = 0;
    // A positive step clamps both ends into [0, extent]; a negative step clamps them into [-1,
    // extent - 1], where an end of -1 lets the slice run through element 0.
    if (step > 0) {
      start = place(starts.integers[i], 0, extent);
      end = place(ends.integers[i], 0, extent);
      // Example: extent 5, start 1, end 100, step 2 gives start 1, end 5 and count (5 - 1 - 1) / 2
      // + 1 = 2, the elements 1 and 3.
      count = end > start ? (end - start - 1) / step + 1 : 0;
    } else {
      start = place(starts.integers[i], -1, extent - 1);
      end = place(ends.integers[i], -1, extent - 1);
      // Example: extent 5, start -1, end -100, step -1 gives start 4, end -1 and count (4 + 1 - 1)
      // / 1 + 1 = 5, the elements 4 down to 0.
      count = start > end ? (start - end - 1) / -step + 1 : 0;
    }
    slices.push_back(AxisSlice{*axis, start, step, static_cast<std::size_t>(count)});
  }
  return slices;
}

Folded<std::optional<std::vector<std::int64_t>>> node_axes(const onnx::NodeProto& node, const Constant* operand,
                                                           std::int64_t opset) {
  // Before opset 13 the axes come from the `axes` attribute, and from 13 on from the second
  // operand; either way, absence gives an empty optional rather than an error.
  if (opset < 13) {
    const onnx::AttributeProto* attribute = find_attribute(node, "axes");
    if (attribute == nullptr) return std::nullopt;
    return std::vector<std::int64_t>(attribute->ints().begin(), attribute->ints().end());
  }
  if (operand == nullptr) return std::nullopt;
  if (operand->is_float) return std::unexpected(std::string("its axes are not integers"));
  return operand->integers;
}

Folded<Constant> fold_constants(const onnx::NodeProto& node, std::span<const Constant* const> operands,
                                std::int64_t opset) {
  const std::string& type = node.op_type();
  // required(count) holds when at least count operands exist and the first count of them are
  // non-null.
  const auto required = [&](std::size_t count) {
    return operands.size() >= count &&
           std::all_of(operands.begin(), operands.begin() + static_cast<std::ptrdiff_t>(count),
                       [](const Constant* c) { return c != nullptr; });
  };
  if (type == "Concat") {
    // Concat needs every operand present, however many there are.
    if (!required(operands.size())) return std::unexpected(std::string("an operand is missing"));
    return fold_concat(node, operands);
  }
  // Range and Where need three operands; Gather, Expand and the binary types need two; the rest
  // need one. Slice checks its own starts and ends, and the axes operand of Unsqueeze and Squeeze
  // is optional.
  const std::size_t needed = type == "Range" || type == "Where" ? 3
                             : type == "Gather" || type == "Expand" || type == "Equal" || type == "Add" ||
                                     type == "Sub" || type == "Mul" || type == "Div"
                                 ? 2
                                 : 1;
  if (!required(needed)) return std::unexpected("it takes " + count_text(needed) + " operands");
  const Constant& data = *operands[0];
  if (type == "Gather") return fold_gather(node, data, *operands[1]);
  if (type == "Slice") return fold_slice(data, operands);
  if (type == "Cast") return fold_cast(node, data);
  if (type == "Range") return fold_range(data, *operands[1], *operands[2]);
  if (type == "ConstantOfShape") return fold_constant_of_shape(node, data);
  if (type == "Expand") return fold_expand(data, *operands[1]);
  if (type == "Where") return fold_where(data, *operands[1], *operands[2]);
  if (type == "Unsqueeze" || type == "Squeeze") {
    auto axes = node_axes(node, operands.size() > 1 ? operands[1] : nullptr, opset);
    if (!axes) return std::unexpected(axes.error());
    // Squeeze with no axes drops every extent-1 axis; Unsqueeze with none is refused.
    Folded<Shape> shape = type == "Squeeze" ? squeezed_shape(data.shape, *axes)
                          : *axes           ? unsqueezed_shape(data.shape, **axes)
                                            : Folded<Shape>(std::unexpected(std::string("it gives no axes")));
    if (!shape) return std::unexpected(shape.error());
    // Only the shape changes: adding or removing extent-1 axes keeps the row-major order of the
    // values, so they are copied as they are.
    Constant result = data;
    result.shape = std::move(*shape);
    return result;
  }
  if (type == "Neg" || type == "Abs" || type == "Sqrt" || type == "Reciprocal") {
    // Integer operands are refused for Sqrt and Reciprocal.
    if (!data.is_float && type != "Neg" && type != "Abs") return std::unexpected(std::string("its operand is integer"));
    return fold_unary(type, data);
  }
  // Every type not matched above goes to fold_binary; of the FOLDED list these are Equal, Add,
  // Sub, Mul and Div.
  return fold_binary(type, data, *operands[1]);
}

}  // namespace velk_onnx::detail
