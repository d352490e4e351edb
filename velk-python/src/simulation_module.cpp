// velk.simulate: a compiled program run on the simulated chip, its launches and faults as dicts.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "forwarded_log.hpp"
#include "record_dicts.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_python {
namespace {

py::dict simulate(const Compiled& compiled, bool all_faults) {
  const velk_sim::Simulation simulation =
      released([&] { return velk_sim::simulate(compiled.program, r77(), velk_sim::SimulateOptions{all_faults}); });
  return record_dict(simulation);
}

}  // namespace

void add_simulation(py::module_& module) {
  module.def("simulate", &simulate, py::arg("program"), py::kw_only(), py::arg("all_faults") = false,
             R"(Runs the program on the simulated chip from its tiles' words, as velkc simulate does.

Returns a dict: clean, planned_cycles, simulated_cycles, launches (per exchange launch {phase,
launch, planned_cycles, simulated_cycles, sends, receives, words}) and faults (each {kind, phase,
launch, tile, word, cycle, detail, text}). The first fault ends the run unless all_faults is
true. The GIL is released while it runs.)");
}

}  // namespace velk_python
