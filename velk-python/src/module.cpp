// The Python module velk: the compiler, its files and its views for Python programs.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "forwarded_log.hpp"

PYBIND11_MODULE(velk, module) {
  namespace py = pybind11;
  module.doc() = R"(velk: the Velk compiler for Python.

Build or load a graph (Graph, encoder_graph, encoder_stack, read_graph, import_onnx), compile it
for a tile count (compile, which returns a Program: the schedule, the lowered exchanges, every
tile's program and command stream), check it (verify), look at its figures (Program.summary),
write what velkc writes (Program.write_files, write_trace, write_report), run it on the simulated
chip (simulate) and run a graph on the host (evaluate). Errors are velk.CompileError, velk.OnnxError and velk.IoError.

Log events go to the logger "velk" when logging is configured for them
(logging.basicConfig(level=logging.DEBUG), for instance), each event's fields as attributes of
its record; progress goes to "velk.progress" once its level is lowered to INFO
(logging.getLogger("velk.progress").setLevel(logging.INFO)).)";
  velk_python::add_errors(module);
  velk_python::add_records(module);
  velk_python::add_graphs(module);
  velk_python::add_programs(module);
  velk_python::add_simulation(module);
  module.attr("TRACE") = velk_python::PYTHON_TRACE_LEVEL;
  // A library's logger has a handler that drops what reaches it, so that its warnings are not
  // printed on standard error unless the program configures logging. Progress (dozens of
  // records a compile) is for programs that show it, which lower its logger's level to INFO.
  const py::module_ logging = py::module_::import("logging");
  logging.attr("getLogger")("velk").attr("addHandler")(logging.attr("NullHandler")());
  logging.attr("getLogger")("velk.progress").attr("setLevel")(logging.attr("WARNING"));
}
