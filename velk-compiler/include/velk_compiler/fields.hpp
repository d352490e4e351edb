// A record's fields, written once. Beside each record that leaves the compiler (the graph's
// tensors and operations, the schedule, the lowered exchanges, the tile programs, the compile
// summary and its options; velk-sim's runs and faults likewise) stands its description: the
// record's names and the list of its fields, each with the name it has in the files and in
// Python, its member and a one-line doc. Everything that shows a record field by field is
// derived from that list: its rendering here (operator<<), its object in the schedule file and
// the member names of the graph file (velk-io), its Python class with repr and docstrings or
// its Python dict, and the type stub (velk-python). The test field_names_written_once
// (tests/fields) fails where a source writes a field's name as a string of its own.
//
// Adding a field to a record: add the member to the struct, then one `field(...)` line to the
// record's `describe` at the place the field takes in the file. Nothing else.
//
//   constexpr auto describe(std::type_identity<Transfer>) {
//     return describe_record<Transfer>({.print = "Transfer", .python = "Transfer", .doc = "One copy ..."},
//                                      field("source_tile", &Transfer::source_tile), ...);
//   }
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace velk_compiler {

// How a field's numbers are shown where their type alone does not say.
enum class Form : std::uint8_t {
  Plain,
  Address,     // a number in the file, 0x and hexadecimal digits in a rendering
  Words,       // instruction words: strings "0x41800003" in the file, 0x and 8 digits in a rendering
  ShortWords,  // instruction words as Words in the file, without leading zeros in a rendering
};

// The member of an object that names which alternative of a variant it holds.
inline constexpr std::string_view KIND_KEY = "kind";
// The member beside the value of each entry of a map by tile: {"tile": 3, "row": [...]}.
inline constexpr std::string_view TILE_KEY = "tile";

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;

  std::string_view name;  // in the schedule file, in a rendering and (unless python_name) in Python
  Member Record::*member = nullptr;
  std::string_view doc = {};  // the Python attribute's docstring; empty for none
  Form form = Form::Plain;
  std::string_view python_name = {};  // where Python calls it otherwise
  std::string_view python_type = {};  // where the type stub says more than the C++ type
  std::string_view entry = {};        // a map by tile: the name of the value beside "tile" in the file

  constexpr std::string_view python() const { return python_name.empty() ? name : python_name; }
  const Member& of(const Record& record) const { return record.*member; }
  Member& of(Record& record) const { return record.*member; }

  constexpr Field shown(Form shown_form) const {
    Field copy = *this;
    copy.form = shown_form;
    return copy;
  }
  constexpr Field in_python(std::string_view python_field_name) const {
    Field copy = *this;
    copy.python_name = python_field_name;
    return copy;
  }
  constexpr Field typed(std::string_view stub_type) const {
    Field copy = *this;
    copy.python_type = stub_type;
    return copy;
  }
  constexpr Field entries(std::string_view entry_name) const {
    Field copy = *this;
    copy.entry = entry_name;
    return copy;
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member, std::string_view doc = {}) {
  return Field<Record, Member>{.name = name, .member = member, .doc = doc};
}

// A value a record shows beside its fields without holding it: computed from the record each
// time it is shown (the spread of a summary's peaks). Shown and written like a field; a record
// with one cannot be read back from a file, and the build says so where it is tried.
template <class Record, class Value>
struct Derived {
  using record_type = Record;
  using member_type = Value;

  std::string_view name;
  Value (*compute)(const Record&) = nullptr;
  std::string_view doc = {};
  Form form = Form::Plain;
  std::string_view python_name = {};
  std::string_view python_type = {};
  std::string_view entry = {};

  constexpr std::string_view python() const { return python_name.empty() ? name : python_name; }
  Value of(const Record& record) const { return compute(record); }
};

template <class Record, class Value>
constexpr Derived<Record, Value> derived(std::string_view name, Value (*compute)(const Record&),
                                         std::string_view doc = {}) {
  return Derived<Record, Value>{.name = name, .compute = compute, .doc = doc};
}

// A field the record holds (not a Derived one): what a reader can fill.
template <class F>
concept Stored = requires(const F& f) {
  f.member;
};

struct RecordNames {
  std::string_view print = {};   // the name a rendering starts with
  std::string_view python = {};  // the Python class
  std::string_view doc = {};     // the Python class's docstring
  std::string_view tag = {};     // an alternative of a variant: its "kind" in the file and in Python
};

template <class Record, class... Fields>
struct Description {
  RecordNames names;
  std::tuple<Fields...> fields;
};

template <class Record, class... Fields>
constexpr Description<Record, Fields...> describe_record(RecordNames names, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::record_type, Record> && ...), "a field of another record");
  return Description<Record, Fields...>{names, std::tuple<Fields...>{fields...}};
}

// A record with a description: found by argument-dependent lookup in the record's namespace.
template <class T>
concept Described = requires {
  describe(std::type_identity<T>{});
};

template <Described T>
inline constexpr auto description = describe(std::type_identity<T>{});

// Calls `visit` with each field of the record, in the description's order.
template <Described Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... fields) { (visit(fields), ...); }, description<Record>.fields);
}

// The name a field has in its record's list: field_name(&Program::tile_programs).
template <Described Record, class Member>
constexpr std::string_view field_name(Member Record::*member) {
  std::string_view name;
  for_each_field<Record>([&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::member_type, Member> &&
                  Stored<std::decay_t<decltype(f)>>) {
      if (f.member == member) name = f.name;
    }
  });
  return name;
}

template <class T>
struct is_variant : std::false_type {};
template <class... Alternatives>
struct is_variant<std::variant<Alternatives...>> : std::true_type {};
template <class T>
inline constexpr bool is_variant_v = is_variant<T>::value;

template <class T>
struct is_optional : std::false_type {};
template <class Value>
struct is_optional<std::optional<Value>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_tile_map : std::false_type {};
template <class Value>
struct is_tile_map<std::map<std::uint16_t, Value>> : std::true_type {};
template <class T>
inline constexpr bool is_tile_map_v = is_tile_map<T>::value;

// The tags of a variant's alternatives, in the variant's order.
template <class Variant>
struct variant_tags;
template <class... Alternatives>
struct variant_tags<std::variant<Alternatives...>> {
  static constexpr std::array<std::string_view, sizeof...(Alternatives)> value = {
      description<Alternatives>.names.tag...};
};

template <class Variant>
constexpr std::string_view tag_of(const Variant& value) {
  return variant_tags<Variant>::value[value.index()];
}

// An enumeration whose values have lower-case names in the files and in Python, given by a
// `value_names(E)` beside it in the enumeration's order.
template <class E>
concept Named = std::is_enum_v<E> && requires(E e) {
  value_names(e);
};

template <Named E>
constexpr std::string_view value_name(E value) {
  return value_names(value)[static_cast<std::size_t>(value)];
}

// A tensor or operation id: shown and written as its index.
template <class T>
concept Index = std::is_class_v<T> && !Described<T> && requires(const T& id) {
  { id.index } -> std::convertible_to<std::size_t>;
};

// The rendering: "Transfer { source_tile: 0, destination_tile: 4, tensor: 3, bytes: 1024 }",
// a record without fields by its name alone.

template <class T>
void print_value(std::ostream& out, const T& value, Form form);

template <Described Record>
std::ostream& print_record(std::ostream& out, const Record& record) {
  out << description<Record>.names.print;
  if constexpr (std::tuple_size_v<decltype(description<Record>.fields)> != 0) {
    out << " { ";
    bool first = true;
    for_each_field<Record>([&](const auto& f) {
      out << (first ? "" : ", ") << f.name << ": ";
      print_value(out, f.of(record), f.form);
      first = false;
    });
    out << " }";
  }
  return out;
}

template <class T>
void print_number(std::ostream& out, T value, Form form) {
  const auto number = static_cast<std::uint64_t>(value);
  switch (form) {
    case Form::Plain: out << number; return;
    case Form::Address:
    case Form::ShortWords: out << "0x" << std::hex << number << std::dec; return;
    case Form::Words:
      out << "0x" << std::hex << std::setw(8) << std::setfill('0') << number << std::dec << std::setfill(' ');
      return;
  }
}

template <class T>
void print_value(std::ostream& out, const T& value, Form form) {
  if constexpr (Described<T>) {
    print_record(out, value);
  } else if constexpr (is_variant_v<T>) {
    std::visit([&](const auto& alternative) { print_value(out, alternative, form); }, value);
  } else if constexpr (Index<T>) {
    out << value.index;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out << '"' << value << '"';
  } else if constexpr (std::is_enum_v<T>) {
    out << value;
  } else if constexpr (std::is_integral_v<T>) {
    print_number(out, value, form);
  } else if constexpr (std::is_floating_point_v<T>) {
    out << value;
  } else if constexpr (is_tile_map_v<T>) {
    out << "{";
    bool first = true;
    for (const auto& [tile, item] : value) {
      out << (first ? "" : ", ") << tile << ": ";
      print_value(out, item, form);
      first = false;
    }
    out << "}";
  } else {
    out << "[";
    bool first = true;
    for (const auto& item : value) {
      out << (first ? "" : ", ");
      print_value(out, item, form);
      first = false;
    }
    out << "]";
  }
}

}  // namespace velk_compiler
