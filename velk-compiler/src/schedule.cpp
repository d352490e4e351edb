// Diagnostic renderings of the schedule records: the type name and its fields, as their
// descriptions list them (fields.hpp).
#include "velk_compiler/schedule.hpp"

namespace velk_compiler {
// The four named values get their own names. Any other value, such as one cast from an integer,
// reaches "Unknown" after the switch.
std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated: return "Replicated";
    case Sharding::Rows: return "Rows";
    case Sharding::Columns: return "Columns";
    case Sharding::Heads: return "Heads";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options) { return print_record(out, options); }

std::ostream& operator<<(std::ostream& out, Sharding sharding) { return out << sharding_name(sharding); }

std::ostream& operator<<(std::ostream& out, const Layout& layout) { return print_record(out, layout); }

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) { return print_record(out, key); }

std::ostream& operator<<(std::ostream& out, const KernelCommand& command) { return print_record(out, command); }

std::ostream& operator<<(std::ostream& out, const Transfer& t) { return print_record(out, t); }

// Phase and AllocationKind go through print_value in its plain form instead of print_record, and
// the stream is returned so output can be chained.
std::ostream& operator<<(std::ostream& out, const Phase& phase) {
  print_value(out, phase, Form::Plain);
  return out;
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) {
  print_value(out, kind, Form::Plain);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Allocation& a) { return print_record(out, a); }

}  // namespace velk_compiler
