// Checks of tensor values.
#include "velk_io/value_checks.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace velk_io {
namespace {

// The flat C-order index as one index per axis, when the shape holds it.
std::vector<std::size_t> position_in(const velk_compiler::Shape& shape, std::size_t flat) {
  // Peels axes from the last, so the last index varies fastest. For shape [2, 3] and flat index 4,
  // the last axis gets 4 % 3 = 1 and leaves 1, and the first gets 1 % 2 = 1, giving [1, 1].
  std::vector<std::size_t> position(shape.size());
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    position[axis] = flat % shape[axis];
    flat /= shape[axis];
  }
  return position;
}

}  // namespace

std::optional<std::string> non_finite_warning(std::string_view role, std::string_view name,
                                              const velk_compiler::Shape& shape, std::span<const float> values) {
  std::size_t count = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    if (count == 0) first = i;
    ++count;
  }
  if (count == 0) return std::nullopt;
  const std::optional<std::size_t> elements = velk_compiler::checked_elements(shape);
  // A positive count means the values are non-empty, so an element count equal to their size also
  // rules out a zero axis, which position_in would divide by. Otherwise the bare flat index is
  // shown.
  const bool fits = elements && *elements == values.size() && !shape.empty();
  const std::vector<std::size_t> position = fits ? position_in(shape, first) : std::vector<std::size_t>{first};
  return std::string(role) + " \"" + std::string(name) + "\": " + std::to_string(count) + " of " +
         std::to_string(values.size()) + (values.size() == 1 ? " value " : " values ") + (count == 1 ? "is" : "are") +
         " not finite (NaN or infinity), the first at " + velk_compiler::shape_text(position);
}

}  // namespace velk_io
