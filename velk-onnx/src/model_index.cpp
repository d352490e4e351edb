/*
 * Turns model bytes into a parsed ModelProto with lookup maps, and decodes tensors and Constant
 * nodes into Constant values. index_model runs first: it checks the size, parses the bytes, takes
 * the default-domain opset, maps initializers by name, and records each value's writer and read
 * count. decode_tensor and constant_node_value are called later, once a constant is actually read,
 * and both report failures as OnnxError kinds. node_text, data_type_name and find_attribute are
 * small helpers that the messages and the import share.
 */
#include "model_index.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace velk_onnx::detail {
namespace {

// Unreadable marks bytes that are not a well-formed model; Unsupported marks a valid model that
// uses something the importer does not handle.
OnnxError unreadable(std::string message) { return OnnxError{OnnxError::Kind::Unreadable, std::move(message)}; }
OnnxError unsupported(std::string message) { return OnnxError{OnnxError::Kind::Unsupported, std::move(message)}; }

// Both the empty domain and "ai.onnx" name the default operator set.
bool default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

// Copies `count` little-endian values of type T out of raw bytes.
template <class T>
std::vector<T> little_endian_values(const std::string& raw, std::size_t count) {
  // The memcpy reinterprets the bytes directly, so a big-endian build fails to compile here
  // instead of reading swapped values.
  static_assert(std::endian::native == std::endian::little, "the raw tensor data is little-endian");
  std::vector<T> values(count);
  // Callers check through raw_problem that raw holds exactly count values of this width before
  // calling, so the copy stays inside the string.
  if (count != 0) std::memcpy(values.data(), raw.data(), count * sizeof(T));
  return values;
}

}  // namespace

std::size_t ModelIndex::read_count(std::string_view value) const {
  const auto found = reads.find(value);
  // A value that no node input or graph output reads counts 0 reads; graph inputs and initializers
  // that nothing uses also count 0.
  return found == reads.end() ? 0 : found->second;
}

Result<ModelIndex> index_model(std::string_view bytes) {
  // The size is checked before parsing, so an oversized model is refused without being handed to
  // protobuf.
  if (bytes.size() > MAX_MODEL_BYTES) {
    return std::unexpected(unreadable("a model of " + std::to_string(bytes.size()) + " bytes is larger than the " +
                                      std::to_string(MAX_MODEL_BYTES >> 20) + " MiB the importer reads"));
  }
  ModelIndex index;
  if (!index.model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(unreadable("not an ONNX model: the bytes do not parse as a ModelProto"));
  }
  if (!index.model.has_graph()) return std::unexpected(unreadable("not an ONNX model: it holds no graph"));
  std::optional<std::int64_t> opset;
  for (const onnx::OperatorSetIdProto& entry : index.model.opset_import()) {
    // When several entries name the default domain, the last one wins.
    if (default_domain(entry.domain())) opset = entry.version();
  }
  if (!opset) return std::unexpected(unsupported("the model imports no opset of the default ONNX domain"));
  index.opset = *opset;

  const onnx::GraphProto& graph = index.graph();
  for (const onnx::TensorProto& initializer : graph.initializer()) {
    // emplace returns false for a name already present, so a second initializer with the same name
    // is refused.
    if (!index.initializers.emplace(initializer.name(), &initializer).second) {
      return std::unexpected(unreadable("initializer \"" + initializer.name() + "\" is given twice"));
    }
  }
  for (int position = 0; position < graph.node_size(); ++position) {
    const onnx::NodeProto& node = graph.node(position);
    for (const std::string& input : node.input()) {
      // Empty names mark optional inputs that were left out, so they are not counted.
      if (!input.empty()) ++index.reads[input];
    }
    for (const std::string& output : node.output()) {
      if (output.empty()) continue;
      const bool initializer = index.initializers.contains(output);
      // An output is refused when an initializer already has its name or an earlier node wrote it;
      // producer keeps the position of its single writer.
      if (initializer || !index.producer.emplace(output, static_cast<std::size_t>(position)).second) {
        return std::unexpected(unreadable(node_text(node, static_cast<std::size_t>(position)) + ": value \"" + output +
                                          "\" is written twice"));
      }
    }
  }
  // A graph output counts as one more read, so a value consumed only as an output still has a
  // count above 0.
  for (const onnx::ValueInfoProto& output : graph.output()) ++index.reads[output.name()];
  return index;
}

Result<Constant> decode_tensor(const onnx::TensorProto& tensor, std::string_view what) {
  const std::string name(what);
  // Only data stored inside the model can be decoded; external files are never opened.
  if (tensor.data_location() == onnx::TensorProto_DataLocation_EXTERNAL) {
    return std::unexpected(
        unsupported(name + " keeps its data in an external file; save the model with its weights inside"));
  }
  Constant constant;
  // count starts at 1, so a tensor with no dims is a scalar with one value; dims [2,3] give 6.
  std::size_t count = 1;
  for (const std::int64_t dimension : tensor.dims()) {
    if (dimension < 0) return std::unexpected(unreadable(name + " has a negative dimension"));
    const auto extent = static_cast<std::size_t>(dimension);
    // The division tests whether count * extent would overflow before multiplying; an extent of 0
    // cannot overflow and makes count 0.
    if (extent != 0 && count > std::numeric_limits<std::size_t>::max() / extent) {
      return std::unexpected(unreadable(name + " has more elements than a machine word counts"));
    }
    count *= extent;
    constant.shape.push_back(extent);
  }
  const std::int32_t type = tensor.data_type();
  const std::string& raw = tensor.raw_data();
  const auto size_mismatch = [&](std::size_t given) {
    return unreadable(name + " holds " + std::to_string(given) + " values where its shape " +
                      velk_compiler::shape_text(constant.shape) + " needs " + std::to_string(count));
  };
  // Raw data holds whole values of `width` bytes, as many as the shape needs.
  const auto raw_problem = [&](std::size_t width) -> std::optional<OnnxError> {
    if (raw.size() % width != 0) {
      return unreadable(name + " holds " + std::to_string(raw.size()) + " bytes of raw data, not a whole number of " +
                        std::to_string(width) + "-byte values");
    }
    // For example, 24 raw bytes of FLOAT for shape [2,2] hold 6 values, not 4, so they are
    // refused.
    if (raw.size() / width != count) return size_mismatch(raw.size() / width);
    return std::nullopt;
  };
  if (type == onnx::TensorProto_DataType_FLOAT) {
    // When raw_data is present it is used, and the typed float_data field is not read.
    if (tensor.has_raw_data()) {
      if (const std::optional<OnnxError> problem = raw_problem(sizeof(float))) return std::unexpected(*problem);
      constant.floats = little_endian_values<float>(raw, count);
    } else {
      if (static_cast<std::size_t>(tensor.float_data_size()) != count) {
        return std::unexpected(size_mismatch(static_cast<std::size_t>(tensor.float_data_size())));
      }
      constant.floats.assign(tensor.float_data().begin(), tensor.float_data().end());
    }
    return constant;
  }
  if (type == onnx::TensorProto_DataType_INT64 || type == onnx::TensorProto_DataType_INT32) {
    constant.is_float = false;
    // INT32 values are widened into the same int64 vector, so callers only ever see integers as
    // int64.
    const std::size_t width = type == onnx::TensorProto_DataType_INT64 ? 8 : 4;
    if (tensor.has_raw_data()) {
      if (const std::optional<OnnxError> problem = raw_problem(width)) return std::unexpected(*problem);
      if (width == 8) {
        constant.integers = little_endian_values<std::int64_t>(raw, count);
      } else {
        const std::vector<std::int32_t> narrow = little_endian_values<std::int32_t>(raw, count);
        constant.integers.assign(narrow.begin(), narrow.end());
      }
    } else if (width == 8) {
      if (static_cast<std::size_t>(tensor.int64_data_size()) != count) {
        return std::unexpected(size_mismatch(static_cast<std::size_t>(tensor.int64_data_size())));
      }
      constant.integers.assign(tensor.int64_data().begin(), tensor.int64_data().end());
    } else {
      if (static_cast<std::size_t>(tensor.int32_data_size()) != count) {
        return std::unexpected(size_mismatch(static_cast<std::size_t>(tensor.int32_data_size())));
      }
      constant.integers.assign(tensor.int32_data().begin(), tensor.int32_data().end());
    }
    return constant;
  }
  return std::unexpected(unsupported(name + " has data type " + data_type_name(type) +
                                     "; only FLOAT tensors (and INT64 shapes) are imported"));
}

Result<Constant> constant_node_value(const onnx::NodeProto& node, std::size_t position) {
  const std::string place = node_text(node, position);
  // The node must have exactly one attribute, so a Constant that carries extra attributes is
  // refused even when one of them is the value.
  if (node.attribute_size() != 1) {
    return std::unexpected(unreadable(place + ": a Constant node holds exactly one value attribute"));
  }
  const onnx::AttributeProto& attribute = node.attribute(0);
  Constant constant;
  if (attribute.name() == "value") return decode_tensor(attribute.t(), place + ": its value");
  if (attribute.name() == "value_float") {
    // value_float leaves the shape empty, so it yields a scalar; value_floats yields a 1-D tensor
    // of its length.
    constant.floats = {attribute.f()};
  } else if (attribute.name() == "value_floats") {
    constant.floats.assign(attribute.floats().begin(), attribute.floats().end());
    constant.shape = {constant.floats.size()};
  } else if (attribute.name() == "value_int") {
    constant.is_float = false;
    constant.integers = {attribute.i()};
  } else if (attribute.name() == "value_ints") {
    constant.is_float = false;
    constant.integers.assign(attribute.ints().begin(), attribute.ints().end());
    constant.shape = {constant.integers.size()};
  } else {
    return std::unexpected(unsupported(place + ": a Constant of attribute " + attribute.name() +
                                       " is not imported; only float and integer tensors are"));
  }
  return constant;
}

std::string data_type_name(std::int32_t data_type) {
  // Codes outside the enum are printed as numbers, so a message never shows an invalid name.
  if (onnx::TensorProto_DataType_IsValid(data_type)) {
    return onnx::TensorProto_DataType_Name(static_cast<onnx::TensorProto_DataType>(data_type));
  }
  return "number " + std::to_string(data_type);
}

std::string node_text(const onnx::NodeProto& node, std::size_t position) {
  std::string text = "node " + std::to_string(position) + " ";
  if (!node.name().empty()) return text + "\"" + node.name() + "\" (" + node.op_type() + ")";
  text += "(" + node.op_type() + ")";
  if (node.output_size() > 0) text += " writing \"" + node.output(0) + "\"";
  return text;
}

const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, std::string_view name) {
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    if (attribute.name() == name) return &attribute;
  }
  return nullptr;
}

}  // namespace velk_onnx::detail
