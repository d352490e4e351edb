// What the parts of the module share: the program object that `compile` returns, the type
// casters that show the libraries' ids as ints and their enumerations as the lower-case names
// of the schedule file, and the functions that add each part to the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string_view>

#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/exchange_lowering.hpp"
#include "velk_compiler/graph.hpp"
#include "velk_compiler/program.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_compiler/schedule.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_python {

namespace py = pybind11;

// A built program with its own copy of the graph it was built from: what a velk.Program holds,
// shared and never changed, so that nothing the caller does to the graph afterwards reaches it
// and its records can be handed out by reference.
struct Compiled {
  velk_compiler::Graph graph;
  velk_compiler::Program program;
};

// A program of the runnable plan and its own copy of the graph it computes.
struct RunnableCompiled {
  velk_compiler::Graph graph;
  velk_compiler::RunnableProgram program;
};

// The values of a dict {name: array} as the evaluator takes them, each array checked against
// its tensor's shape; `caller` begins each message ("evaluate: x: ...").
velk_compiler::TensorValues tensor_values(const velk_compiler::Graph& graph, const pybind11::dict& values,
                                          std::string_view caller);

// The values as a float32 array of the shape of the tensor of this name among `ids`.
pybind11::array_t<float> tensor_array(const velk_compiler::Graph& graph,
                                      const std::vector<velk_compiler::TensorId>& ids, const std::string& name,
                                      std::vector<float> values);

// The card the programs are built for, as velkc builds them.
const velk_exchange::Topology& r77();

void add_errors(py::module_& module);
void add_records(py::module_& module);
void add_graphs(py::module_& module);
void add_programs(py::module_& module);
void add_simulation(py::module_& module);

}  // namespace velk_python

namespace pybind11::detail {

// Tensor and operation ids are their index: an int in Python.
template <class Id>
struct index_caster {
  PYBIND11_TYPE_CASTER(Id, const_name("int"));
  bool load(handle, bool) { return false; }  // ids are read by the functions that take them
  static handle cast(const Id& id, return_value_policy, handle) { return PyLong_FromSize_t(id.index); }
};
template <>
struct type_caster<velk_compiler::TensorId> : index_caster<velk_compiler::TensorId> {};
template <>
struct type_caster<velk_compiler::OpId> : index_caster<velk_compiler::OpId> {};

// Enumerations are their lower-case names, as in the graph and schedule files.
template <class Enum, std::string_view (*Name)(Enum)>
struct name_caster {
  PYBIND11_TYPE_CASTER(Enum, const_name("str"));
  bool load(handle, bool) { return false; }
  static handle cast(Enum value, return_value_policy, handle) {
    const std::string_view name = Name(value);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  }
};
template <>
struct type_caster<velk_compiler::TensorKind>
    : name_caster<velk_compiler::TensorKind, velk_compiler::value_name<velk_compiler::TensorKind>> {};
template <>
struct type_caster<velk_compiler::Sharding>
    : name_caster<velk_compiler::Sharding, velk_compiler::value_name<velk_compiler::Sharding>> {};
template <>
struct type_caster<velk_compiler::ExchangeAddressing>
    : name_caster<velk_compiler::ExchangeAddressing, velk_compiler::value_name<velk_compiler::ExchangeAddressing>> {};

}  // namespace pybind11::detail
