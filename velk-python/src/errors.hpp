// The libraries' errors as Python exceptions. Each library error becomes one exception of the
// module, raised with the error's parts as attributes and the library's rendering as its text:
//   velk.CompileError  kind ("graph", "memory" or "exchange"), message, explanation
//   velk.OnnxError     kind ("unreadable" or "unsupported"), message, path
//   velk.IoError       place, message, path
// all three subclasses of velk.Error. Raised only with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "velk_compiler/error.hpp"
#include "velk_io/error.hpp"
#include "velk_onnx/onnx_import.hpp"

namespace velk_python {

namespace py = pybind11;

// `explanation` is what a person reads to see why (for a memory error, the regions beside the
// one that did not fit); the error's own text when empty.
[[noreturn]] void raise_error(const velk_compiler::CompileError& error, std::string explanation = "");
// `path` is the file the error is about, put before the text when the error does not name it.
[[noreturn]] void raise_error(const velk_onnx::OnnxError& error, const std::string& path);
[[noreturn]] void raise_error(const velk_io::IoError& error, const std::string& path = "");

}  // namespace velk_python
