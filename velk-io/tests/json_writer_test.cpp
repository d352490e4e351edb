/*
 * Checks JsonWriter against nlohmann-json's own rendering of the same values. format_json's
 * laid-out text is compared with expected strings for parsed documents. write_values replays a
 * parsed Json as begin/key/value/end calls, so the compact layout can be compared byte for byte
 * with dump(). PieceBuffer records the size of each write the writer hands to its stream, which
 * shows that large output goes out in chunks. The last test checks that flush reports a stream
 * that has already failed.
 */
#include "velk_io/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json_support.hpp"

namespace velk_io {
namespace {

TEST(JsonWriter, LaysOutNestedValuesAndKeepsSmallFlatOnesOnOneLine) {
  struct Case {
    const char* name;
    std::string document;  // compact JSON
    std::string laid_out;
  };
  const std::string wide(151, 'x');  // {"s": "<151>"} is exactly 160 characters
  // The cases mark where layout switches from one line to several. Empty containers as members,
  // arrays of arrays and a plain value beside an object are spread out. The two "widest" cases pin
  // the limit: the 160-character object stays inline, and one more character moves its member onto
  // its own indented line.
  const Case cases[] = {
      {"empty object", "{}", "{}\n"},
      {"empty array", "[]", "[]\n"},
      {"plain values on one line", R"([1,-2,true,null,"a"])", "[1, -2, true, null, \"a\"]\n"},
      {"empty containers as members", R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}\n"},
      {"arrays of arrays", "[[1,2],[3]]", "[\n  [1, 2],\n  [3]\n]\n"},
      {"a plain value before an object", R"([1,{"a":1}])", "[\n  1,\n  {\"a\": 1}\n]\n"},
      {"flat object of the widest inline size", R"({"s":")" + wide + R"("})", "{\"s\": \"" + wide + "\"}\n"},
      {"flat object one character too wide", R"({"s":")" + wide + R"(x"})", "{\n  \"s\": \"" + wide + "x\"\n}\n"},
      {"records in a list", R"({"tile":0,"steps":[{"kind":"x","row":[1,2]}]})",
       "{\n  \"tile\": 0,\n  \"steps\": [\n    {\"kind\": \"x\", \"row\": [1, 2]}\n  ]\n}\n"},
      {"an array that turns nested inside a one-line object", R"([{"a":1,"b":[2,3,[4]]}])",
       "[\n  {\n    \"a\": 1,\n    \"b\": [\n      2,\n      3,\n      [4]\n    ]\n  }\n]\n"},
      {"escapes and fractions as nlohmann-json writes them", R"({"s":"a\"b\\c\n\u00e9","e":1e-05,"h":2.5})",
       "{\"s\": \"a\\\"b\\\\c\\n\xC3\xA9\", \"e\": 1e-05, \"h\": 2.5}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each document is parsed from compact text, so the expected string tests only the layout and
    // escaping format_json adds.
    const Json document = Json::parse(c.document);
    EXPECT_EQ(format_json(document), c.laid_out);
  }
}

// Writes the same values as a parsed document, through the writer's calls.
void write_values(JsonWriter& writer, const Json& value) {
  if (value.is_object()) {
    writer.begin_object();
    // key returns the writer itself, so the member's value is written straight after its key
    // through the same object.
    for (const auto& [key, member] : value.items()) write_values(writer.key(key), member);
    writer.end_object();
  } else if (value.is_array()) {
    writer.begin_array();
    for (const Json& element : value) write_values(writer, element);
    writer.end_array();
  } else if (value.is_string()) {
    writer.string(value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    writer.boolean(value.get<bool>());
  } else if (value.is_number_unsigned()) {
    writer.number(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    writer.number(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    writer.number(value.get<double>());
  } else {
    // After the checks above, only null is left among the values a parsed document can hold.
    writer.null();
  }
}

TEST(JsonWriter, CompactTextIsNlohmannJsonsDump) {
  const char* documents[] = {
      R"({"ph":"X","cat":"exchange","name":"send","pid":2,"tid":5,"ts":1200,"dur":4,"args":{"phase":7}})",
      R"({"ph":"s","id":3,"ts":1204.5,"bp":"e","args":{}})",
      R"([[],{},[1,[2,{"a":null}]],-7,18446744073709551615,true,false])",
      R"({"tensor_name":"q\"uote\\d\ttab\u0001","word":"0x41800003 é"})",
      // Each byte that alone makes a string need escaping.
      R"(["quote\"","back\\slash","delete\u007f","\u001f"])",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const Json document = Json::parse(text);
    std::ostringstream out;
    {
      JsonWriter writer(out, JsonLayout::compact);
      write_values(writer, document);
    }
    // dump() with no indent is nlohmann-json's compact form, with no spaces after ':' or ','. The
    // compact layout must match it exactly.
    EXPECT_EQ(out.str(), document.dump());
  }
}

// A stream that keeps what it is given and the size of each piece.
class PieceBuffer : public std::streambuf {
 public:
  std::string text;
  std::size_t largest_piece = 0;

 protected:
  // Each call is one piece the writer handed over. Returning count tells the stream that every
  // byte was taken.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    text.append(data, static_cast<std::size_t>(count));
    largest_piece = std::max(largest_piece, static_cast<std::size_t>(count));
    return count;
  }
  // No put area is ever set up, so single characters arrive here and are recorded as one-byte
  // pieces. eof is passed through without being stored.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
};

TEST(JsonWriter, HandsOverLargeDocumentsInChunksWithTheSameText) {
  Json document = Json::object();
  document["version"] = 1;
  Json& records = document["records"] = Json::array();
  // Every seventh record gets 150 bytes of padding, so it is too wide for one line. The output
  // then mixes one-line records with spread ones.
  for (std::uint32_t i = 0; i < 40000; ++i) {
    records.push_back(Json{{"tile", i % 1472}, {"address", i * 64}, {"row", Json::array({"0x41800003", i})}});
    if (i % 7 == 0) records.back()["padding"] = std::string(150, 'p');  // spread onto several lines
  }
  const std::string expected = format_json(document);
  // The text must span more than three chunks, or the bound on the largest piece below would not
  // show any chunking.
  ASSERT_GT(expected.size(), 3 * JsonWriter::CHUNK_BYTES);

  PieceBuffer pieces;
  std::ostream out(&pieces);
  JsonWriter writer(out);
  write_values(writer, document);
  // format_json ends its text with a newline, which the writer's calls do not produce, so it is
  // appended before comparing.
  writer.raw("\n");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(pieces.text, expected);
  // One write of the whole document would be several chunks long. A piece may pass a chunk by at
  // most one record.
  EXPECT_LT(pieces.largest_piece, JsonWriter::CHUNK_BYTES + 1024);  // a chunk and at most one record
}

TEST(JsonWriter, FlushReportsAFailedStream) {
  std::ostringstream out;
  // The stream has failed before anything is written, so every handover to it fails.
  out.setstate(std::ios::badbit);
  JsonWriter writer(out);
  // One value gives flush something to hand over, and flush returns false because the stream is
  // bad.
  writer.number(1);
  EXPECT_FALSE(writer.flush());
}

}  // namespace
}  // namespace velk_io
