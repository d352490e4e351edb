// The graph file. Reading goes through the graph builder, one declared tensor or operation
// at a time, so the builder's checks and messages are the file's; a builder refusal is
// placed at the operation that caused it. Writing checks its own work by reading the
// document back.
#include "velk_io/graph_json.hpp"

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json_support.hpp"
#include "velk_compiler/layout.hpp"
#include "velk_compiler/operation_kinds.hpp"

namespace velk_io {
namespace {

using velk_compiler::Graph;
using velk_compiler::OpKind;
using velk_compiler::Shape;
using velk_compiler::TensorId;

using velk_compiler::OPERATION_KINDS;
using velk_compiler::OperationKind;

// The members of the file's objects: the names of the graph records' fields (graph.hpp).
using velk_compiler::field_name;
// The document's member names are taken from the record field names, so the file's keys change
// with the records.
constexpr std::string_view TENSORS = field_name(&Graph::tensors);
constexpr std::string_view OPERATIONS = field_name(&Graph::ops);
constexpr std::string_view OUTPUTS = field_name(&Graph::outputs);
constexpr std::string_view TENSOR_NAME = field_name(&velk_compiler::Tensor::name);
constexpr std::string_view TENSOR_SHAPE = field_name(&velk_compiler::Tensor::shape);
constexpr std::string_view TENSOR_KIND = field_name(&velk_compiler::Tensor::kind);
constexpr std::string_view OP_NAME = field_name(&velk_compiler::Op::name);
constexpr std::string_view OP_KIND = field_name(&velk_compiler::Op::kind);
constexpr std::string_view OP_INPUTS = field_name(&velk_compiler::Op::inputs);

// A linear search of the kind table; null when no kind has the name.
const OperationKind* find_kind(std::string_view name) {
  for (const OperationKind& kind : OPERATION_KINDS) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// The tensors defined so far, by name, for operands and outputs that name them.
using NameIndex = std::map<std::string, std::vector<TensorId>, std::less<>>;

// "1 tensor" and "3 tensors": the noun gets an "s" for every count but one.
std::string count_text(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// A string is looked up by name and a number is taken as an index. Nothing is returned without a
// new error when the reader has already failed or the node has no value.
std::optional<TensorId> resolve_tensor(JsonReader& reader, const Node& node, const Graph& graph,
                                       const NameIndex& names) {
  if (reader.failed() || node.value == nullptr) return std::nullopt;
  if (reader.is_text(node)) {
    const std::string name = reader.text(node);
    const auto found = names.find(name);
    if (found == names.end()) {
      reader.fail(node, "unknown tensor \"" + name + "\"");
      return std::nullopt;
    }
    // Two tensors named "x" make "x" unusable as a reference; the document must name such a tensor
    // by its index.
    if (found->second.size() > 1) {
      reader.fail(node, "tensor name \"" + name + "\" is ambiguous (" + count_text(found->second.size(), "tensor") +
                            " have it); refer to the tensor by index");
      return std::nullopt;
    }
    return found->second.front();
  }
  if (!node.value->is_number()) {
    reader.fail(node, "expected a tensor name or index, found " + node.value->dump());
    return std::nullopt;
  }
  const auto index = reader.unsigned_as<std::size_t>(node);
  if (reader.failed()) return std::nullopt;
  // Only tensors defined so far can be named, so an operand can only refer backward: with 3
  // tensors defined, index 3 fails with "3 tensors defined so far".
  if (index >= graph.tensors.size()) {
    reader.fail(node, "unknown tensor " + std::to_string(index) + " (" + count_text(graph.tensors.size(), "tensor") +
                          " defined so far)");
    return std::nullopt;
  }
  return TensorId{index};
}

// Dimensions are read in order; any failure is recorded in the reader, which the caller checks.
Shape read_shape(JsonReader& reader, const Node& node) {
  Shape shape;
  for (const Node& dimension : reader.array(node)) shape.push_back(reader.unsigned_as<std::size_t>(dimension));
  return shape;
}

void read_tensor(JsonReader& reader, const Node& node, Graph& graph, NameIndex& names) {
  // Refuses any member besides name, shape and kind; each of the three is then required by
  // `field`.
  if (!reader.object(node, {TENSOR_NAME, TENSOR_SHAPE, TENSOR_KIND})) return;
  const std::string name = reader.text(reader.field(node, TENSOR_NAME));
  Shape shape = read_shape(reader, reader.field(node, TENSOR_SHAPE));
  const Node kind_node = reader.field(node, TENSOR_KIND);
  const std::string kind = reader.text(kind_node);
  // The reads above go on after a failure, because the reader keeps only the first error. The
  // builder is called only when all three reads succeeded.
  if (reader.failed()) return;
  TensorId id;
  if (kind == "input") {
    id = graph.input(name, std::move(shape));
  } else if (kind == "weight") {
    id = graph.weight(name, std::move(shape));
  } else {
    reader.fail(kind_node, "unknown tensor kind \"" + kind + "\" (expected \"input\" or \"weight\")");
    return;
  }
  // Repeated names are allowed here. They only fail when a later operation or output refers to
  // them by name.
  names[name].push_back(id);
}

// The attribute's value, read as the type of the kind's attribute.
velk_compiler::AttributeValue read_attribute(JsonReader& reader, const Node& node, const OperationKind& kind) {
  // A kind without an attribute reads nothing and gets no value.
  if (kind.attribute.empty()) return std::monostate{};
  const Node attribute = reader.field(node, kind.attribute);
  // The visited value gives only the attribute's type (float, count or shape), which decides how
  // the member is read.
  return std::visit(
      [&](const auto& type) -> velk_compiler::AttributeValue {
        using Type = std::decay_t<decltype(type)>;
        if constexpr (std::is_same_v<Type, float>) return reader.float_number(attribute);
        if constexpr (std::is_same_v<Type, std::size_t>) return reader.unsigned_as<std::size_t>(attribute);
        if constexpr (std::is_same_v<Type, Shape>) return read_shape(reader, attribute);
        return std::monostate{};
      },
      velk_compiler::attribute_value(*velk_compiler::kind_named(kind.name)));
}

// The builder call for one operation; its operands are already resolved and counted.
[[nodiscard]] velk_compiler::Result<TensorId> build_operation(JsonReader& reader, const Node& node,
                                                              const OperationKind& kind, const std::string& name,
                                                              const std::vector<TensorId>& inputs, Graph& graph) {
  // The attribute is read only after the operands are resolved and counted, so an operand error is
  // reported before an attribute error.
  const velk_compiler::AttributeValue value = read_attribute(reader, node, kind);
  if (reader.failed()) return TensorId{};
  const std::optional<OpKind> built = velk_compiler::kind_with_attribute(kind.name, value);
  if (!built) {
    // Only slice's list has a length of its own to check.
    reader.fail(node.child(kind.attribute), "expected [axis, start, end, step]");
    return TensorId{};
  }
  // The builder can still refuse the operation; read_operation places that refusal at this
  // operation.
  return graph.append(name, *built, inputs);
}

void read_operation(JsonReader& reader, const Node& node, Graph& graph, NameIndex& names) {
  // Every kind's attribute name is an allowed member, so the object check passes them; the loop
  // below refuses any that belong to another kind.
  const std::vector<std::string_view> attributes = velk_compiler::attribute_names();
  std::vector<std::string_view> fields{OP_NAME, OP_KIND, OP_INPUTS};
  fields.insert(fields.end(), attributes.begin(), attributes.end());
  if (!reader.object(node, fields)) return;
  const Node kind_node = reader.field(node, OP_KIND);
  const std::string kind_name = reader.text(kind_node);
  if (reader.failed()) return;
  // The kind is found before anything else is read, because it decides the operand count and which
  // attribute is allowed.
  const OperationKind* kind = find_kind(kind_name);
  if (kind == nullptr) {
    reader.fail(kind_node,
                "unknown operation kind \"" + kind_name + "\" (expected one of " + velk_compiler::kind_list() + ")");
    return;
  }
  for (const std::string_view attribute : attributes) {
    // The loop needs no break: after the first failure, later calls to fail do nothing.
    if (attribute != kind->attribute && reader.has(node, attribute)) {
      reader.fail(node.child(attribute), "not an attribute of " + kind_name);
    }
  }
  const std::string name = reader.text(reader.field(node, OP_NAME));
  const Node inputs_node = reader.field(node, OP_INPUTS);
  std::vector<TensorId> inputs;
  // Operands that fail to resolve are skipped; the failure check just after the loop returns
  // before the count is compared.
  for (const Node& operand : reader.array(inputs_node)) {
    if (const std::optional<TensorId> id = resolve_tensor(reader, operand, graph, names)) inputs.push_back(*id);
  }
  if (reader.failed()) return;
  // With "add" taking 2 operands, an inputs list of 3 fails here, before the builder is called.
  if (inputs.size() != kind->operands) {
    reader.fail(inputs_node, kind_name + " takes " + count_text(kind->operands, "operand") + ", found " +
                                 std::to_string(inputs.size()));
    return;
  }
  const velk_compiler::Result<TensorId> result = build_operation(reader, node, *kind, name, inputs, graph);
  if (reader.failed()) return;
  // The builder's message is reported at the operation's object, not at any single member.
  if (!result) {
    reader.fail(node, result.error().message());
    return;
  }
  // The operation's result becomes nameable too, so later operations and the outputs can refer to
  // it.
  names[name].push_back(*result);
}

// Stops at the first output that does not resolve; the reader already holds that error.
void read_outputs(JsonReader& reader, const Node& node, Graph& graph, const NameIndex& names) {
  for (const Node& output : reader.array(node)) {
    const std::optional<TensorId> id = resolve_tensor(reader, output, graph, names);
    if (!id) return;
    // The id was just resolved against this graph, so marking cannot be refused.
    if (auto marked = graph.mark_output(*id); !marked) reader.fail(output, marked.error().message());
  }
}

// A reference that reads back as the same tensor: its name when no other tensor of the graph
// has it, else its index.
Json tensor_reference(const Graph& graph, TensorId id, const std::map<std::string_view, std::size_t>& name_counts) {
  if (id.index < graph.tensors.size()) {
    const std::string& name = graph.tensors[id.index].name;
    if (name_counts.at(name) == 1) return name;
  }
  return id.index;
}

// A float goes through float_as_decimal so the file shows its shortest decimal; a kind with no
// attribute gives null.
Json attribute_json(const OpKind& kind) {
  return std::visit(
      [](const auto& value) -> Json {
        using Type = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Type, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<Type, float>) {
          return float_as_decimal(value);
        } else {
          return value;  // a count, or a list of counts
        }
      },
      velk_compiler::attribute_value(kind));
}

// Tensors with a producer are results of operations and appear only through their operation.
// Declared tensors are listed in graph order, ahead of all operations.
Json graph_document(const Graph& graph) {
  std::map<std::string_view, std::size_t> name_counts;
  for (const velk_compiler::Tensor& tensor : graph.tensors) ++name_counts[tensor.name];

  Json tensors = Json::array();
  for (const velk_compiler::Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    // A marked output loses its declared kind; "input" reads back marked all the same.
    const std::string_view kind = tensor.kind == velk_compiler::TensorKind::Weight ? "weight" : "input";
    tensors.push_back(Json{{TENSOR_NAME, tensor.name}, {TENSOR_SHAPE, tensor.shape}, {TENSOR_KIND, kind}});
  }
  Json operations = Json::array();
  for (const velk_compiler::Op& op : graph.ops) {
    Json inputs = Json::array();
    for (const TensorId input : op.inputs) inputs.push_back(tensor_reference(graph, input, name_counts));
    const std::string_view kind = velk_compiler::operation_name(op.kind);
    Json operation{{OP_NAME, op.name}, {OP_KIND, kind}, {OP_INPUTS, std::move(inputs)}};
    const std::string_view attribute = velk_compiler::operation_kind(op.kind).attribute;
    // Only kinds with an attribute get the member, under that attribute's own name.
    if (!attribute.empty()) operation[std::string(attribute)] = attribute_json(op.kind);
    operations.push_back(std::move(operation));
  }
  Json outputs = Json::array();
  for (const TensorId output : graph.outputs) outputs.push_back(tensor_reference(graph, output, name_counts));
  return Json{{"version", GRAPH_FORMAT_VERSION},
              {TENSORS, std::move(tensors)},
              {OPERATIONS, std::move(operations)},
              {OUTPUTS, std::move(outputs)}};
}

// Where a graph read back from its document first differs from the original.
IoError difference(const Graph& original, const Graph& read_back) {
  const std::string message = "the graph builder would not make this record again from the graph file";
  for (std::size_t i = 0; i < original.tensors.size(); ++i) {
    if (i >= read_back.tensors.size() || read_back.tensors[i] != original.tensors[i]) {
      return IoError{"tensor " + std::to_string(i) + " \"" + original.tensors[i].name + "\"", message};
    }
  }
  for (std::size_t i = 0; i < original.ops.size(); ++i) {
    if (i >= read_back.ops.size() || read_back.ops[i] != original.ops[i]) {
      return IoError{"operation " + std::to_string(i) + " \"" + original.ops[i].name + "\"", message};
    }
  }
  if (read_back.outputs != original.outputs) return IoError{std::string(OUTPUTS), message};
  return IoError{"graph", message};
}

}  // namespace

// Tensors are read before operations, and operations before outputs, because each reference
// resolves against the graph built so far. The reader keeps the first failure, so the error
// reported is the first one met in this order.
Result<Graph> read_graph_json(std::string_view text) {
  const Result<Json> document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  JsonReader reader;
  const Node root{&*document, ""};
  // The results of the object and version checks are not used here: any failure stays in the
  // reader and is returned at the check after the outputs.
  reader.object(root, {"version", TENSORS, OPERATIONS, OUTPUTS});
  reader.version(root, GRAPH_FORMAT_VERSION);
  Graph graph;
  NameIndex names;
  for (const Node& tensor : reader.array(reader.field(root, TENSORS))) read_tensor(reader, tensor, graph, names);
  for (const Node& op : reader.array(reader.field(root, OPERATIONS))) read_operation(reader, op, graph, names);
  read_outputs(reader, reader.field(root, OUTPUTS), graph, names);
  if (reader.failed()) return std::unexpected(reader.error());
  return graph;
}

// The written text is read back and compared with the graph, so a graph the document cannot
// rebuild exactly is refused instead of written.
Result<std::string> write_graph_json(const Graph& graph) {
  std::string text = format_json(graph_document(graph));
  const Result<Graph> read_back = read_graph_json(text);
  if (!read_back) {
    return std::unexpected(IoError{
        "graph", "cannot be written exactly: its graph file fails to read back at " + to_string(read_back.error())});
  }
  // A read-back that succeeds but differs is reported at the first differing tensor, operation or
  // output list.
  if (*read_back != graph) return std::unexpected(difference(graph, *read_back));
  return text;
}

}  // namespace velk_io
