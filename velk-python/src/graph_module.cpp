// Graphs from Python: the builder, the encoder workloads, graph files, ONNX models and the
// golden evaluation on the host.
#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "forwarded_log.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/operation_kinds.hpp"
#include "velk_io/files.hpp"
#include "velk_io/graph_json.hpp"
#include "velk_io/option_explanations.hpp"
#include "velk_io/text_format.hpp"
#include "velk_io/value_checks.hpp"
#include "velk_onnx/onnx_import.hpp"

namespace velk_python {
namespace {

namespace vc = velk_compiler;

template <class T>
T value_or_raise(vc::Result<T> result) {
  // raise_error never returns, so the dereference below runs only on success.
  if (!result) raise_error(result.error());
  return std::move(*result);
}

// The tensor the builder appended, as the record Python code holds.
vc::Tensor appended(const vc::Graph& graph, vc::Result<vc::TensorId> result) {
  // The record is copied out of graph.tensors, so the Tensor that Python holds is a snapshot taken
  // at the time of the append.
  return graph.tensors[value_or_raise(std::move(result)).index];
}

// The values as a float32 array of the shape, owning them without a copy.
py::array_t<float> float_array(std::vector<float> values, const vc::Shape& shape) {
  // The vector is moved to the heap, and its data pointer is taken while unique_ptr still owns it.
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  float* data = owned->data();
  const py::capsule owner(owned.get(), [](void* pointer) { delete static_cast<std::vector<float>*>(pointer); });
  // The release comes only after the capsule is built: if building it throws, unique_ptr still
  // frees the vector. From here on, the capsule deletes it when numpy drops the array.
  static_cast<void>(owned.release());
  // The array reads values.size() floats in C order through this shape, so the product of the
  // shape must equal that count.
  return py::array_t<float>(std::vector<py::ssize_t>(shape.begin(), shape.end()), data, owner);
}

// The values of the tensor named `name` among `ids` as an array of its shape.
}  // namespace

py::array_t<float> tensor_array(const vc::Graph& graph, const std::vector<vc::TensorId>& ids, const std::string& name,
                                std::vector<float> values) {
  for (const vc::TensorId id : ids) {
    // The first tensor among ids that carries the name supplies the shape.
    if (graph.tensors[id.index].name == name) return float_array(std::move(values), graph.tensors[id.index].shape);
  }
  // Example: 6 values under a name that no tensor in ids carries give a flat array of shape (6,).
  const vc::Shape flat{values.size()};  // no such tensor: the libraries never give one
  return float_array(std::move(values), flat);
}

namespace {

vc::Graph encoder(const IntArgument& layers, const IntArgument& sequence, const IntArgument& hidden,
                  const IntArgument& heads, const IntArgument& feed_forward) {
  // Every dimension is checked and named before any library call.
  const vc::EncoderConfig config{.sequence = unsigned_argument<std::size_t>(sequence, "sequence"),
                                 .hidden = unsigned_argument<std::size_t>(hidden, "hidden"),
                                 .heads = unsigned_argument<std::size_t>(heads, "heads"),
                                 .feed_forward = unsigned_argument<std::size_t>(feed_forward, "feed_forward")};
  const auto count = unsigned_argument<std::size_t>(layers, "layers");
  // The encoder is built without the GIL, and its log events are forwarded.
  vc::Result<vc::Graph> graph = released([&] { return vc::encoder_stack(config, count); });
  if (!graph) {
    // The explanation appends the encoder's own account of the dimensions, spelled as Python
    // keyword arguments, to the error text.
    raise_error(graph.error(), vc::to_string(graph.error()) + "\n" +
                                   velk_io::encoder_explanation(config, count, velk_io::OptionSpelling::Python));
  }
  return std::move(*graph);
}

// What import_onnx returns.
struct OnnxModel {
  py::object graph;
  py::dict weights;
  py::list notes;
};

OnnxModel import_onnx(const std::filesystem::path& path, bool drop_batch, bool gelu_erf_as_tanh) {
  const velk_onnx::ImportOptions options{.drop_batch = drop_batch, .gelu_erf_as_tanh = gelu_erf_as_tanh};
  velk_onnx::Result<velk_onnx::ImportedModel> imported =
      released([&] { return velk_onnx::import_onnx_file(path, options); });
  if (!imported) raise_error(imported.error(), path.string());
  std::vector<vc::TensorId> declared;
  // The declared tensors are those with no producer (inputs and weights); each weight array takes
  // its shape from them.
  for (const vc::Tensor& tensor : imported->graph.tensors) {
    if (!tensor.producer) declared.push_back(tensor.id);
  }
  OnnxModel model;
  for (auto& [name, values] : imported->weights) {
    // Each weight's values are moved into its array without a copy.
    model.weights[py::str(name)] = tensor_array(imported->graph, declared, name, std::move(values));
  }
  for (const std::string& note : imported->notes) model.notes.append(note);
  // The graph is cast last because building the weights above reads imported->graph.
  model.graph = py::cast(std::move(imported->graph));
  return model;
}

// The value given for `name`, checked as velkc run checks an .npy file: for a declared tensor,
// an array of exactly its shape and of a real floating type (float32, or float64 converted to
// float32 as numpy's astype does); anything else a TypeError or ValueError naming the tensor.
// A name that is no declared tensor's is left for the evaluator to refuse.
std::vector<float> checked_value(const vc::Graph& graph, const std::string& name, py::handle value,
                                 std::string_view caller) {
  // numpy.asarray also takes nested lists and other array-likes, not only ndarrays.
  const py::array array = py::module_::import("numpy").attr("asarray")(value);
  const std::string place = std::string(caller) + ": " + name;
  const char kind = array.dtype().kind();
  // Only real floats of 4 or 8 bytes pass. Example: a float16 array, itemsize 2, raises "<caller>:
  // x: an array of float16, not of a real floating type ...".
  if (kind != 'f' || (array.itemsize() != 4 && array.itemsize() != 8)) {
    // Object, unicode and bytes arrays get a shorter message, since they hold no numbers at all.
    if (kind == 'O' || kind == 'U' || kind == 'S') throw py::type_error(place + " is not an array of numbers");
    throw py::type_error(place + ": an array of " + std::string(py::str(array.dtype())) +
                         ", not of a real floating type (float32, or float64 converted to float32)");
  }
  for (const vc::Tensor& tensor : graph.tensors) {
    // Only the first declared tensor with this name has its shape checked; produced tensors are
    // skipped.
    if (tensor.producer || tensor.name != name) continue;
    const vc::Shape shape(array.shape(), array.shape() + array.ndim());
    if (shape != tensor.shape) {
      throw py::value_error(place + ": an array of shape " + vc::shape_text(shape) + ", the tensor's is " +
                            vc::shape_text(tensor.shape));
    }
    break;
  }
  // forcecast converts float64 to float32, and c_style gives a C-ordered buffer, so data() can be
  // read in order.
  const auto floats = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
  return std::vector<float>(floats.data(), floats.data() + floats.size());
}

}  // namespace

vc::TensorValues tensor_values(const vc::Graph& graph, const py::dict& values, std::string_view caller) {
  vc::TensorValues given;
  for (const auto& [key, value] : values) {
    if (!py::isinstance<py::str>(key)) {
      throw py::type_error(std::string(caller) + ": tensor names must be str, not " +
                           std::string(py::str(py::type::handle_of(key).attr("__name__"))));
    }
    const auto name = py::str(key).cast<std::string>();
    // Dict keys are unique, so no entry is overwritten.
    given.emplace(name, checked_value(graph, name, value, caller));
  }
  return given;
}

namespace {

// A RuntimeWarning for each of the tensors whose values are not all finite.
void warn_non_finite(const vc::Graph& graph, const std::vector<vc::TensorId>& tensors, std::string_view role,
                     const vc::TensorValues& values) {
  // The set makes a name that appears twice in tensors, such as an output marked twice, warn only
  // once.
  std::set<std::string, std::less<>> warned;
  for (const vc::TensorId id : tensors) {
    const vc::Tensor& tensor = graph.tensors[id.index];
    const auto found = values.find(tensor.name);
    if (found == values.end() || !warned.insert(tensor.name).second) continue;
    if (auto warning = velk_io::non_finite_warning(role, tensor.name, tensor.shape, found->second)) {
      // Stack level 2 points the warning at the caller. A nonzero return means a warnings filter
      // turned it into an exception, which is raised here.
      if (PyErr_WarnEx(PyExc_RuntimeWarning, warning->c_str(), 2) != 0) throw py::error_already_set();
    }
  }
}

// threads: None is every core the machine reports.
py::dict evaluate(const vc::Graph& graph, const py::dict& values, std::optional<std::size_t> threads) {
  // The values are checked with the GIL held, before anything runs.
  const vc::TensorValues given = tensor_values(graph, values, "evaluate");
  // The evaluation runs on a copy because it runs without the GIL, while Python code on another
  // thread could change the graph.
  const vc::Graph copy = graph;
  std::vector<vc::TensorId> declared;
  for (const vc::Tensor& tensor : copy.tensors) {
    if (!tensor.producer) declared.push_back(tensor.id);
  }
  warn_non_finite(copy, declared, "input", given);
  const vc::KernelOptions kernels{.path = std::nullopt,
                                  .threads = threads.value_or(std::max(1U, std::thread::hardware_concurrency()))};
  vc::TensorValues results = value_or_raise(released([&] { return vc::evaluate(copy, given, kernels); }));
  // Outputs are checked only after the evaluation has returned; input warnings were already issued
  // before it.
  warn_non_finite(copy, copy.outputs, "output", results);
  py::dict outputs;
  for (auto& [name, result] : results) {
    outputs[py::str(name)] = tensor_array(copy, copy.outputs, name, std::move(result));
  }
  return outputs;
}

vc::Graph read_graph(const std::filesystem::path& path) {
  // The read and the parse each run without the GIL, and either failure becomes an IoError naming
  // the path.
  velk_io::Result<std::string> text = released([&] { return velk_io::read_file(path); });
  if (!text) raise_error(text.error(), path.string());
  velk_io::Result<vc::Graph> graph = released([&] { return velk_io::read_graph_json(*text); });
  if (!graph) raise_error(graph.error(), path.string());
  return std::move(*graph);
}

void write_graph(const vc::Graph& graph, const std::filesystem::path& path) {
  // The graph is serialised with the GIL held, since Python code may change it. Only the file
  // write runs released.
  const velk_io::Result<std::string> text = velk_io::write_graph_json(graph);
  if (!text) raise_error(text.error(), path.string());
  const velk_io::Result<void> written = released([&] { return velk_io::write_file(path, *text); });
  if (!written) raise_error(written.error(), path.string());
}

// The kind's attribute from its Python value, refused with the attribute's name.
vc::AttributeValue attribute_argument(const vc::OpKind& kind, const py::object& attribute) {
  const std::string_view name = vc::operation_kind(kind).attribute;
  const std::string kind_name(vc::operation_kind(kind).name);
  // Visiting the kind's attribute value chooses which Python type the attribute must have.
  return std::visit(
      [&](const auto& type) -> vc::AttributeValue {
        using Type = std::decay_t<decltype(type)>;
        if constexpr (std::is_same_v<Type, std::monostate>) {
          if (!attribute.is_none()) throw py::value_error("attribute: " + kind_name + " takes none");
          return std::monostate{};
        } else {
          if (attribute.is_none()) {
            throw py::value_error("attribute: " + kind_name + " takes its " + std::string(name));
          }
          if constexpr (std::is_same_v<Type, float>) {
            // py::float_ accepts anything with __float__; the double is then narrowed to float.
            return static_cast<float>(static_cast<double>(py::float_(attribute)));
          } else if constexpr (std::is_same_v<Type, std::size_t>) {
            // The error names the attribute, so a negative axis reads "axis: -1 is out of range
            // ...".
            return unsigned_argument<std::size_t>(IntArgument{attribute}, name);
          } else {
            // Any alternative that is neither float nor size_t is read as a sequence of ints.
            return shape_argument(ShapeArgument{attribute}, name);
          }
        }
      },
      vc::attribute_value(kind));
}

vc::Tensor operation(vc::Graph& graph, const std::string& kind, const std::string& name, const py::sequence& inputs,
                     const py::object& attribute) {
  const std::optional<vc::OpKind> named = vc::kind_named(kind);
  if (!named) {
    throw py::value_error("kind: unknown operation kind \"" + kind + "\" (expected one of " + vc::kind_list() + ")");
  }
  // The attribute is checked against the kind's type first. kind_with_attribute then refuses only
  // a value of the right type but the wrong form.
  const std::optional<vc::OpKind> built = vc::kind_with_attribute(kind, attribute_argument(*named, attribute));
  if (!built) throw py::value_error("attribute: expected [axis, start, end, step]");
  std::vector<vc::TensorId> operands;
  for (const py::handle input : inputs) {
    // Every operand shares the label "inputs" in errors.
    operands.push_back(tensor_argument(graph, TensorArgument{py::reinterpret_borrow<py::object>(input)}, "inputs"));
  }
  return appended(graph, graph.append(name, *built, std::move(operands)));
}

void add_builder(py::module_& module) {
  py::class_<vc::Graph> graph_class(module, "Graph", R"(A dataflow graph of fp32 tensor operations, built by appending.

Declare inputs and weights with input() and weight(), append operations with matmul(), add(),
sub(), mul(), div(), reshape(), transpose(), layer_norm(), softmax(), gelu(), gelu_erf() and
relu(), or any kind with operation() (each returns the Tensor it computes, named after the
operation), and mark the results with mark_output(). Operands are
given as Tensor records, tensor indices or names (a name must be unique in the graph). Every
shape rule of the compiler's builder applies; a refused call raises velk.CompileError and
leaves the graph as it was.

    graph = velk.Graph()
    x = graph.input("x", (4, 8))
    w = graph.weight("w", (8, 2))
    graph.mark_output(graph.gelu("y", graph.matmul("xw", x, w))))");
  // The copies are copies of the C++ graph; the memo is unused because a graph holds no Python
  // objects.
  graph_class.def(py::init<>(), "An empty graph.")
      .def(py::self == py::self)  // NOLINT(misc-redundant-expression)
      .def("__copy__", [](const vc::Graph& graph) { return graph; })
      .def(
          "__deepcopy__", [](const vc::Graph& graph, const py::dict&) { return graph; }, py::arg("memo"))
      .def("__repr__",
           [](const vc::Graph& graph) {
             // Example: "<velk.Graph: 3 tensors, 1 operation, 1 output>".
             return "<velk.Graph: " + velk_io::plural(graph.tensors.size(), "tensor") + ", " +
                    velk_io::plural(graph.ops.size(), "operation") + ", " +
                    velk_io::plural(graph.outputs.size(), "output") + ">";
           })
      .def(
          "tensor",
          [](const vc::Graph& graph, const TensorArgument& tensor) {
            const vc::TensorId id = tensor_argument(graph, tensor, "tensor");
            // tensor_argument passes an index through unchecked, so this lookup checks the bound
            // itself and raises IndexError.
            if (id.index >= graph.tensors.size()) {
              throw py::index_error("tensor " + std::to_string(id.index) + " is not in the graph");
            }
            return graph.tensors[id.index];
          },
          py::arg("tensor"), "The tensor of that index or name.")
      .def(
          "input",
          [](vc::Graph& graph, const std::string& name, const ShapeArgument& shape) {
            // input and weight give the id directly, with no Result to unwrap.
            return graph.tensors[graph.input(name, shape_argument(shape, "shape")).index];
          },
          py::arg("name"), py::arg("shape"), "Declares an input tensor of that shape.")
      .def(
          "weight",
          [](vc::Graph& graph, const std::string& name, const ShapeArgument& shape) {
            return graph.tensors[graph.weight(name, shape_argument(shape, "shape")).index];
          },
          py::arg("name"), py::arg("shape"), "Declares a weight tensor of that shape.")
      .def(
          "matmul",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& left, const TensorArgument& right) {
            return appended(graph, graph.matmul(name, tensor_argument(graph, left, "left"),
                                                tensor_argument(graph, right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "left @ right with numpy.matmul's rules: batch dimensions broadcast, at least two dimensions each.")
      .def(
          "add",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& left, const TensorArgument& right) {
            return appended(
                graph, graph.add(name, tensor_argument(graph, left, "left"), tensor_argument(graph, right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"), "left + right, element by element, of one shape.")
      .def(
          "mul",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& left, const TensorArgument& right) {
            return appended(
                graph, graph.mul(name, tensor_argument(graph, left, "left"), tensor_argument(graph, right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"), "left * right, element by element, of one shape.")
      .def(
          "sub",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& left, const TensorArgument& right) {
            return appended(
                graph, graph.sub(name, tensor_argument(graph, left, "left"), tensor_argument(graph, right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"), "left - right, element by element, of one shape.")
      .def(
          "div",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& left, const TensorArgument& right) {
            return appended(
                graph, graph.div(name, tensor_argument(graph, left, "left"), tensor_argument(graph, right, "right")));
          },
          py::arg("name"), py::arg("left"), py::arg("right"), "left / right, element by element, of one shape.")
      .def(
          "reshape",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input, const ShapeArgument& shape) {
            return appended(
                graph, graph.reshape(name, tensor_argument(graph, input, "input"), shape_argument(shape, "shape")));
          },
          py::arg("name"), py::arg("input"), py::arg("shape"), "The input's elements in a new shape of as many.")
      .def(
          "transpose",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input, const ShapeArgument& permutation) {
            return appended(graph, graph.transpose(name, tensor_argument(graph, input, "input"),
                                                   shape_argument(permutation, "permutation")));
          },
          py::arg("name"), py::arg("input"), py::arg("permutation"),
          "The input's axes in the order of the permutation, as numpy.transpose.")
      .def(
          "layer_norm",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input, float epsilon) {
            return appended(graph, graph.layer_norm(name, tensor_argument(graph, input, "input"), epsilon));
          },
          py::arg("name"), py::arg("input"), py::arg_v("epsilon", 1e-5F, "1e-05"),
          "Layer normalisation over the last axis.")
      .def(
          "softmax",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input, const IntArgument& axis) {
            // The axis is unsigned, so -1 is refused as out of range rather than counted from the
            // end.
            return appended(graph, graph.softmax(name, tensor_argument(graph, input, "input"),
                                                 unsigned_argument<std::size_t>(axis, "axis")));
          },
          py::arg("name"), py::arg("input"), py::arg("axis"), "Softmax along the axis (counted from 0).")
      .def(
          "gelu",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input) {
            return appended(graph, graph.gelu(name, tensor_argument(graph, input, "input")));
          },
          py::arg("name"), py::arg("input"), "GELU (the tanh form) of every element.")
      .def(
          "gelu_erf",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input) {
            return appended(graph, graph.gelu_erf(name, tensor_argument(graph, input, "input")));
          },
          py::arg("name"), py::arg("input"),
          "GELU in its exact erf form, 0.5*x*(1 + erf(x/sqrt(2))), of every element.")
      .def(
          "relu",
          [](vc::Graph& graph, const std::string& name, const TensorArgument& input) {
            return appended(graph, graph.relu(name, tensor_argument(graph, input, "input")));
          },
          py::arg("name"), py::arg("input"), "max(x, 0) of every element.")
      .def("operation", &operation, py::arg("kind"), py::arg("name"), py::arg("inputs"),
           py::arg("attribute") = py::none(),
           R"(An operation of any kind, named as the graph file names it ("slice", "reduce_mean", "exp", ...),
on the inputs, with the kind's attribute as the graph file holds it: a number (layer_norm's
epsilon), an int (softmax's and concat's axis) or a sequence of ints (reshape's and expand's
shape, transpose's permutation, the reductions' axes, slice's [axis, start, end, step]), or None
for a kind without one.)")
      .def(
          "mark_output",
          [](vc::Graph& graph, const TensorArgument& tensor) {
            // Marking can fail, for example for an id that the graph did not issue, and that
            // failure becomes velk.CompileError.
            const vc::Result<void> marked = graph.mark_output(tensor_argument(graph, tensor, "tensor"));
            if (!marked) raise_error(marked.error());
          },
          py::arg("tensor"), "Makes the tensor an output of the graph.")
      .def(
          "validate",
          [](const vc::Graph& graph) {
            const vc::Result<void> valid = graph.validate();
            if (!valid) raise_error(valid.error());
          },
          "Checks the whole graph as compile() does first; raises velk.CompileError for the first problem.");
  // The graph's lists as its field list names them, each read a new list of copies: the graph
  // may change after it is read.
  vc::for_each_field<vc::Graph>([&](const auto& f) {
    // Each property is named and documented from the graph's field list. f is captured by value
    // because the property outlives this loop.
    graph_class.def_property_readonly(
        f.python().data(), [f](const vc::Graph& graph) { return f.of(graph); }, f.doc.data());
  });
}

}  // namespace

void add_graphs(py::module_& module) {
  add_builder(module);

  // The keyword defaults come from EncoderConfig's own default values, so help() shows the
  // library's numbers.
  const vc::EncoderConfig defaults;
  module.def(
      "encoder_graph",
      [](const IntArgument& sequence, const IntArgument& hidden, const IntArgument& heads,
         const IntArgument& feed_forward) {
        // encoder_graph is encoder_stack with exactly one layer.
        return encoder(IntArgument{py::int_(1)}, sequence, hidden, heads, feed_forward);
      },
      py::arg("sequence") = defaults.sequence, py::arg("hidden") = defaults.hidden, py::arg("heads") = defaults.heads,
      py::arg("feed_forward") = defaults.feed_forward,
      R"(The pre-normalised transformer encoder block: the compiler's reference workload.

One input "input" of shape (sequence, hidden), six weights, fifteen operations and the single
output "ffn_residual"; attention is one unscaled head over the full width (heads only has to
divide hidden). Raises velk.CompileError "invalid encoder dimensions" for a zero dimension or a
hidden that is no multiple of heads.)");

  module.def("encoder_stack", &encoder, py::arg("layers"), py::arg("sequence") = defaults.sequence,
             py::arg("hidden") = defaults.hidden, py::arg("heads") = defaults.heads,
             py::arg("feed_forward") = defaults.feed_forward,
             R"(`layers` encoder blocks in a row, each block's output the next one's input.

With more than one layer every name carries its layer's prefix ("l0_input", "l0_wq", ...,
"l11_ffn_residual"); one layer is exactly encoder_graph(). BERT-base is
encoder_stack(12, sequence=128, hidden=768, heads=12, feed_forward=3072). Raises
velk.CompileError as encoder_graph() does, and "invalid encoder layer count" for 0 layers or
more than 1024.)");

  module.def("read_graph", &read_graph, py::arg("path"),
             R"(Reads a graph file (JSON, as velkc graph writes it; docs/graph-format.md).

Raises velk.IoError for a file that cannot be read, text that is not JSON (with its line and
column) or a document that is not a graph (with the JSON path of the value at fault).)");
  module.def("write_graph", &write_graph, py::arg("graph"), py::arg("path"),
             R"(Writes the graph as a graph file, byte for byte what velkc graph writes.

Raises velk.IoError for a graph that reading the file back would not give again exactly, or a
file that cannot be written.)");

  py::class_<OnnxModel>(module, "OnnxModel",
                        "An imported ONNX model: its graph, its weights' values and the import's notes.")
      .def_readonly("graph", &OnnxModel::graph, "The graph (a Graph of its own, which the caller may change).")
      .def_readonly("weights", &OnnxModel::weights, "Every weight's values by tensor name, as float32 arrays.")
      .def_readonly("notes", &OnnxModel::notes, "What the import changed at the caller's request, one line each.")
      .def("__repr__", [](const OnnxModel& model) {
        // Example: "<velk.OnnxModel: <velk.Graph: ...>, 6 weights>".
        return "<velk.OnnxModel: " + std::string(py::repr(model.graph)) + ", " +
               velk_io::plural(model.weights.size(), "weight") + ">";
      });
  // The two flags are keyword-only, so a positional True cannot be mistaken for either of them.
  module.def("import_onnx", &import_onnx, py::arg("path"), py::kw_only(), py::arg("drop_batch") = false,
             py::arg("gelu_erf_as_tanh") = false,
             R"(Imports an ONNX model (docs/onnx.md): its graph and its weights' values.

drop_batch drops a leading dimension of 1 from every graph input (and so from the results);
gelu_erf_as_tanh imports the erf form of GELU (torch.nn.GELU()) as the graph's tanh form, which
differs from it by a little under 5e-4 at most, and says so in the notes. Raises
velk.OnnxError: kind "unreadable" for a file that is no model, "unsupported" for a model that
holds something the importer does not map, with the node named.)");

  // threads is keyword-only, and None means every core, as evaluate above computes.
  module.def("evaluate", &evaluate, py::arg("graph"), py::arg("values"), py::kw_only(), py::arg("threads") = py::none(),
             R"(Runs the graph on the host in fp32 and returns every output's values by name.

values gives exactly the graph's declared tensors (its inputs and weights) by name, each an
array (or anything numpy.asarray takes) of exactly the tensor's shape and of a real floating
type: float32, or float64 converted to float32 (as numpy's astype does), in C order. Returns
{output name: float32 array of the output's shape}. The arithmetic is the compiler's golden
evaluation, bit for bit what velkc run computes, on `threads` threads (None: every core; 0
counts as 1), which never changes a bit. The GIL is released while it runs. Raises TypeError
for a value of another type (integers, complex numbers, text) and ValueError for one of another
shape, each naming the tensor; velk.CompileError (kind "graph") for a missing or unknown value
or an invalid graph, before any arithmetic. Values that are not finite (NaN or infinity), in an
input or an output, give a RuntimeWarning naming the tensor, their count and the first one's
place, as velkc run warns.)");
}

}  // namespace velk_python
