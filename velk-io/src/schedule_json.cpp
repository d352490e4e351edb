// The schedule file: the program's schedule, lowered exchanges and tile programs as one
// document, each record written and read by its field list (record_json.hpp).
#include "velk_io/schedule_json.hpp"

#include <sstream>
#include <utility>

#include "json_support.hpp"
#include "record_json.hpp"

namespace velk_io {
namespace {

namespace vc = velk_compiler;

constexpr std::string_view VERSION_KEY = "version";

// The document: the version, then the schedule's fields, then those of the program.
std::vector<std::string_view> document_members() {
  std::vector<std::string_view> names{VERSION_KEY};
  std::ranges::copy(member_names<vc::Schedule>(), std::back_inserter(names));
  std::ranges::copy(member_names<vc::Program>(), std::back_inserter(names));
  return names;
}

}  // namespace

bool write_schedule_json(std::ostream& out, const vc::Program& program) {
  JsonWriter w(out);
  w.begin_object();
  w.key(VERSION_KEY).number(SCHEDULE_FORMAT_VERSION);
  write_fields(w, program.schedule);
  write_fields(w, program);
  w.end_object();
  w.raw("\n");
  return w.flush();
}

std::string write_schedule_json(const vc::Program& program) {
  std::ostringstream out;
  (void)write_schedule_json(out, program);
  return std::move(out).str();
}

Result<vc::Program> read_schedule_json(std::string_view text) {
  const Result<Json> document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  JsonReader reader;
  const Node root{&*document, ""};
  reader.object(root, document_members());
  reader.version(root, SCHEDULE_FORMAT_VERSION);
  vc::Program program;
  read_fields(reader, root, program.schedule);
  read_fields(reader, root, program);
  if (reader.failed()) return std::unexpected(reader.error());
  return program;
}

Result<const vc::LoweredTileProgram*> tile_program(const vc::Program& program, std::uint16_t tile) {
  for (const vc::LoweredTileProgram& tile_program : program.tile_programs) {
    if (tile_program.tile == tile) return &tile_program;
  }
  return std::unexpected(IoError{std::string(vc::field_name(&vc::Program::tile_programs)),
                                 "no program for tile " + std::to_string(tile) + " (the schedule has " +
                                     std::to_string(program.tile_programs.size()) + " programs)"});
}

std::string write_io_map_json(const vc::RunnableProgram& program) {
  std::ostringstream out;
  JsonWriter w(out);
  w.begin_object();
  w.key(VERSION_KEY).number(1);
  w.key("plan").string(vc::plan_name(vc::Plan::Runnable));
  w.key(vc::field_name(&vc::CompilerOptions::tile_count)).number(program.options.tile_count);
  write_fields(w, program);
  w.end_object();
  w.raw("\n");
  (void)w.flush();
  return std::move(out).str();
}

}  // namespace velk_io
