/*
 * Checks non_finite_warning. It gives a warning only when some values are NaN or infinite, saying
 * how many there are and where the first one sits.
 */
#include "velk_io/value_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velk_io {
namespace {

constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
constexpr float INFINITE = std::numeric_limits<float>::infinity();

TEST(NonFiniteWarning, CountsAndPlacesTheFirst) {
  const struct {
    velk_compiler::Shape shape;
    std::vector<float> values;
    std::optional<std::string> warning;
  } cases[] = {
      {{2, 3}, {0, 1, 2, 3, 4, 5}, std::nullopt},
      {{2, 3}, {0, 1, 2, 3, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}, std::nullopt},
      {{2, 3},
       {0, 1, 2, NAN_VALUE, 4, -INFINITE},
       "input \"x\": 2 of 6 values are not finite (NaN or infinity), the first at [1, 0]"},
      {{2, 3},
       {INFINITE, 1, 2, 3, 4, 5},
       "input \"x\": 1 of 6 values is not finite (NaN or infinity), the first at [0, 0]"},
      {{1}, {NAN_VALUE}, "input \"x\": 1 of 1 value is not finite (NaN or infinity), the first at [0]"},
      {{2, 2}, {0, 1, NAN_VALUE}, "input \"x\": 1 of 3 values is not finite (NaN or infinity), the first at [2]"},
      {{2, 3}, {}, std::nullopt},
  };
  // The first position is given as an index into the shape: value 3 of a 2 x 3 shape is [1, 0].
  // When the value count does not fill the shape (3 values for 2 x 2), the position is flat, [2].
  // The largest finite floats and an empty list give no warning.
  for (const auto& c : cases) EXPECT_EQ(non_finite_warning("input", "x", c.shape, c.values), c.warning);
}

}  // namespace
}  // namespace velk_io
