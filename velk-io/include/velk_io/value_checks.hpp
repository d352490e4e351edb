// Checks of tensor values that velkc run and the Python module make alike, written once:
// values that are not finite (NaN or infinity) in an input or an output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velk_compiler/graph.hpp"

namespace velk_io {

// "input \"x\": 2 of 6 values are not finite (NaN or infinity), the first at [0, 2]", for
// `role` "input" and the tensor's name and shape; nothing when every value is finite. The
// position is the first such value's index along each axis of `shape` (C order); values that
// do not fill the shape are placed by their flat index.
[[nodiscard]] std::optional<std::string> non_finite_warning(std::string_view role, std::string_view name,
                                                            const velk_compiler::Shape& shape,
                                                            std::span<const float> values);

}  // namespace velk_io
