// The libraries' records as read-only Python classes: the graph's tensors and operations, the
// schedule, the lowered exchanges and the tile programs. Each compares with == field by field
// (the library's own operator==) and shows its fields in its repr; none can be made or changed
// from Python. Lists of records are built when read, so reading a field twice builds two lists.
#include <pybind11/operators.h>

#include <string>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "velk_compiler/layout.hpp"
#include "velk_compiler/tile_program.hpp"
#include "velk_io/text_format.hpp"

namespace velk_python {
namespace {

namespace vc = velk_compiler;

// A record class: equality from the library, and a repr that shows `fields` by their Python
// values ("Transfer(source_tile=0, destination_tile=4, tensor=3, bytes=1024)").
template <class Record>
py::class_<Record> record(py::module_& module, const char* name, const char* doc, std::vector<std::string> fields) {
  py::class_<Record> type(module, name, doc);
  type.def(py::self == py::self);  // NOLINT(misc-redundant-expression)
  type.def("__repr__", [name, fields = std::move(fields)](py::handle self) {
    std::string text = std::string(name) + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) text += ", ";
      text += fields[i] + "=" + std::string(py::repr(self.attr(fields[i].c_str())));
    }
    return text + ")";
  });
  return type;
}

py::tuple dimensions(const vc::Shape& shape) { return py::cast(shape).cast<py::tuple>(); }

// The attributes of an operation kind, named as in the graph file.
py::dict attributes(const vc::OpKind& kind) {
  py::dict values;
  if (const auto* reshape = std::get_if<vc::Reshape>(&kind)) values["shape"] = dimensions(reshape->shape);
  if (const auto* transpose = std::get_if<vc::Transpose>(&kind))
    values["permutation"] = dimensions(transpose->permutation);
  if (const auto* norm = std::get_if<vc::LayerNorm>(&kind)) values["epsilon"] = norm->epsilon;
  if (const auto* softmax = std::get_if<vc::Softmax>(&kind)) values["axis"] = softmax->axis;
  return values;
}

void add_graph_records(py::module_& module) {
  record<vc::Tensor>(module, "Tensor", "A tensor of a graph: what the Graph builder returns and its operations take.",
                     {"index", "name", "shape", "kind", "producer"})
      .def_property_readonly(
          "index", [](const vc::Tensor& t) { return t.id.index; }, "Its position in Graph.tensors.")
      .def_readonly("name", &vc::Tensor::name)
      .def_property_readonly("shape", [](const vc::Tensor& t) { return dimensions(t.shape); })
      .def_readonly("kind", &vc::Tensor::kind, "\"input\", \"weight\", \"intermediate\" or \"output\".")
      .def_readonly("producer", &vc::Tensor::producer, "The index of the operation that computes it, or None.");

  record<vc::Op>(module, "Operation", "An operation of a graph and the tensor it computes.",
                 {"index", "name", "kind", "inputs", "output", "attributes"})
      .def_property_readonly(
          "index", [](const vc::Op& op) { return op.id.index; }, "Its position in Graph.operations.")
      .def_readonly("name", &vc::Op::name)
      .def_property_readonly(
          "kind", [](const vc::Op& op) { return std::string(vc::operation_name(op.kind)); },
          "The kernel family, as the graph file names it: \"matmul\", \"add\", \"sub\", \"mul\", \"div\", "
          "\"reshape\", \"transpose\", \"layer_norm\", \"softmax\", \"gelu\", \"gelu_erf\" or \"relu\".")
      .def_readonly("inputs", &vc::Op::inputs, "The operands' tensor indices.")
      .def_readonly("output", &vc::Op::output, "The result's tensor index.")
      .def_property_readonly(
          "attributes", [](const vc::Op& op) { return attributes(op.kind); },
          "As in the graph file: epsilon (layer_norm), axis (softmax), permutation (transpose), shape (reshape).");
}

void add_schedule_records(py::module_& module) {
  record<vc::Layout>(module, "Layout", "Where a tensor lives: its tiles, ascending from tile 0, and how it is split.",
                     {"tensor", "tiles", "sharding", "alignment"})
      .def_readonly("tensor", &vc::Layout::tensor)
      .def_readonly("tiles", &vc::Layout::tiles)
      .def_readonly("sharding", &vc::Layout::sharding, "\"replicated\", \"rows\", \"columns\" or \"heads\".")
      .def_readonly("alignment", &vc::Layout::alignment);

  record<vc::SpecializationKey>(module, "SpecializationKey", "The kernel variant a launch runs.",
                                {"operation", "shape", "worker_count", "role", "alignment"})
      .def_readonly("operation", &vc::SpecializationKey::operation)
      .def_property_readonly(
          "shape", [](const vc::SpecializationKey& k) { return dimensions(k.shape); },
          "The whole result's shape, not the tile's share.")
      .def_readonly("worker_count", &vc::SpecializationKey::worker_count)
      .def_readonly("role", &vc::SpecializationKey::role, "\"tail\" on the layout's last tile, \"body\" elsewhere.")
      .def_readonly("alignment", &vc::SpecializationKey::alignment);

  record<vc::KernelCommand>(module, "KernelCommand", "One kernel launch on one tile.",
                            {"tile", "output", "inputs", "specialization"})
      .def_readonly("tile", &vc::KernelCommand::tile)
      .def_readonly("output", &vc::KernelCommand::output)
      .def_readonly("inputs", &vc::KernelCommand::inputs)
      .def_readonly("specialization", &vc::KernelCommand::specialization);

  record<vc::Transfer>(module, "Transfer", "One copy of one tile's share of a tensor to another tile.",
                       {"source_tile", "destination_tile", "tensor", "bytes"})
      .def_readonly("source_tile", &vc::Transfer::source_tile)
      .def_readonly("destination_tile", &vc::Transfer::destination_tile)
      .def_readonly("tensor", &vc::Transfer::tensor)
      .def_readonly("bytes", &vc::Transfer::bytes);

  record<vc::ExchangePhase>(module, "ExchangePhase", "A phase of tile-to-tile copies.", {"transfers"})
      .def_property_readonly("kind", [](const vc::ExchangePhase&) { return "exchange"; })
      .def_readonly("transfers", &vc::ExchangePhase::transfers);

  record<vc::ComputePhase>(module, "ComputePhase",
                           "A phase of kernel launches: one operation, one launch per tile "
                           "of its result.",
                           {"op", "commands"})
      .def_property_readonly("kind", [](const vc::ComputePhase&) { return "compute"; })
      .def_readonly("op", &vc::ComputePhase::op, "The operation's index.")
      .def_readonly("commands", &vc::ComputePhase::commands, "One per tile of the result's layout, in layout order.");

  record<vc::Allocation>(module, "Allocation",
                         "One region of one tile's memory, live from phase live_from to live_until, both included.",
                         {"tensor", "tile", "address", "size", "live_from", "live_until", "kind", "staging_phase"})
      .def_readonly("tensor", &vc::Allocation::tensor)
      .def_readonly("tile", &vc::Allocation::tile)
      .def_readonly("address", &vc::Allocation::address)
      .def_readonly("size", &vc::Allocation::size)
      .def_readonly("live_from", &vc::Allocation::live_from)
      .def_readonly("live_until", &vc::Allocation::live_until)
      .def_property_readonly(
          "kind",
          [](const vc::Allocation& a) {
            return std::holds_alternative<vc::Home>(a.kind) ? "home" : "exchange_staging";
          },
          "\"home\" (the tensor's share in the data window) or \"exchange_staging\" (a region of the exchange window "
          "that receives the data of exchange phase staging_phase).")
      .def_property_readonly(
          "staging_phase",
          [](const vc::Allocation& a) -> std::optional<std::size_t> {
            if (const auto* staging = std::get_if<vc::ExchangeStaging>(&a.kind)) return staging->phase;
            return std::nullopt;
          },
          "The exchange phase an exchange_staging region receives, or None.");

  py::class_<vc::Schedule>(module, "Schedule",
                           "The compiled schedule: a layout per tensor, the phases in execution order, every region "
                           "of every tile's memory and each tile's peak.")
      .def_readonly("layouts", &vc::Schedule::layouts, "One per tensor, in tensor order.")
      .def_readonly("phases", &vc::Schedule::phases, "ExchangePhase and ComputePhase records in execution order.")
      .def_readonly("allocations", &vc::Schedule::allocations, "In the memory planner's order.")
      .def_readonly("tile_count", &vc::Schedule::tile_count)
      .def_readonly("peak_sram", &vc::Schedule::peak_sram,
                    "Per tile with regions, the highest end of its regions, counted from the lower of the two window "
                    "bases.")
      .def("__repr__", [](const vc::Schedule& s) {
        return "<velk.Schedule: " + velk_io::plural(s.phases.size(), "phase") + ", " +
               velk_io::plural(s.allocations.size(), "allocation") + ", " + velk_io::plural(s.tile_count, "tile") + ">";
      });
}

void add_lowered_records(py::module_& module) {
  record<vc::ExchangeCost>(module, "ExchangeCost", "What an exchange phase costs.",
                           {"launches", "estimated_cycles", "payload_words"})
      .def_readonly("launches", &vc::ExchangeCost::launches)
      .def_readonly("estimated_cycles", &vc::ExchangeCost::estimated_cycles,
                    "From the launch's start to the end of its last event.")
      .def_readonly("payload_words", &vc::ExchangeCost::payload_words, "Counted once per group.");

  record<vc::LoweredExchangeGroup>(
      module, "ExchangeGroup", "One multicast: one source tile sends one tensor region to one or more tiles.",
      {"source_tile", "destination_tiles", "tensor", "bytes", "addressing", "sender", "receivers"})
      .def_readonly("source_tile", &vc::LoweredExchangeGroup::source_tile)
      .def_readonly("destination_tiles", &vc::LoweredExchangeGroup::destination_tiles)
      .def_readonly("tensor", &vc::LoweredExchangeGroup::tensor)
      .def_readonly("bytes", &vc::LoweredExchangeGroup::bytes, "Per destination.")
      .def_readonly("addressing", &vc::LoweredExchangeGroup::addressing)
      .def_readonly("sender", &vc::LoweredExchangeGroup::sender, "The sender's row of instruction words.")
      .def_readonly("receivers", &vc::LoweredExchangeGroup::receivers, "One row per destination.");

  record<vc::LoweredExchangeEpoch>(module, "ExchangeLaunch",
                                   "One exchange launch: its groups slot by slot, and the finished program of every "
                                   "tile with a role.",
                                   {"groups", "tile_rows", "cost"})
      .def_readonly("groups", &vc::LoweredExchangeEpoch::groups)
      .def_readonly("tile_rows", &vc::LoweredExchangeEpoch::tile_rows, "Instruction words by tile.")
      .def_readonly("cost", &vc::LoweredExchangeEpoch::cost)
      .def("row_for", &vc::LoweredExchangeEpoch::row_for, py::arg("tile"),
           "The tile's row, or the idle row when the tile has no role.");

  record<vc::LoweredExchangePhase>(module, "LoweredExchangePhase", "An exchange phase lowered onto the fabric.",
                                   {"phase", "launches", "cost"})
      .def_readonly("phase", &vc::LoweredExchangePhase::phase, "The exchange phase's index in Schedule.phases.")
      .def_readonly("launches", &vc::LoweredExchangePhase::epochs, "One for a phase with transfers, else none.")
      .def_readonly("cost", &vc::LoweredExchangePhase::cost);

  record<vc::ExchangeStep>(module, "ExchangeStep", "A tile's part in one exchange launch: its row of words.",
                           {"phase", "launch", "row"})
      .def_property_readonly("kind", [](const vc::ExchangeStep&) { return "exchange"; })
      .def_readonly("phase", &vc::ExchangeStep::phase)
      .def_readonly("launch", &vc::ExchangeStep::epoch)
      .def_readonly("row", &vc::ExchangeStep::row);

  record<vc::LoweredComputeCommand>(module, "ComputeStep", "A kernel launch with every tensor resolved to an address.",
                                    {"op", "output_address", "input_addresses", "specialization"})
      .def_property_readonly("kind", [](const vc::LoweredComputeCommand&) { return "compute"; })
      .def_readonly("op", &vc::LoweredComputeCommand::op)
      .def_readonly("output_address", &vc::LoweredComputeCommand::output_address)
      .def_readonly("input_addresses", &vc::LoweredComputeCommand::input_addresses)
      .def_readonly("specialization", &vc::LoweredComputeCommand::specialization);

  record<vc::LoweredTileProgram>(module, "TileProgram", "One tile's ordered program.", {"tile", "steps"})
      .def_readonly("tile", &vc::LoweredTileProgram::tile)
      .def_readonly("steps", &vc::LoweredTileProgram::steps, "ExchangeStep and ComputeStep records in order.");
}

}  // namespace

std::string_view tensor_kind_name(vc::TensorKind kind) {
  switch (kind) {
    case vc::TensorKind::Input: return "input";
    case vc::TensorKind::Weight: return "weight";
    case vc::TensorKind::Intermediate: return "intermediate";
    case vc::TensorKind::Output: return "output";
  }
  return "input";
}

std::string_view sharding_text(vc::Sharding sharding) {
  switch (sharding) {
    case vc::Sharding::Replicated: return "replicated";
    case vc::Sharding::Rows: return "rows";
    case vc::Sharding::Columns: return "columns";
    case vc::Sharding::Heads: return "heads";
  }
  return "replicated";
}

std::string_view addressing_text(vc::ExchangeAddressing addressing) {
  return addressing == vc::ExchangeAddressing::Relative ? "relative" : "absolute";
}

void add_records(py::module_& module) {
  add_graph_records(module);
  add_schedule_records(module);
  add_lowered_records(module);
}

}  // namespace velk_python
