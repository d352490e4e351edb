// Records as JSON objects from their field lists alone: a record made up here, with one field of
// each kind the schedule file holds, is written, read back and refused as the file's records
// are, with no code of its own beyond its list.
#include "record_json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "velk_compiler/schedule.hpp"

namespace velk_io {
namespace {

namespace vc = velk_compiler;

// One field of each kind the schedule file holds: a 16-bit integer, a tensor id, a string, an
// enum, hex words, a map keyed by tile, a variant and a list of variant phases. The defaulted ==
// lets a read-back be compared whole.
struct Probe {
  std::uint16_t tile = 0;
  vc::TensorId tensor;
  std::string role;
  vc::Sharding sharding = vc::Sharding::Replicated;
  std::vector<std::uint32_t> words;
  std::map<std::uint16_t, std::uint32_t> peaks;
  vc::AllocationKind kind;
  std::vector<vc::Phase> phases;
  bool operator==(const Probe&) const = default;
};

// This field list is all Probe supplies; the tests below show that writing, reading and printing
// follow from it. shown(Form::Words) makes the words hex strings, and entries("bytes") writes each
// map entry as an object with its value under "bytes".
constexpr auto describe(std::type_identity<Probe>) {
  return vc::describe_record<Probe>(
      {.print = "Probe", .python = "Probe"}, vc::field("tile", &Probe::tile), vc::field("tensor", &Probe::tensor),
      vc::field("role", &Probe::role), vc::field("sharding", &Probe::sharding),
      vc::field("words", &Probe::words).shown(vc::Form::Words), vc::field("peaks", &Probe::peaks).entries("bytes"),
      vc::field("kind", &Probe::kind), vc::field("phases", &Probe::phases));
}

// The values are chosen to show each kind. The word 0 is written padded to eight digits.
// ExchangeStaging{5} writes its own field as "phase", flattened beside "kind". The map has two
// entries so that a duplicate tile can be made from them.
const Probe PROBE{7,
                  vc::TensorId{3},
                  "tail",
                  vc::Sharding::Heads,
                  {0x41800003, 0},
                  {{0, 64}, {2, 128}},
                  vc::ExchangeStaging{5},
                  {vc::ComputePhase{vc::OpId{1}, {}}}};

std::string text_of(const Probe& probe) {
  std::ostringstream out;
  {
    // The braces end the writer's lifetime before the text is taken from the stream.
    JsonWriter w(out, JsonLayout::compact);
    write_value(w, probe);
  }
  return out.str();
}

Result<Probe> read_probe(std::string_view text) {
  // Syntax errors are returned as they come. Field errors are gathered by the reader and checked
  // after the read, because read_value returns a Probe either way.
  const Result<Json> document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  JsonReader reader;
  // The empty path marks the root. Errors at the root are reported as "document", and those below
  // it by their field path, as the refusal cases show.
  Probe probe = read_value<Probe>(reader, Node{&*document, ""});
  if (reader.failed()) return std::unexpected(reader.error());
  return probe;
}

TEST(RecordJson, AListedRecordIsWrittenReadAndShownWithNoCodeOfItsOwn) {
  const std::string text = text_of(PROBE);
  EXPECT_EQ(text, R"({"tile":7,"tensor":3,"role":"tail","sharding":"heads","words":["0x41800003","0x00000000"],)"
                  R"("peaks":[{"tile":0,"bytes":64},{"tile":2,"bytes":128}],"kind":"exchange_staging","phase":5,)"
                  R"("phases":[{"kind":"compute","op":1,"commands":[]}]})");
  EXPECT_EQ(read_probe(text), PROBE);
  std::ostringstream shown;
  vc::print_record(shown, PROBE);
  EXPECT_EQ(shown.str(),
            "Probe { tile: 7, tensor: 3, role: \"tail\", sharding: Heads, words: [0x41800003, 0x00000000], peaks: {0: "
            "64, 2: 128}, kind: ExchangeStaging { phase: 5 }, phases: [Compute { op: 1, commands: [] }] }");
}

TEST(RecordJson, AListedRecordIsRefusedAtThePlaceThatDoesNotFit) {
  const std::string text = text_of(PROBE);
  const struct {
    std::string from;
    std::string to;
    std::string message;
  } cases[] = {
      {R"("tile":7)", R"("tile":70000)", "tile: must be at most 65535, found 70000"},
      {R"("tile":7,)", "", "document: missing field \"tile\""},
      {R"("role":"tail")", R"("role":"tail","extra":1)", "document: unknown field \"extra\""},
      {R"("sharding":"heads")", R"("sharding":"diagonal")",
       "sharding: unknown value \"diagonal\" (expected \"replicated\", \"rows\", \"columns\" or \"heads\")"},
      {R"("0x00000000")", "0", "words[1]: expected a hexadecimal word string, found a number"},
      {R"("tile":2,)", R"("tile":0,)", "peaks[1].tile: tile 0 appears twice"},
      {R"("kind":"exchange_staging")", R"("kind":"home")", "phase: not a field of a home probe"},
      {R"("op":1,)", R"("op":1,"transfers":[],)", "phases[0]: unknown field \"transfers\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::string changed = text;
    // Only the first occurrence is replaced, so each `from` is picked to match the place meant.
    // For example, "tile":2, occurs only in peaks, and making it tile 0 repeats the first entry's
    // tile.
    const std::size_t at = changed.find(c.from);
    // Keeps a case from passing vacuously when its text no longer appears in what is written.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    const Result<Probe> back = read_probe(changed);
    ASSERT_FALSE(back);
    EXPECT_EQ(to_string(back.error()), c.message);
  }
}

}  // namespace
}  // namespace velk_io
