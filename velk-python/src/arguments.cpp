/*
 * Turns loose Python objects into the unsigned integers, shapes, address windows and tensor ids
 * that the compiler library takes. A wrong type is refused with TypeError and a bad value with
 * ValueError, and each message starts with the argument's name. checked_unsigned does the integer
 * work for the others: shape_argument applies it to each element, window_argument to both members,
 * and tensor_argument to a plain index once a Tensor record and a name have been ruled out. None
 * of these functions keeps state, and the graph is only read, to resolve names.
 */
#include "arguments.hpp"

#include <cstddef>
#include <string>

namespace velk_python {
namespace {

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// True and False have __index__, but a flag given for a count or an address is a mistake.
bool is_integer(py::handle value) { return PyIndex_Check(value.ptr()) != 0 && !PyBool_Check(value.ptr()); }

}  // namespace

// Reads the value through __index__ once. It tries the signed 64-bit read first, which covers
// every value up to 2^63-1. Only a positive overflow falls back to the unsigned read, so a limit
// of UINT64_MAX still accepts 2^64-1. Negative values fall through to the ValueError.
std::uint64_t checked_unsigned(py::handle value, std::string_view what, std::uint64_t limit) {
  if (!is_integer(value)) throw py::type_error(std::string(what) + " must be an int, not " + type_name(value));
  // PyNumber_Index returns a new reference, so it is stolen; a null result means a Python error is
  // already pending.
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a valid result, so only PyErr_Occurred tells a failed read apart.
  if (small == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  // Example: 300 with a limit of 255 gives overflow 0 and small 300, which fails this test. It is
  // not a positive overflow either, so the call raises "<what>: 300 is out of range (0 to 255)".
  if (overflow == 0 && small >= 0 && static_cast<unsigned long long>(small) <= limit) {
    return static_cast<std::uint64_t>(small);
  }
  if (overflow > 0) {
    const unsigned long long large = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();  // beyond 64 bits: out of range like any other
    } else if (large <= limit) {
      return large;
    }
  }
  // The text uses the index object's str, so a numpy integer prints as its plain value.
  throw py::value_error(std::string(what) + ": " + std::string(py::str(index)) + " is out of range (0 to " +
                        std::to_string(limit) + ")");
}

velk_compiler::Shape shape_argument(const ShapeArgument& value, std::string_view what) {
  const py::handle sequence = value.object;
  // bytes iterate as ints, so without this test b"\x04\x08" would pass as the shape (4, 8).
  if (py::isinstance<py::str>(sequence) || py::isinstance<py::bytes>(sequence) ||
      !py::isinstance<py::iterable>(sequence)) {
    throw py::type_error(std::string(what) + " must be a sequence of ints, not " + type_name(sequence));
  }
  velk_compiler::Shape shape;
  for (const py::handle dimension : sequence) {
    // shape.size() is the position of the element being read, so the third element is labelled
    // "<what>[2]".
    const std::string place = std::string(what) + "[" + std::to_string(shape.size()) + "]";
    // A limit of SIZE_MAX means the cast to size_t never narrows.
    shape.push_back(static_cast<std::size_t>(checked_unsigned(dimension, place, SIZE_MAX)));
  }
  return shape;
}

std::pair<std::uint32_t, std::uint32_t> window_argument(const WindowArgument& value, std::string_view what) {
  const py::handle window = value.object;
  if (!py::isinstance<py::tuple>(window) && !py::isinstance<py::list>(window)) {
    throw py::type_error(std::string(what) + " must be a tuple (base, limit), not " + type_name(window));
  }
  const auto pair = py::reinterpret_borrow<py::sequence>(window);
  if (pair.size() != 2) {
    throw py::value_error(std::string(what) + " must be (base, limit), two addresses; " + std::to_string(pair.size()) +
                          " values given");
  }
  const std::string name(what);
  // Each member is checked against 32 bits under its own label; nothing here compares the base
  // with the limit.
  return {static_cast<std::uint32_t>(checked_unsigned(pair[0], name + " base", UINT32_MAX)),
          static_cast<std::uint32_t>(checked_unsigned(pair[1], name + " limit", UINT32_MAX))};
}

velk_compiler::TensorId tensor_argument(const velk_compiler::Graph& graph, const TensorArgument& value,
                                        std::string_view what) {
  const py::handle tensor = value.object;
  // A Tensor record's id is used as it stands, without checking that it belongs to this graph.
  if (py::isinstance<velk_compiler::Tensor>(tensor)) return tensor.cast<const velk_compiler::Tensor&>().id;
  if (py::isinstance<py::str>(tensor)) {
    const auto name = py::str(tensor).cast<std::string>();
    std::size_t found = 0;
    std::size_t count = 0;
    // Every tensor is scanned and the matches counted, so a duplicated name is refused rather than
    // resolved to its first holder.
    for (const velk_compiler::Tensor& candidate : graph.tensors) {
      if (candidate.name != name) continue;
      found = candidate.id.index;
      ++count;
    }
    // Example: two tensors named "x" give count 2 and the error "<what>: 2 tensors are named "x";
    // give the tensor or its index".
    if (count == 1) return velk_compiler::TensorId{found};
    throw py::value_error(
        std::string(what) + ": " +
        (count == 0 ? "no tensor is named \"" + name + "\""
                    : std::to_string(count) + " tensors are named \"" + name + "\"; give the tensor or its index"));
  }
  // is_integer turns away bools as well, so True is not read as tensor 1.
  if (!is_integer(tensor)) {
    throw py::type_error(std::string(what) + " must be a Tensor, an int or a str, not " + type_name(tensor));
  }
  return velk_compiler::TensorId{static_cast<std::size_t>(checked_unsigned(tensor, what, SIZE_MAX))};
}

}  // namespace velk_python
