// Records as JSON objects, derived from their field lists (velk_compiler/fields.hpp): each
// field is a member under its own name, in the list's order.
//
//   record            {"source_tile": 0, "destination_tile": 4, ...}
//   variant           {"kind": "exchange", <the alternative's fields>}; a record's field that is a
//                     variant is written in the record itself: "kind": "exchange_staging",
//                     "phase": 4
//   tensor/op id      its index
//   enumeration       its lower-case name ("rows")
//   words             strings "0x41800003" (Form::Words, Form::ShortWords)
//   map by tile       [{"tile": 0, "<entry>": value}, ...] in ascending tile order
//   list, row         an array
//
// The reader checks every field's presence, type and range and refuses unknown fields, at the
// JSON path of the first value that does not fit.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json_support.hpp"
#include "velk_compiler/fields.hpp"
#include "velk_io/text_format.hpp"

namespace velk_io {

// Writing

template <class T>
void write_value(JsonWriter& w, const T& value, velk_compiler::Form form = velk_compiler::Form::Plain,
                 std::string_view entry = {});

// The record's fields as members of the object being written.
template <velk_compiler::Described Record>
void write_fields(JsonWriter& w, const Record& record) {
  velk_compiler::for_each_field<Record>([&](const auto& f) {
    using Member = typename std::decay_t<decltype(f)>::member_type;
    if constexpr (velk_compiler::is_variant_v<Member>) {
      w.key(f.name).string(velk_compiler::tag_of(f.of(record)));
      std::visit([&](const auto& alternative) { write_fields(w, alternative); }, f.of(record));
    } else {
      write_value(w.key(f.name), f.of(record), f.form, f.entry);
    }
  });
}

template <class T>
void write_value(JsonWriter& w, const T& value, velk_compiler::Form form, std::string_view entry) {
  namespace vc = velk_compiler;
  if constexpr (vc::Described<T>) {
    w.begin_object();
    write_fields(w, value);
    w.end_object();
  } else if constexpr (vc::is_variant_v<T>) {
    w.begin_object();
    w.key(vc::KIND_KEY).string(vc::tag_of(value));
    std::visit([&](const auto& alternative) { write_fields(w, alternative); }, value);
    w.end_object();
  } else if constexpr (vc::Index<T>) {
    w.number(value.index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (vc::Named<T>) {
    w.string(vc::value_name(value));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (form == vc::Form::Words || form == vc::Form::ShortWords) {
      w.string(hex_word(value));
    } else {
      w.number(value);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.number(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(value));
  } else if constexpr (vc::is_tile_map_v<T>) {
    w.begin_array();
    for (const auto& [tile, item] : value) {
      w.begin_object();
      w.key(vc::TILE_KEY).number(tile);
      write_value(w.key(entry), item, form);
      w.end_object();
    }
    w.end_array();
  } else {
    w.begin_array();
    for (const auto& item : value) write_value(w, item, form);
    w.end_array();
  }
}

// Reading

// "\"replicated\", \"rows\", \"columns\" or \"heads\"".
template <std::size_t N>
std::string choices(const std::array<std::string_view, N>& names) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i)
    text += (i == 0 ? "\"" : i + 1 == N ? " or \"" : ", \"") + std::string(names[i]) + "\"";
  return text;
}

// The position of the node's text among `names`; fails naming the choices otherwise.
template <std::size_t N>
std::size_t read_choice(JsonReader& reader, const Node& node, const std::array<std::string_view, N>& names) {
  const std::string text = reader.text(node);
  if (reader.failed()) return 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  reader.fail(node, "unknown value \"" + text + "\" (expected " + choices(names) + ")");
  return 0;
}

// The members an object of the record may have: its fields, and for a field that is a variant
// the fields of every alternative.
template <velk_compiler::Described Record>
std::vector<std::string_view> member_names() {
  std::vector<std::string_view> names;
  velk_compiler::for_each_field<Record>([&](const auto& f) {
    names.push_back(f.name);
    using Member = typename std::decay_t<decltype(f)>::member_type;
    if constexpr (velk_compiler::is_variant_v<Member>) {
      [&]<class... Alternatives>(std::type_identity<std::variant<Alternatives...>>) {
        (std::ranges::copy(member_names<Alternatives>(), std::back_inserter(names)), ...);
      }(std::type_identity<Member>{});
    }
  });
  return names;
}

// The alternative at `index`, value-initialised.
template <class Variant, std::size_t... I>
Variant alternative_at(std::size_t index, std::index_sequence<I...>) {
  Variant value;
  ((index == I ? (value = std::variant_alternative_t<I, Variant>{}, true) : false) || ...);
  return value;
}

// The members of the variant's alternative at `index`.
template <class Variant>
std::vector<std::string_view> alternative_member_names(std::size_t index) {
  std::vector<std::string_view> names;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (names = member_names<std::variant_alternative_t<I, Variant>>(), true) : false) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return names;
}

// "allocation" for an Allocation.
template <velk_compiler::Described Record>
std::string lower_case_name() {
  std::string name(velk_compiler::description<Record>.names.python);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

template <class T>
T read_value(JsonReader& reader, const Node& node, velk_compiler::Form form = velk_compiler::Form::Plain,
             std::string_view entry = {});

// The record's fields from the members of `node`, in the list's order.
template <velk_compiler::Described Record>
void read_fields(JsonReader& reader, const Node& node, Record& record) {
  velk_compiler::for_each_field<Record>([&](const auto& f) {
    static_assert(velk_compiler::Stored<std::decay_t<decltype(f)>>, "a derived field cannot be read back");
    using Member = typename std::decay_t<decltype(f)>::member_type;
    if constexpr (velk_compiler::is_variant_v<Member>) {
      constexpr auto tags = velk_compiler::variant_tags<Member>::value;
      const std::size_t kind = read_choice(reader, reader.field(node, f.name), tags);
      Member& value = f.of(record);
      value = alternative_at<Member>(kind, std::make_index_sequence<std::variant_size_v<Member>>{});
      std::visit([&](auto& alternative) { read_fields(reader, node, alternative); }, value);
      // The fields of the other alternatives have no place beside this one.
      const std::vector<std::string_view> own = alternative_member_names<Member>(kind);
      for (std::size_t other = 0; other < tags.size(); ++other) {
        for (const std::string_view name : alternative_member_names<Member>(other)) {
          if (other == kind || std::ranges::find(own, name) != own.end() || !reader.has(node, name)) continue;
          reader.fail(node.child(name),
                      "not a field of a " + std::string(tags[kind]) + " " + lower_case_name<Record>());
        }
      }
    } else {
      f.of(record) = read_value<Member>(reader, reader.field(node, f.name), f.form, f.entry);
    }
  });
}

template <class T>
T read_value(JsonReader& reader, const Node& node, velk_compiler::Form form, std::string_view entry) {
  namespace vc = velk_compiler;
  if constexpr (vc::Described<T>) {
    static const std::vector<std::string_view> names = member_names<T>();
    reader.object(node, names);
    T record{};
    read_fields(reader, node, record);
    return record;
  } else if constexpr (vc::is_variant_v<T>) {
    constexpr auto tags = vc::variant_tags<T>::value;
    std::vector<std::string_view> all{vc::KIND_KEY};
    for (std::size_t i = 0; i < tags.size(); ++i)
      std::ranges::copy(alternative_member_names<T>(i), std::back_inserter(all));
    const std::size_t kind = reader.object(node, all) ? read_choice(reader, reader.field(node, vc::KIND_KEY), tags) : 0;
    T value = alternative_at<T>(kind, std::make_index_sequence<std::variant_size_v<T>>{});
    std::vector<std::string_view> own{vc::KIND_KEY};
    std::ranges::copy(alternative_member_names<T>(kind), std::back_inserter(own));
    reader.object(node, own);
    std::visit([&](auto& alternative) { read_fields(reader, node, alternative); }, value);
    return value;
  } else if constexpr (vc::Index<T>) {
    return T{reader.unsigned_as<std::size_t>(node)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return reader.text(node);
  } else if constexpr (vc::Named<T>) {
    return static_cast<T>(read_choice(reader, node, value_names(T{})));
  } else if constexpr (std::is_same_v<T, bool>) {
    return reader.boolean(node);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (form == vc::Form::Words || form == vc::Form::ShortWords) return reader.hex_word(node);
    return reader.unsigned_as<T>(node);
  } else if constexpr (std::is_integral_v<T>) {
    return reader.unsigned_as<T>(node);
  } else if constexpr (vc::is_tile_map_v<T>) {
    T map;
    for (const Node& item : reader.array(node)) {
      reader.object(item, {vc::TILE_KEY, entry});
      const Node tile_node = reader.field(item, vc::TILE_KEY);
      const auto tile = reader.unsigned_as<std::uint16_t>(tile_node);
      auto value = read_value<typename T::mapped_type>(reader, reader.field(item, entry), form);
      if (reader.failed()) break;
      if (!map.emplace(tile, std::move(value)).second) {
        reader.fail(tile_node, "tile " + std::to_string(tile) + " appears twice");
      }
    }
    return map;
  } else if constexpr (requires { std::tuple_size<T>::value; }) {
    T items{};
    const std::vector<Node> elements = reader.array(node, items.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
      items[i] = read_value<typename T::value_type>(reader, elements[i], form);
    return items;
  } else {
    T items;
    for (const Node& element : reader.array(node))
      items.push_back(read_value<typename T::value_type>(reader, element, form));
    return items;
  }
}

}  // namespace velk_io
