// Folding at import time: the operators of shape computations, and arithmetic on constants,
// evaluated where their operands are constants, so that the graph only ever receives their
// results as constants. The rules for Slice, Unsqueeze and Squeeze are shared with the import of
// computed values, which become the graph's slices and reshapes.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model_index.hpp"
#include "velk_compiler/graph.hpp"

namespace velk_onnx::detail {

// A fold's result, or why it is refused in words that follow the node's text ("its index 5 is
// outside axis 0 of [3]").
template <class T>
using Folded = std::expected<T, std::string>;

// Whether nodes of `op_type` are folded when every operand is a constant.
bool folds_on_constants(std::string_view op_type);

// The node's result from its operands, all constants; an optional operand left out is nullptr.
[[nodiscard]] Folded<Constant> fold_constants(const onnx::NodeProto& node, std::span<const Constant* const> operands,
                                              std::int64_t opset);

// NumPy's broadcast of two shapes (aligned at the end, a dimension of 1 stretching), or nothing
// when they do not broadcast.
[[nodiscard]] std::optional<velk_compiler::Shape> broadcast_shape(const velk_compiler::Shape& a,
                                                                  const velk_compiler::Shape& b);

// The result of a Shape node on a value of `shape`, with its start and end attributes.
[[nodiscard]] Folded<Constant> shape_constant(const onnx::NodeProto& node, const velk_compiler::Shape& shape);

// The shape after Unsqueeze inserts dimensions of 1 at `axes` (negative ones counted from the end
// of the result).
[[nodiscard]] Folded<velk_compiler::Shape> unsqueezed_shape(const velk_compiler::Shape& from,
                                                            std::span<const std::int64_t> axes);

// The shape after Squeeze removes the dimensions of 1 at `axes`, or every dimension of 1 when
// no axes are given.
[[nodiscard]] Folded<velk_compiler::Shape> squeezed_shape(const velk_compiler::Shape& from,
                                                          std::optional<std::span<const std::int64_t>> axes);

// One axis of a Slice, clamped by ONNX's rules: the elements start, start + step, … (count of
// them; step is never 0).
struct AxisSlice {
  std::size_t axis = 0;
  std::int64_t start = 0;
  std::int64_t step = 1;
  std::size_t count = 0;
};

// The axes a Slice node takes (starts, ends and the optional axes and steps are its operands
// 1 to 4) on a value of `shape`, each axis once.
[[nodiscard]] Folded<std::vector<AxisSlice>> slice_axes(const velk_compiler::Shape& shape, const Constant& starts,
                                                        const Constant& ends, const Constant* axes,
                                                        const Constant* steps);

// The axes a Unsqueeze or Squeeze node gives: from its attribute before opset 13, else from its
// second operand (nullptr when left out); nothing when it gives none.
[[nodiscard]] Folded<std::optional<std::vector<std::int64_t>>> node_axes(const onnx::NodeProto& node,
                                                                         const Constant* operand, std::int64_t opset);

}  // namespace velk_onnx::detail
