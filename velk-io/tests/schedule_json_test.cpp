/*
 * Checks that the schedule file and the io map file round-trip: what is written reads back to an
 * equal program, and writing that again gives the same text. Fixtures come from compiling the
 * encoder block against the r77 topology, either stage by stage in compiled_encoder or through
 * build_program. A hand-made program carries values at the limits of their fields. Each refusal
 * changes one piece of written text and expects a message whose path names the place changed;
 * expect_each_refused applies such cases to either reader. The last test checks tile_program's
 * lookup by tile.
 */
#include "velk_io/schedule_json.hpp"

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>

#include "json_support.hpp"
#include "velk_compiler/compile.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_io {
namespace {

namespace vc = velk_compiler;

// A program with the parts a schedule file holds, the rest at its default.
vc::Program file_program(vc::Schedule schedule, std::vector<vc::LoweredExchangePhase> exchanges,
                         std::vector<vc::LoweredTileProgram> tile_programs) {
  // Members the schedule file does not hold stay at their defaults. Reading a file gives the same
  // defaults, so a read-back compares equal to this whole Program.
  vc::Program program;
  program.schedule = std::move(schedule);
  program.exchanges = std::move(exchanges);
  program.tile_programs = std::move(tile_programs);
  return program;
}

// EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions that return
// void.
vc::Program compiled_encoder() {
  const vc::Result<vc::Graph> graph = vc::encoder_graph(vc::EncoderConfig{});
  EXPECT_TRUE(graph);
  vc::Result<vc::Schedule> schedule = vc::compile(*graph, vc::CompilerOptions{});
  EXPECT_TRUE(schedule);
  const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  // Both lowerings use the same topology that build_program is given elsewhere, so the result
  // matches what the other tests build.
  auto exchanges = schedule->lower_exchanges(topology);
  auto programs = schedule->lower_tile_programs(topology);
  EXPECT_TRUE(exchanges);
  EXPECT_TRUE(programs);
  return file_program(*schedule, *exchanges, *programs);
}

TEST(ScheduleJson, RoundTripsTheCompiledEncoderBlock) {
  const vc::Program compiled = compiled_encoder();
  const std::string text = write_schedule_json(compiled);
  const Result<vc::Program> back = read_schedule_json(text);
  ASSERT_TRUE(back) << to_string(back.error());
  // Field by field first, so that a failure names the record that differs.
  EXPECT_EQ(back->schedule.layouts, compiled.schedule.layouts);
  EXPECT_EQ(back->schedule.phases, compiled.schedule.phases);
  EXPECT_EQ(back->schedule.allocations, compiled.schedule.allocations);
  EXPECT_EQ(back->schedule.peak_sram, compiled.schedule.peak_sram);
  EXPECT_EQ(back->schedule.tile_count, compiled.schedule.tile_count);
  EXPECT_EQ(back->exchanges, compiled.exchanges);
  EXPECT_EQ(back->tile_programs, compiled.tile_programs);
  // Whole-program equality also covers any member that the field checks above skip.
  EXPECT_EQ(*back, compiled);
  // Writing the read-back gives the same text byte for byte, so each value has a single written
  // form.
  EXPECT_EQ(write_schedule_json(*back), text);
  // Words read in either case of their digits and of the x.
  std::string upper = text;
  // 12 is the length of the quoted word: 1 quote, 10 characters and 1 quote.
  upper.replace(upper.find("\"0x41800003\""), 12, "\"0X41800003\"");
  // The writer spells digits in upper case, so this checks that lower-case digits are read too.
  upper.replace(upper.find("\"0x7FEB0003\""), 12, "\"0x7feb0003\"");
  EXPECT_EQ(read_schedule_json(upper), back);
}

// The streamed file is the document that the same values give as one tree, laid out whole.
TEST(ScheduleJson, StreamedFileIsTheWholeDocumentsText) {
  struct Case {
    const char* name;
    std::size_t layers;
    std::uint16_t tiles;
  };
  const Case cases[] = {{"encoder block, 64 tiles", 1, 64}, {"encoder block, 8 tiles", 1, 8}, {"two blocks", 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vc::CompilerOptions options;
    // The tile count is set from each case, so the file is checked at 64, 8 and 16 tiles.
    options.tile_count = c.tiles;
    const vc::Program program = vc::build_program(vc::encoder_stack(vc::EncoderConfig{}, c.layers).value(), options,
                                                  velk_exchange::Topology::r77())
                                    .value();
    // Non-empty exchanges make the streamed writer lay out exchange records, not only an empty
    // list.
    ASSERT_FALSE(program.exchanges.empty());
    std::ostringstream out;
    ASSERT_TRUE(write_schedule_json(out, program));
    const std::string text = out.str();
    const Result<Json> document = parse_json(text);
    ASSERT_TRUE(document);
    // Formatting the parsed tree reproduces the streamed text, so the stream lays out exactly what
    // format_json gives for the whole document.
    EXPECT_EQ(format_json(*document), text);
    EXPECT_EQ(write_schedule_json(program), text);
    // The reader fills only the parts a schedule file holds and leaves the rest at their defaults.
    EXPECT_EQ(read_schedule_json(text), file_program(program.schedule, program.exchanges, program.tile_programs));
  }
}

TEST(ScheduleJson, RoundTripsValuesAtTheEdgesOfTheirFields) {
  vc::Program edges;
  vc::Schedule& s = edges.schedule;
  // 65535 is the largest 16-bit value, 0xFFFFFFFF the largest 32-bit value, and
  // 18446744073709551615 below is the largest 64-bit value. Each must survive the round trip
  // unchanged.
  s.tile_count = 65535;
  s.layouts = {vc::Layout{vc::TensorId{0}, {0, 65535}, vc::Sharding::Heads, 0xFFFFFFFF}};
  s.phases = {vc::ExchangePhase{{vc::Transfer{65535, 0, vc::TensorId{1}, 0xFFFFFFFF}}},
              vc::ComputePhase{vc::OpId{3}, {vc::KernelCommand{7, vc::TensorId{2}, {}, {"mul", {}, 255, "tail", 0}}}}};
  s.allocations = {
      vc::Allocation{vc::TensorId{0}, 65535, 0xFFFFFFFF, 0, 0, 18446744073709551615u, vc::ExchangeStaging{9}}};
  s.peak_sram = {{0, 0}, {65535, 0xFFFFFFFF}};
  vc::LoweredExchangeEpoch epoch;
  epoch.groups = {vc::LoweredExchangeGroup{1,
                                           {2, 3},
                                           vc::TensorId{4},
                                           8,
                                           vc::ExchangeAddressing::Relative,
                                           velk_exchange::Row{0xFFFFFFFF, 0, 1},
                                           {velk_exchange::Row{}}}};
  // Tile 2's empty row list checks that an empty list is kept rather than dropped.
  epoch.tile_rows = {{1, {0x41800003, 0x43A00000}}, {2, {}}};
  epoch.cost = vc::ExchangeCost{0xFFFFFFFF, 18446744073709551615u, 0};
  // A default-constructed phase checks that empty epochs and a zero cost round-trip.
  edges.exchanges = {vc::LoweredExchangePhase{0, {epoch}, epoch.cost}, vc::LoweredExchangePhase{}};
  edges.tile_programs = {vc::LoweredTileProgram{
      65535,
      {vc::ExchangeStep{0, 0, {0xDEADBEEF}}, vc::LoweredComputeCommand{vc::OpId{1}, 0x58000, {0, 0xFFFFFFFF}, {}}}}};
  const Result<vc::Program> back = read_schedule_json(write_schedule_json(edges));
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(*back, edges);
}

// A single refusal case: a trace name, one text change and the exact message expected.
struct Malformed {
  const char* name;
  std::string from;  // replaced once in the file ...
  std::string to;    // ... by this
  std::string message;
};

// Each case's change made to `text`, and `read` of the changed text refused with its message.
template <class Read>
void expect_each_refused(const std::string& text, std::span<const Malformed> cases, const Read& read) {
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first occurrence of `from` is changed, so the cases target the first layout, phase,
    // allocation or group.
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    std::string changed = text;
    changed.replace(at, c.from.size(), c.to);
    const auto back = read(changed);
    // ASSERT_FALSE makes sure error() is only read from a failed result.
    ASSERT_FALSE(back);
    EXPECT_EQ(to_string(back.error()), c.message);
  }
}

TEST(ScheduleJson, MalformedFilesNameThePlace) {
  const std::string text = write_schedule_json(compiled_encoder());
  const Malformed cases[] = {
      {"syntax", "\"version\": 1,", "\"version\": 1", "line 3, column 3: not JSON: unexpected string \"tile_count\""},
      {"version", "\"version\": 1", "\"version\": 3", "version: unsupported version 3 (this reader knows version 1)"},
      {"tile count beyond 16 bits", "\"tile_count\": 64", "\"tile_count\": 65536",
       "tile_count: must be at most 65535, found 65536"},
      {"unknown sharding", "\"sharding\": \"rows\"", "\"sharding\": \"diagonal\"",
       "layouts[0].sharding: unknown value \"diagonal\" (expected \"replicated\", \"rows\", \"columns\" or \"heads\")"},
      {"layout tile negative", "\"tiles\": [0, 1", "\"tiles\": [-1, 1",
       "layouts[0].tiles[0]: must not be negative, found -1"},
      {"unknown phase kind", "\"kind\": \"compute\"", "\"kind\": \"barrier\"",
       "phases[0].kind: unknown value \"barrier\" (expected \"exchange\" or \"compute\")"},
      {"worker count beyond 8 bits", "\"worker_count\": 6", "\"worker_count\": 256",
       "phases[0].commands[0].specialization.worker_count: must be at most 255, found 256"},
      {"missing field", "\"bytes\": 1024}", "\"byte\": 1024}", "phases[7].transfers[0]: unknown field \"byte\""},
      {"address beyond 32 bits", "\"address\": 360448", "\"address\": 4294967296",
       "allocations[0].address: must be at most 4294967295, found 4294967296"},
      {"home with a phase", "\"kind\": \"home\"}", "\"kind\": \"home\", \"phase\": 3}",
       "allocations[0].phase: not a field of a home allocation"},
      {"tile twice in peak_sram", "{\"tile\": 1, \"bytes\"", "{\"tile\": 0, \"bytes\"",
       "peak_sram[1].tile: tile 0 appears twice"},
      {"short row", "\"sender\": [\"0x41800003\", ", "\"sender\": [",
       "exchanges[0].epochs[0].groups[0].sender: expected 9 elements, found 8"},
      {"word not hex", "\"sender\": [\"0x41800003\"", "\"sender\": [\"0x4180000G\"",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a word \"0x\" and 1 to 8 hexadecimal digits, found "
       "\"0x4180000G\""},
      // A word is "0x" (or "0X") and 1 to 8 digits, nothing shorter, longer or otherwise opened.
      {"word without digits", "\"sender\": [\"0x41800003\"", "\"sender\": [\"0x\"",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a word \"0x\" and 1 to 8 hexadecimal digits, found "
       "\"0x\""},
      {"word of nine digits", "\"sender\": [\"0x41800003\"", "\"sender\": [\"0x041800003\"",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a word \"0x\" and 1 to 8 hexadecimal digits, found "
       "\"0x041800003\""},
      {"word without its 0", "\"sender\": [\"0x41800003\"", "\"sender\": [\"1x41800003\"",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a word \"0x\" and 1 to 8 hexadecimal digits, found "
       "\"1x41800003\""},
      {"word of a negative number", "\"sender\": [\"0x41800003\"", "\"sender\": [\"0x-1800003\"",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a word \"0x\" and 1 to 8 hexadecimal digits, found "
       "\"0x-1800003\""},
      {"word without its x", "\"sender\": [\"0x41800003\"", "\"sender\": [\"0041800003\"",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a word \"0x\" and 1 to 8 hexadecimal digits, found "
       "\"0041800003\""},
      {"word as number", "\"sender\": [\"0x41800003\"", "\"sender\": [1098907651",
       "exchanges[0].epochs[0].groups[0].sender[0]: expected a hexadecimal word string, found a number"},
      {"unknown addressing", "\"addressing\": \"absolute\"", "\"addressing\": \"indirect\"",
       "exchanges[0].epochs[0].groups[0].addressing: unknown value \"indirect\" (expected \"relative\" or "
       "\"absolute\")"},
      {"step row not a list", "\"kind\": \"exchange\", \"phase\": 7, \"epoch\": 0, \"row\": [",
       "\"kind\": \"exchange\", \"phase\": 7, \"epoch\": 0, \"row\": {\"x\": 1}, \"was\": [",
       "tile_programs[0].steps[7]: unknown field \"was\""},
  };
  // read_schedule_json is passed as the Read callable.
  expect_each_refused(text, cases, read_schedule_json);
}

// The runnable encoder's load and read-back map reads back as written, and a map that points
// outside itself fails at the place.
TEST(IoMapJson, RoundTripsAndNamesWhatIsWrong) {
  // The program is built for 16 tiles, which the map records and which block tiles are checked
  // against.
  const vc::Graph graph = *vc::encoder_graph(vc::EncoderConfig{});
  const vc::Result<vc::RunnableProgram> built =
      vc::build_runnable_program(graph, vc::CompilerOptions{.tile_count = 16}, velk_exchange::Topology::r77());
  ASSERT_TRUE(built);
  const std::string text = write_io_map_json(*built);
  const Result<vc::RunnableProgram> back = read_io_map_json(text);
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(back->options.tile_count, 16);
  EXPECT_EQ(back->placements, built->placements);
  EXPECT_EQ(back->outputs, built->outputs);
  // Rewriting the read-back map reproduces the text exactly.
  EXPECT_EQ(write_io_map_json(*back), text);

  // Tile 16 is outside tiles 0 to 15. A first_row of 40 lies past the 32 rows of the first
  // tensor's 32 x 64 matrix. Tensor 5 at placement 0 breaks tensor order. Output 22 has no
  // placement.
  const Malformed cases[] = {
      {"another plan", "\"plan\": \"runnable\"", "\"plan\": \"shares\"",
       "plan: the map of a runnable program says \"runnable\""},
      {"loaded as a number", "\"loaded\": true", "\"loaded\": 1",
       "placements[0].loaded: expected true or false, found a number"},
      {"a block on no tile", "{\"tile\": 0,", "{\"tile\": 16,",
       "placements[0].blocks[0]: tile 16 is not one of the 16 tiles"},
      {"a block past its tensor", "\"first_row\": 0,", "\"first_row\": 40,",
       "placements[0].blocks[0]: the block reaches past its tensor's 32 x 64 matrix"},
      {"placements out of order", "\"tensor\": 0,", "\"tensor\": 5,",
       "placements[0]: placement 0 is of tensor 5; the placements come in tensor order"},
      {"an output without a placement", "\"outputs\": [21]", "\"outputs\": [22]",
       "outputs[0]: tensor 22 has no placement"},
  };
  expect_each_refused(text, cases, read_io_map_json);
}

TEST(ScheduleJson, FindsATilesProgram) {
  const vc::Program compiled = compiled_encoder();
  // The result points into `compiled`, not at a copy, so it stays valid only while `compiled`
  // lives.
  const Result<const vc::LoweredTileProgram*> program = tile_program(compiled, 63);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, &compiled.tile_programs[63]);
  // Tile 64 is one past the last of the 64 programs, so the lookup returns an IoError that names
  // tile_programs and gives the program count.
  EXPECT_EQ(tile_program(compiled, 64),
            std::unexpected(IoError{"tile_programs", "no program for tile 64 (the schedule has 64 programs)"}));
}

}  // namespace
}  // namespace velk_io
