// velk.simulate: a compiled program run on the simulated chip, its launches and faults as dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "bindings.hpp"
#include "errors.hpp"
#include "forwarded_log.hpp"
#include "record_dicts.hpp"
#include "velk_sim/runnable_simulator.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_python {
namespace {

// Gives one key per field of the Simulation's field list, in that order, with nested records as
// dicts, lists as lists and enumerations as their names.
py::dict simulation_dict(const velk_sim::Simulation& simulation) { return record_dict(simulation); }

// threads: None is every core the machine reports.
py::dict simulate(const py::object& program, bool all_faults, const std::optional<py::dict>& values,
                  std::optional<std::size_t> threads) {
  // A machine that reports 0 cores still gets 1 thread, through the max, so threads=None never
  // asks for zero.
  const velk_sim::SimulateOptions options{all_faults,
                                          threads.value_or(std::max(1U, std::thread::hardware_concurrency()))};
  if (py::isinstance<RunnableCompiled>(program)) {
    const auto& compiled = program.cast<const RunnableCompiled&>();
    if (!values) throw py::type_error("simulate: a runnable program needs values={name: array}");
    // The arrays are read from the Python dict here, before the GIL is released, because that
    // needs Python objects and the released call below must not touch them.
    const velk_compiler::TensorValues given = tensor_values(compiled.graph, *values, "simulate");
    velk_compiler::Result<velk_sim::RunnableSimulation> run =
        released([&] { return velk_sim::simulate_runnable(compiled.program, r77(), given, options); });
    // A failed run becomes a Python exception, so the result dict below is only built from a
    // successful run.
    if (!run) raise_error(run.error());
    py::dict result = simulation_dict(run->simulation);
    py::dict outputs;
    // Each output vector is moved into its array since `run` is not read again; the graph's
    // outputs list decides each array's shape.
    for (auto& [name, output] : run->outputs) {
      outputs[py::str(name)] = tensor_array(compiled.graph, compiled.graph.outputs, name, std::move(output));
    }
    result["outputs"] = outputs;
    return result;
  }
  if (!py::isinstance<Compiled>(program)) {
    throw py::type_error("simulate: give a velk.Program or a velk.RunnableProgram");
  }
  const auto& compiled = program.cast<const Compiled&>();
  // Passing values to a plain program raises instead of ignoring them.
  if (values) throw py::type_error("simulate: values= is for a runnable program; the shares plan computes nothing");
  return simulation_dict(released([&] { return velk_sim::simulate(compiled.program, r77(), options); }));
}

}  // namespace

void add_simulation(py::module_& module) {
  // Only `program` can be passed by position; the kw_only marker makes the other three
  // keyword-only.
  module.def("simulate", &simulate, py::arg("program"), py::kw_only(), py::arg("all_faults") = false,
             py::arg("values") = py::none(), py::arg("threads") = py::none(),
             R"(Runs the program on the simulated chip from its tiles' words, as velkc simulate does.

Returns a dict: clean, planned_cycles, simulated_cycles, launches (per exchange launch {phase,
launch, planned_cycles, simulated_cycles, sends, receives, words}) and faults (each {kind, phase,
launch, tile, word, cycle, detail, text}). The first fault ends the run unless all_faults is
true. The GIL is released while it runs.

A velk.RunnableProgram runs on values={name: array} for every input and weight, and the dict
holds its outputs too: outputs {name: array}, read back from the tiles. Its tiles' kernel steps
run on `threads` threads (None: every core; 0 counts as 1), with the same result on any number.)");
}

}  // namespace velk_python
