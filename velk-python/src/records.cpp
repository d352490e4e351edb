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
#include "velk_compiler/operation_kinds.hpp"
#include "velk_compiler/tile_program.hpp"
#include "velk_io/text_format.hpp"

namespace velk_python {
namespace {

namespace vc = velk_compiler;

py::tuple dimensions(const vc::Shape& shape) { return py::cast(shape).cast<py::tuple>(); }

// The attribute of a field, named and documented as its record's list says: a variant as the
// "kind" of its alternative, a shape as a tuple, anything else as its Python value.
template <class Record, class Field>
void bind_field(py::class_<Record>& type, const Field& f) {
  using Member = typename Field::member_type;
  // The names and docs of the field lists are string literals, so their views end in a NUL.
  const char* name = f.python().data();
  const char* doc = f.doc.empty() ? "" : f.doc.data();
  if constexpr (vc::is_variant_v<Member>) {
    type.def_property_readonly(
        name, [f](const Record& r) { return std::string(vc::tag_of(f.of(r))); }, doc);
  } else if constexpr (std::is_same_v<Member, vc::Shape>) {
    type.def_property_readonly(
        name, [f](const Record& r) { return dimensions(f.of(r)); }, doc);
  } else if (f.doc.empty()) {
    type.def_readonly(name, f.member);
  } else {
    type.def_readonly(name, f.member, doc);
  }
}

// A record class from its field list: an attribute per field, "kind" for an alternative of a
// variant, equality from the library, and a repr that shows the fields and then `more`
// (attributes added by hand) by their Python values ("Transfer(source_tile=0,
// destination_tile=4, tensor=3, bytes=1024)").
template <vc::Described Record>
py::class_<Record> record(py::module_& module, std::vector<std::string> more = {}) {
  constexpr vc::RecordNames names = vc::description<Record>.names;
  py::class_<Record> type(module, names.python.data(), names.doc.data());
  type.def(py::self == py::self);  // NOLINT(misc-redundant-expression)
  if constexpr (!names.tag.empty()) {
    type.def_property_readonly(vc::KIND_KEY.data(),
                               [](const Record&) { return std::string(vc::description<Record>.names.tag); });
  }
  std::vector<std::string> fields;
  vc::for_each_field<Record>([&](const auto& f) {
    fields.emplace_back(f.python());
    bind_field(type, f);
  });
  fields.insert(fields.end(), more.begin(), more.end());
  type.def("__repr__", [fields = std::move(fields)](py::handle self) {
    std::string text = std::string(vc::description<Record>.names.python) + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) text += ", ";
      text += fields[i] + "=" + std::string(py::repr(self.attr(fields[i].c_str())));
    }
    return text + ")";
  });
  return type;
}

// The attributes of an operation kind, named and valued as in the graph file.
py::dict attributes(const vc::OpKind& kind) {
  py::dict values;
  const std::string_view name = vc::operation_kind(kind).attribute;
  if (name.empty()) return values;
  std::visit(
      [&](const auto& value) {
        using Type = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Type, vc::Shape>) values[py::str(name)] = dimensions(value);
        if constexpr (std::is_same_v<Type, float> || std::is_same_v<Type, std::size_t>) values[py::str(name)] = value;
      },
      vc::attribute_value(kind));
  return values;
}

// The kinds' attributes as the records' docs list them.
std::string attributes_doc() {
  std::string text;
  for (const vc::OperationKind& kind : vc::OPERATION_KINDS) {
    if (!kind.attribute.empty())
      text += (text.empty() ? "" : ", ") + std::string(kind.attribute) + " (" + std::string(kind.name) + ")";
  }
  return "As in the graph file: " + text + ".";
}

void add_graph_records(py::module_& module) {
  record<vc::Tensor>(module);
  record<vc::Op>(module, {"attributes"})
      .def_property_readonly(
          "attributes", [](const vc::Op& op) { return attributes(op.kind); }, attributes_doc().c_str());
}

void add_schedule_records(py::module_& module) {
  record<vc::Layout>(module);
  record<vc::SpecializationKey>(module);
  record<vc::KernelCommand>(module);
  record<vc::Transfer>(module);
  record<vc::ExchangePhase>(module);
  record<vc::ComputePhase>(module);
  record<vc::Allocation>(module, {"staging_phase"})
      .def_property_readonly(
          "staging_phase",
          [](const vc::Allocation& a) -> std::optional<std::size_t> {
            if (const auto* staging = std::get_if<vc::ExchangeStaging>(&a.kind)) return staging->phase;
            return std::nullopt;
          },
          "The exchange phase an exchange_staging region receives, or None.");

  // Its repr counts what it holds rather than showing it.
  constexpr vc::RecordNames names = vc::description<vc::Schedule>.names;
  py::class_<vc::Schedule> schedule(module, names.python.data(), names.doc.data());
  vc::for_each_field<vc::Schedule>([&](const auto& f) { bind_field(schedule, f); });
  schedule.def("__repr__", [](const vc::Schedule& s) {
    return "<velk.Schedule: " + velk_io::plural(s.phases.size(), "phase") + ", " +
           velk_io::plural(s.allocations.size(), "allocation") + ", " + velk_io::plural(s.tile_count, "tile") + ">";
  });
}

void add_lowered_records(py::module_& module) {
  record<vc::ExchangeCost>(module);
  record<vc::LoweredExchangeGroup>(module);
  record<vc::LoweredExchangeEpoch>(module).def("row_for", &vc::LoweredExchangeEpoch::row_for, py::arg("tile"),
                                               "The tile's row, or the idle row when the tile has no role.");
  record<vc::LoweredExchangePhase>(module);
  record<vc::ExchangeStep>(module);
  record<vc::LoweredComputeCommand>(module);
  record<vc::LoweredTileProgram>(module);
}

}  // namespace

void add_records(py::module_& module) {
  add_graph_records(module);
  add_schedule_records(module);
  add_lowered_records(module);
}

}  // namespace velk_python
