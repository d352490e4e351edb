// Writes the type stub velk.pyi from its template: lines of velk.pyi.in that start with "##"
// speak of the template and are left out; the line "# the operation kinds" becomes the type
// OperationKind, a Literal of the kinds' names (operation_kinds.hpp); each line "    # the fields of <Class>" becomes
// the class's properties, one per field of the record's list (fields.hpp), typed from the member's C++ type; an
// alternative of a variant gets its "kind" first. Each line "    # the keys of <TypedDict>" becomes the keys of a dict
// the module builds from a record's list (velk-python/src/record_dicts.hpp). Every record the module binds from a
// field list must have its line, and every line its record, or the build stops here.
//
//   write_stub <velk.pyi.in> <velk.pyi>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "velk_compiler/compile_summary.hpp"
#include "velk_compiler/exchange_lowering.hpp"
#include "velk_compiler/graph.hpp"
#include "velk_compiler/operation_kinds.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_compiler/schedule.hpp"
#include "velk_compiler/tile_program.hpp"
#include "velk_sim/simulator.hpp"

namespace {

namespace vc = velk_compiler;

// The records the module binds from their field lists (velk-python/src/records.cpp).
using PythonRecords = std::tuple<vc::Tensor, vc::Op, vc::Layout, vc::SpecializationKey, vc::KernelCommand, vc::Transfer,
                                 vc::ExchangePhase, vc::ComputePhase, vc::Allocation, vc::Schedule, vc::ExchangeCost,
                                 vc::LoweredExchangeGroup, vc::LoweredExchangeEpoch, vc::LoweredExchangePhase,
                                 vc::ExchangeStep, vc::LoweredComputeCommand, vc::LoweredTileProgram>;

// The records the module hands out as dicts (velk-python/src/record_dicts.hpp).
using PythonDicts = std::tuple<vc::LaunchFigures, vc::TilePeak, vc::PeakSpread, vc::CompileSummary, vc::RunnableSummary,
                               velk_sim::LaunchRecord, velk_sim::Fault, velk_sim::Simulation>;

constexpr std::string_view MARKER = "    # the fields of ";
constexpr std::string_view KINDS_MARKER = "# the operation kinds";
constexpr std::string_view KEYS_MARKER = "    # the keys of ";
constexpr std::string_view TEMPLATE_NOTE = "##";

template <std::size_t N>
std::string literal(const std::array<std::string_view, N>& names) {
  std::string text = "Literal[";
  for (std::size_t i = 0; i < N; ++i) text += (i == 0 ? "\"" : ", \"") + std::string(names[i]) + "\"";
  return text + "]";
}

template <class T>
std::string python_type() {
  if constexpr (vc::Described<T>) {
    return std::string(vc::description<T>.names.python);
  } else if constexpr (vc::is_variant_v<T>) {
    std::string text;
    [&]<class... Alternatives>(std::type_identity<std::variant<Alternatives...>>) {
      ((text += (text.empty() ? "" : " | ") + python_type<Alternatives>()), ...);
    }(std::type_identity<T>{});
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (vc::Index<T> || std::is_integral_v<T>) {
    return "int";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "str";
  } else if constexpr (vc::Named<T>) {
    return literal(value_names(T{}));
  } else if constexpr (vc::is_optional_v<T>) {
    return python_type<typename T::value_type>() + " | None";
  } else if constexpr (std::is_same_v<T, vc::Shape>) {
    return "tuple[int, ...]";
  } else if constexpr (vc::is_tile_map_v<T>) {
    return "dict[int, " + python_type<typename T::mapped_type>() + "]";
  } else {
    return "list[" + python_type<typename T::value_type>() + "]";
  }
}

// The names of the operation kinds, from their table.
std::string kinds_literal() {
  std::string text = "Literal[";
  for (const vc::OperationKind& kind : vc::OPERATION_KINDS) {
    text += (text.size() == 8 ? "\"" : ", \"") + std::string(kind.name) + "\"";
  }
  return text + "]";
}

std::string property(std::string_view name, const std::string& type) {
  return "    @property\n    def " + std::string(name) + "(self) -> " + type + ": ...\n";
}

// The type a field has in Python.
template <class F>
std::string field_type(const F& f) {
  using Member = typename F::member_type;
  if (!f.python_type.empty()) return std::string(f.python_type);
  if constexpr (vc::is_variant_v<Member>) {
    return literal(vc::variant_tags<Member>::value);
  } else {
    return python_type<Member>();
  }
}

template <vc::Described Record>
std::string keys() {
  std::string text;
  vc::for_each_field<Record>(
      [&](const auto& f) { text += "    " + std::string(f.python()) + ": " + field_type(f) + "\n"; });
  return text;
}

template <vc::Described Record>
std::string properties() {
  std::string text;
  constexpr std::string_view tag = vc::description<Record>.names.tag;
  if constexpr (!tag.empty()) text += property(vc::KIND_KEY, "Literal[\"" + std::string(tag) + "\"]");
  vc::for_each_field<Record>([&](const auto& f) { text += property(f.python(), field_type(f)); });
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_stub <velk.pyi.in> <velk.pyi>\n";
    return 2;
  }
  // By the marker line that asks for them: the class's properties, the dict's keys.
  std::map<std::string, std::string, std::less<>> classes;
  [&]<class... Record>(std::tuple<Record...>*) {
    ((classes[std::string(MARKER) + std::string(vc::description<Record>.names.python)] = properties<Record>()), ...);
  }(static_cast<PythonRecords*>(nullptr));
  [&]<class... Record>(std::tuple<Record...>*) {
    ((classes[std::string(KEYS_MARKER) + std::string(vc::description<Record>.names.python)] = keys<Record>()), ...);
  }(static_cast<PythonDicts*>(nullptr));
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "write_stub: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream out;
  std::set<std::string, std::less<>> placed;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(TEMPLATE_NOTE)) continue;
    if (line == KINDS_MARKER) {
      out << "OperationKind = " << kinds_literal() << "\n";
      continue;
    }
    if (!line.starts_with(MARKER) && !line.starts_with(KEYS_MARKER)) {
      out << line << "\n";
      continue;
    }
    const auto found = classes.find(line);
    if (found == classes.end()) {
      std::cerr << "write_stub: " << argv[1] << " has the line \"" << line
                << "\", which names no record the module shows from its field list\n";
      return 1;
    }
    out << found->second;
    placed.insert(line);
  }
  for (const auto& [marker, text] : classes) {
    if (!placed.contains(marker)) {
      std::cerr << "write_stub: " << argv[1] << " has no line \"" << marker << "\"\n";
      return 1;
    }
  }
  std::ofstream file(argv[2]);
  file << out.str();
  return file.good() ? 0 : 1;
}
