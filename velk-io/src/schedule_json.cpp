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

// Both documents put their format version under this key: the schedule file holds
// SCHEDULE_FORMAT_VERSION and the I/O map IO_MAP_FORMAT_VERSION.
constexpr std::string_view VERSION_KEY = "version";
// Only the I/O map carries this key, and its reader accepts nothing there but the name of
// vc::Plan::Runnable.
constexpr std::string_view PLAN_KEY = "plan";

// Where the map's placements or outputs point outside the program they describe, at its path.
void check_io_map(JsonReader& reader, const Node& root, const vc::RunnableProgram& program) {
  const std::string_view placements = vc::field_name(&vc::RunnableProgram::placements);
  const std::vector<Node> listed = reader.array(reader.field(root, placements));
  // Both loops stop at the shorter of the program's list and the parsed array, so no node is
  // indexed past its end. Placement p must describe tensor p. For example, a placement at position
  // 1 that holds tensor 2 fails with "placement 1 is of tensor 2".
  for (std::size_t p = 0; p < program.placements.size() && p < listed.size(); ++p) {
    const vc::TensorPlacement& placement = program.placements[p];
    if (placement.tensor.index != p) {
      reader.fail(listed[p], "placement " + std::to_string(p) + " is of tensor " +
                                 std::to_string(placement.tensor.index) + "; the placements come in tensor order");
    }
    const std::vector<Node> blocks =
        reader.array(reader.field(listed[p], vc::field_name(&vc::TensorPlacement::blocks)));
    for (std::size_t b = 0; b < placement.blocks.size() && b < blocks.size(); ++b) {
      const vc::TensorBlock& block = placement.blocks[b];
      // Tiles count from zero, so with a tile_count of 16 the tiles 0 to 15 pass and 16 fails. A
      // bad tile is reported alone, without the extent check.
      if (block.tile >= program.options.tile_count) {
        reader.fail(blocks[b], "tile " + std::to_string(block.tile) + " is not one of the " +
                                   std::to_string(program.options.tile_count) + " tiles");
      } else if (std::uint64_t{block.first_row} + block.rows > placement.rows ||
                 std::uint64_t{block.first_column} + block.columns > placement.columns) {
        reader.fail(blocks[b], "the block reaches past its tensor's " + std::to_string(placement.rows) + " x " +
                                   std::to_string(placement.columns) + " matrix");
      }
    }
  }
  // An output passes only when its tensor index is below the number of placements, which the loop
  // above ties to tensor order.
  const std::vector<Node> outputs = reader.array(reader.field(root, vc::field_name(&vc::RunnableProgram::outputs)));
  for (std::size_t o = 0; o < program.outputs.size() && o < outputs.size(); ++o) {
    if (program.outputs[o].index >= program.placements.size()) {
      reader.fail(outputs[o], "tensor " + std::to_string(program.outputs[o].index) + " has no placement");
    }
  }
}

// The document: the version, then the schedule's fields, then those of the program.
std::vector<std::string_view> document_members() {
  // These are the root member names handed to the reader's object check: the version key, then
  // each member name of the schedule, then of the program, in the order write_schedule_json writes
  // them.
  std::vector<std::string_view> names{VERSION_KEY};
  std::ranges::copy(member_names<vc::Schedule>(), std::back_inserter(names));
  std::ranges::copy(member_names<vc::Program>(), std::back_inserter(names));
  return names;
}

}  // namespace

// The schedule's fields and the program's own fields share one flat root object; the result is
// that of the final flush.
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

// Failures are collected in the reader, not returned step by step. The object, version and field
// reads all run, and reader.failed() is tested once at the end.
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

// Matches on each program's own tile field, not its position in tile_programs, and returns the
// first match. The error gives the field name and how many programs exist.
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
  w.key(VERSION_KEY).number(IO_MAP_FORMAT_VERSION);
  w.key(PLAN_KEY).string(vc::plan_name(vc::Plan::Runnable));
  w.key(vc::field_name(&vc::CompilerOptions::tile_count)).number(program.options.tile_count);
  write_fields(w, program);
  w.end_object();
  w.raw("\n");
  (void)w.flush();
  return std::move(out).str();
}

Result<vc::RunnableProgram> read_io_map_json(std::string_view text) {
  const Result<Json> document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  JsonReader reader;
  const Node root{&*document, ""};
  const std::string_view tile_count = vc::field_name(&vc::CompilerOptions::tile_count);
  std::vector<std::string_view> members{VERSION_KEY, PLAN_KEY, tile_count};
  std::ranges::copy(member_names<vc::RunnableProgram>(), std::back_inserter(members));
  reader.object(root, members);
  reader.version(root, IO_MAP_FORMAT_VERSION);
  const Node plan = reader.field(root, PLAN_KEY);
  // The plan name is compared only while no failure is recorded, so an earlier error or a plan
  // that is not text does not get a second message about its value.
  if (const std::string named = reader.text(plan); !reader.failed() && named != vc::plan_name(vc::Plan::Runnable)) {
    reader.fail(plan, "the map of a runnable program says \"" + std::string(vc::plan_name(vc::Plan::Runnable)) + "\"");
  }
  vc::RunnableProgram program;
  // tile_count is read before the program's fields because check_io_map needs it to bound each
  // block's tile.
  program.options.tile_count = reader.unsigned_as<std::uint16_t>(reader.field(root, tile_count));
  read_fields(reader, root, program);
  if (!reader.failed()) check_io_map(reader, root, program);
  if (reader.failed()) return std::unexpected(reader.error());
  return program;
}

}  // namespace velk_io
