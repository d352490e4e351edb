// Records that Python receives as dicts rather than as classes (the compile summary, the
// simulator's runs): a key per
// field of the record's list (velk_compiler/fields.hpp), under its Python name and in the list's
// order. The type stub describes each such dict as a TypedDict written from the same list.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "bindings.hpp"
#include "velk_compiler/fields.hpp"

namespace velk_python {

template <class T>
py::object python_value(const T& value);

template <velk_compiler::Described Record>
py::dict record_dict(const Record& record) {
  py::dict values;
  velk_compiler::for_each_field<Record>(
      [&](const auto& f) { values[py::str(f.python().data(), f.python().size())] = python_value(f.of(record)); });
  return values;
}

// A record as its dict, a list as a list, an optional as its value or None, an enumeration as
// its value's name, anything else as pybind11 casts it.
template <class T>
py::object python_value(const T& value) {
  if constexpr (velk_compiler::Described<T>) {
    return record_dict(value);
  } else if constexpr (velk_compiler::is_optional_v<T>) {
    return value ? python_value(*value) : py::none();
  } else if constexpr (velk_compiler::Named<T>) {
    const std::string_view name = velk_compiler::value_name(value);
    return py::str(name.data(), name.size());
  } else if constexpr (requires { value.begin(); } && !std::is_same_v<T, std::string>) {
    py::list items;
    for (const auto& item : value) items.append(python_value(item));
    return items;
  } else {
    return py::cast(value);
  }
}

}  // namespace velk_python
