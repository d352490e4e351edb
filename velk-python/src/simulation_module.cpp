// velk.simulate: a compiled program run on the simulated chip, its launches and faults as dicts.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "forwarded_log.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_python {
namespace {

py::dict launch_figures(const velk_sim::LaunchRecord& launch) {
  py::dict figures;
  figures["phase"] = launch.phase;
  figures["launch"] = launch.launch;
  figures["planned_cycles"] = launch.planned_cycles;
  figures["simulated_cycles"] = launch.simulated_cycles;
  figures["sends"] = launch.sends;
  figures["receives"] = launch.receives;
  figures["words"] = launch.words;
  return figures;
}

py::dict fault_figures(const velk_sim::Fault& fault) {
  py::dict figures;
  figures["kind"] = std::string(velk_sim::fault_kind_name(fault.kind));
  figures["phase"] = fault.phase;
  figures["launch"] = fault.launch;
  figures["tile"] = fault.tile;
  figures["word"] = fault.word;
  figures["cycle"] = fault.cycle;
  figures["detail"] = fault.detail;
  figures["text"] = velk_sim::to_string(fault);
  return figures;
}

py::dict simulate(const Compiled& compiled, bool all_faults) {
  const velk_sim::Simulation simulation =
      released([&] { return velk_sim::simulate(compiled.program, r77(), velk_sim::SimulateOptions{all_faults}); });
  py::dict result;
  result["clean"] = simulation.clean();
  result["planned_cycles"] = simulation.planned_cycles;
  result["simulated_cycles"] = simulation.simulated_cycles;
  py::list launches;
  for (const velk_sim::LaunchRecord& launch : simulation.launches) launches.append(launch_figures(launch));
  result["launches"] = launches;
  py::list faults;
  for (const velk_sim::Fault& fault : simulation.faults) faults.append(fault_figures(fault));
  result["faults"] = faults;
  return result;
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
