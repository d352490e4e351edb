// Arguments from Python, checked before any library call: integers that must fit the
// library's unsigned types, shapes, address windows and tensor references. Each comes in as
// the Python object itself (`Loose`), so that a wrong type or an out-of-range value is refused
// with the argument's name (TypeError, ValueError) rather than an anonymous overload mismatch,
// while the signature that help() shows still names the type Python code passes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "velk_compiler/graph.hpp"

namespace velk_python {

namespace py = pybind11;

// A Python argument taken as it is; `Tag::name` is the type help() shows for it.
template <class Tag>
struct Loose {
  py::object object;
};

struct IntTag {
  static constexpr auto name = py::detail::const_name("int");
};
struct ShapeTag {
  static constexpr auto name = py::detail::const_name("Sequence[int]");
};
struct WindowTag {
  static constexpr auto name = py::detail::const_name("tuple[int, int]");
};
struct TensorTag {
  static constexpr auto name = py::detail::const_name("Tensor | int | str");
};
struct RangesTag {
  static constexpr auto name = py::detail::const_name("Sequence[int | tuple[int, int]] | None");
};

using IntArgument = Loose<IntTag>;
using ShapeArgument = Loose<ShapeTag>;
using WindowArgument = Loose<WindowTag>;
using TensorArgument = Loose<TensorTag>;
using RangesArgument = Loose<RangesTag>;

// The integer (anything with __index__: int, numpy integers), refused with TypeError when the
// object is no integer and with ValueError "<what>: <value> is out of range (0 to <limit>)".
[[nodiscard]] std::uint64_t checked_unsigned(py::handle value, std::string_view what, std::uint64_t limit);

template <class T>
[[nodiscard]] T unsigned_argument(const IntArgument& value, std::string_view what) {
  return static_cast<T>(checked_unsigned(value.object, what, std::numeric_limits<T>::max()));
}

// A sequence of dimensions (a tuple, a list, any iterable of integers but a string).
[[nodiscard]] velk_compiler::Shape shape_argument(const ShapeArgument& value, std::string_view what);

// (base, limit): two 32-bit addresses.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> window_argument(const WindowArgument& value,
                                                                      std::string_view what);

// A tensor of `graph`: a Tensor record, an index, or the name of exactly one tensor. An index
// the graph did not issue is passed on for the library to refuse as it does.
[[nodiscard]] velk_compiler::TensorId tensor_argument(const velk_compiler::Graph& graph, const TensorArgument& value,
                                                      std::string_view what);

}  // namespace velk_python

namespace pybind11::detail {

template <class Tag>
struct type_caster<velk_python::Loose<Tag>> {
  PYBIND11_TYPE_CASTER(velk_python::Loose<Tag>, Tag::name);
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const velk_python::Loose<Tag>& source, return_value_policy, handle) {
    return source.object.inc_ref();
  }
};

}  // namespace pybind11::detail
