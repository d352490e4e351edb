/*
 * Creates velk's Python exception classes and raises them from the compiler, ONNX and I/O
 * libraries' errors. add_errors puts velk.Error and its three subclasses on the module. Each
 * raise_error overload renders the error's text and gathers its parts into a dict. raise_exception
 * then looks the class up on the imported velk module, sets the attributes on a new instance and
 * throws error_already_set, which pybind11 hands to Python as the pending exception. add_errors
 * must therefore have run on the module named velk before anything is raised.
 */
#include "errors.hpp"

#include "bindings.hpp"

namespace velk_python {
namespace {

// The switch covers all three kinds; the trailing return is reached only for a value outside the
// enumeration.
std::string_view compile_kind_name(velk_compiler::CompileError::Kind kind) {
  switch (kind) {
    case velk_compiler::CompileError::Kind::Graph: return "graph";
    case velk_compiler::CompileError::Kind::Memory: return "memory";
    case velk_compiler::CompileError::Kind::Exchange: return "exchange";
  }
  return "graph";
}

// The exception `name` of the module, made with `text` and given `attributes`.
[[noreturn]] void raise_exception(const char* name, const std::string& text, const py::dict& attributes) {
  // The class is looked up by name on the velk module at each raise; import returns the module
  // that is already loaded.
  const py::object type = py::module_::import("velk").attr(name);
  const py::object exception = type(text);
  // The attributes are set after construction because the exception type takes only the text.
  for (const auto& [key, value] : attributes) py::setattr(exception, key, value);
  // Passing the instance itself makes Python raise this object, attributes included, rather than
  // build a new one from the type.
  PyErr_SetObject(type.ptr(), exception.ptr());
  throw py::error_already_set();
}

}  // namespace

void raise_error(const velk_compiler::CompileError& error, std::string explanation) {
  // text is the library's full rendering. message is the raw message or, for an exchange failure,
  // the exchange library's own rendering of its error.
  const std::string text = velk_compiler::to_string(error);
  const velk_exchange::ExchangeError* exchange = error.exchange_error();
  py::dict attributes;
  attributes["kind"] = compile_kind_name(error.kind());
  attributes["message"] = exchange != nullptr ? velk_exchange::to_string(*exchange) : error.message();
  // An empty explanation falls back to the full text, so the attribute is never empty.
  attributes["explanation"] = explanation.empty() ? text : std::move(explanation);
  raise_exception("CompileError", text, attributes);
}

void raise_error(const velk_onnx::OnnxError& error, const std::string& path) {
  const std::string text = velk_onnx::to_string(error);
  py::dict attributes;
  // Every kind other than Unsupported is reported as "unreadable".
  attributes["kind"] = error.kind == velk_onnx::OnnxError::Kind::Unsupported ? "unsupported" : "unreadable";
  attributes["message"] = error.message;
  attributes["path"] = path;
  // Example: with path "m.onnx", the text "m.onnx: bad header" is kept as it is, while "bad
  // header" becomes "m.onnx: bad header".
  raise_exception("OnnxError", text.starts_with(path + ": ") ? text : path + ": " + text, attributes);
}

void raise_error(const velk_io::IoError& error, const std::string& path) {
  std::string text = velk_io::to_string(error);
  // The path is prefixed only when one is given and the error's place is not already that path.
  if (!path.empty() && error.place != path) text = path + ": " + text;
  py::dict attributes;
  attributes["place"] = error.place;
  attributes["message"] = error.message;
  // When there is no path, the attribute is None rather than an empty string.
  attributes["path"] = path.empty() ? py::object(py::none()) : py::object(py::str(path));
  raise_exception("IoError", text, attributes);
}

void add_errors(py::module_& module) {
  // PyErr_NewExceptionWithDoc returns a new reference, which is stolen. The dotted name gives each
  // class module "velk" and its short name.
  const auto add = [&](const char* name, const char* doc, py::handle base) {
    const std::string qualified = std::string("velk.") + name;
    const auto type =
        py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr));
    if (!type) throw py::error_already_set();
    module.add_object(name, type);
    return type;
  };
  // The base is created first so that the three subclasses can derive from it.
  const py::object base =
      add("Error", "The base of every error velk raises for what the libraries refuse.", PyExc_Exception);
  add("CompileError",
      "A graph, its compilation, evaluation or verification was refused.\n\n"
      "Attributes:\n"
      "    kind: \"graph\" (building, validation, options, evaluation, the verifier), \"memory\"\n"
      "        (a region that does not fit) or \"exchange\" (the exchange fabric refused a plan).\n"
      "    message: the compiler's message, exactly as velkc prints it after \"<kind>: \".\n"
      "    explanation: what velkc prints for the failure: the error, for a memory error the\n"
      "        region and the regions live beside it, for invalid options which option and why.",
      base);
  add("OnnxError",
      "An ONNX model could not be imported.\n\n"
      "Attributes:\n"
      "    kind: \"unreadable\" (not a model, or the file cannot be read) or \"unsupported\"\n"
      "        (a model holding something the importer does not map; the message names the node).\n"
      "    message: the importer's message, exactly (an error about the file itself starts with its path).\n"
      "    path: the model's file.",
      base);
  add("IoError",
      "A file could not be read or written, or its contents are not what velk reads.\n\n"
      "Attributes:\n"
      "    place: where in the file (\"line 3, column 7\", \"tensors[0].shape[1]\") or the file\n"
      "        itself; empty when nothing more precise applies.\n"
      "    message: the reader's or writer's message, exactly.\n"
      "    path: the file the error is about, or None.",
      base);
}

}  // namespace velk_python
