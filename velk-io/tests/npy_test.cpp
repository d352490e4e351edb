// Tests of .npy files: the files numpy writes (fixtures/npy, made by make_fixtures.py) read
// back with their values bit for bit, npy_bytes writes numpy's bytes exactly, the header
// forms numpy's reader accepts, and every refusal of a malformed file.
#include "velk_io/npy.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "velk_io/files.hpp"

namespace velk_io {
namespace {

// A missing fixture is recorded by EXPECT_TRUE without stopping the test. The empty string
// returned then makes read_npy fail as well.
std::string fixture(const std::string& name) {
  const Result<std::string> bytes = read_file(std::string(VELK_SOURCE_DIR) + "/velk-io/tests/fixtures/npy/" + name);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

// Floats are compared as bit patterns, because -0.0F == 0.0F would hide a lost sign.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> result;
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// The value is written little-endian, lowest byte first; for example, 1000 gives the bytes E8 03
// 00 00.
std::string le32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A version 1.0 file of the header text (unpadded) and the data bytes.
std::string npy_file(std::string_view header, std::string_view data) {
  // This is the six-byte magic followed by version bytes 1 and 0.
  std::string out("\x93NUMPY\x01\x00", 8);
  // These two bytes are the 16-bit little-endian header length; a 70-byte header gives 70, 0. No
  // padding is added, so the data does not start on a 64-byte boundary. The successful reads below
  // show that read_npy accepts this.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  return out + std::string(header) + std::string(data);
}

// Six 4-byte floats: the exact data a (2, 3) shape needs.
const std::string six_floats(24, '\0');

// This is a valid header in numpy's own spelling, with the trailing ", }", where only the shape
// text varies.
std::string header_of(std::string_view shape) {
  return "{'descr': '<f4', 'fortran_order': False, 'shape': " + std::string(shape) + ", }";
}

std::string error_message(const Result<NpyArray>& result) {
  // A success becomes a marker text, so a refusal that was expected but not given shows as a
  // readable string mismatch.
  return result ? std::string("<no error>") : to_string(result.error());
}

TEST(ReadNpy, ReadsTheFilesNumpyWrites) {
  const std::vector<float> matrix = {0.5F, -1.25F, 3.0F, 0.1F, -0.0F, 1e30F};
  struct Case {
    const char* file;
    velk_compiler::Shape shape;
    std::vector<float> values;
  };
  // The fixtures cover format versions 1.0, 2.0 and 3.0, a 1-D array and a 0-d scalar, whose empty
  // shape holds one value. matrix includes -0.0, an inexact 0.1 and 1e30 to test exact bits.
  const Case cases[] = {
      {"f4_2x3.npy", {2, 3}, matrix},    {"f4_2x3_v2.npy", {2, 3}, matrix},
      {"f4_2x3_v3.npy", {2, 3}, matrix}, {"f4_5.npy", {5}, {0.0F, 0.5F, 1.0F, 1.5F, 2.0F}},
      {"f4_scalar.npy", {}, {7.25F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Result<NpyArray> array = read_npy(fixture(c.file));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->shape, c.shape);
    EXPECT_EQ(bits(array->values), bits(c.values));
  }
}

TEST(NpyBytes, WritesExactlyWhatNumpySaveWrites) {
  // Only version 1.0 fixtures are used here, because npy_bytes writes 1.0 whenever the header
  // length fits in 16 bits, as NpyBytes.ReadsBackAndAlignsTheData shows.
  for (const char* file : {"f4_2x3.npy", "f4_5.npy", "f4_scalar.npy"}) {
    SCOPED_TRACE(file);
    const std::string bytes = fixture(file);
    const Result<NpyArray> array = read_npy(bytes);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(npy_bytes(*array), bytes);
  }
}

TEST(ReadNpy, RefusesNumpysFilesOfOtherKinds) {
  // Both are well-formed numpy files; they are refused for what they hold, not for their syntax.
  EXPECT_EQ(error_message(read_npy(fixture("f8_2x2.npy"))),
            "dtype '<f8' is not supported (only '<f4', 32-bit little-endian floats)");
  EXPECT_EQ(error_message(read_npy(fixture("f4_fortran.npy"))), "fortran_order True is not supported (only C order)");
}

// Python's literal syntax allows these, and numpy's reader with it.
TEST(ReadNpy, AcceptsTheHeaderFormsOfPython) {
  struct Case {
    const char* header;
    velk_compiler::Shape shape;
    std::size_t data_bytes;
  };
  // The cases use double quotes with keys in any order, and spaces around tokens with a trailing
  // comma inside the tuple. They also cover an empty axis that needs no data, the empty shape that
  // needs one float, and tabs and CRLF as whitespace around a one-element tuple.
  const Case cases[] = {
      {R"({"shape": (2, 3), "fortran_order": False, "descr": "<f4"})", {2, 3}, 24},
      {"{ 'descr' : '<f4' ,\n'fortran_order':False,'shape':( 2 , 3 , ) , }  \n", {2, 3}, 24},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (0, 3), }", {0, 3}, 0},
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (), }", {}, 4},
      {"{'descr':\t'<f4',\r\n'fortran_order':\tFalse,\r\n'shape':\t(6,)}", {6}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The data is zeros of exactly the right size, so only parsing of the header is under test.
    const Result<NpyArray> array = read_npy(npy_file(c.header, std::string(c.data_bytes, '\0')));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->shape, c.shape);
    // Each float takes 4 bytes, so (2, 3) needs 24 bytes, and the empty shape needs 4 for its
    // single value.
    EXPECT_EQ(array->values.size() * 4, c.data_bytes);
  }
}

TEST(ReadNpy, RefusesMalformedFiles) {
  const std::string v1("\x93NUMPY\x01\x00", 8);
  const std::string v2("\x93NUMPY\x02\x00", 8);
  struct Case {
    std::string bytes;
    const char* message;
  };
  // The cases follow the order in which the reader meets problems: magic, preamble, version,
  // header length, dictionary syntax, keys, value types, dtype, shape size and data size. v1 +
  // "\x05" has only one of the two length bytes. Version 2.0 needs four length bytes, so three are
  // too few.
  const Case cases[] = {
      {"", "not a .npy file: it does not begin with \\x93NUMPY"},
      {"\x93NUM", "not a .npy file: it does not begin with \\x93NUMPY"},
      {"\x93NUMPX\x01\x00", "not a .npy file: it does not begin with \\x93NUMPY"},
      {"\x93NUMPY\x01", "the file ends inside its preamble"},
      {v1 + "\x05", "the file ends inside its preamble"},
      {v2 + std::string("\x05\x00\x00", 3), "the file ends inside its preamble"},
      {std::string("\x93NUMPY\x04\x00", 8) + le32(0), "format version 4.0 is not supported (only 1.0, 2.0 and 3.0)"},
      {std::string("\x93NUMPY\x01\x01", 8) + le32(0), "format version 1.1 is not supported (only 1.0, 2.0 and 3.0)"},
      {std::string("\x93NUMPY\x00\x00", 8) + le32(0), "format version 0.0 is not supported (only 1.0, 2.0 and 3.0)"},
      {v1 + std::string("\xE8\x03", 2) + std::string(50, ' '),
       "the header of 1000 bytes runs past the end of the file"},
      {v2 + le32(0xFFFFFFFF) + header_of("(2, 3)"), "the header of 4294967295 bytes runs past the end of the file"},
      {npy_file("", ""), "malformed header: expected '{'"},
      {npy_file("'descr': '<f4'", ""), "malformed header: expected '{'"},
      {npy_file("{descr: '<f4'}", ""), "malformed header: expected a quoted key"},
      {npy_file("{'descr", ""), "malformed header: expected a quoted key"},
      {npy_file("{'descr' '<f4'}", ""), "malformed header: expected ':' after a key"},
      {npy_file("{", ""), "malformed header: expected a quoted key"},
      {npy_file("{'shape': (2", ""), "malformed header: shape is not a tuple of integers"},
      {npy_file("{'descr': '<f4' 'shape': ()}", ""), "malformed header: expected ',' or '}' after a value"},
      {npy_file(header_of("(2, 3)") + " x", six_floats), "malformed header: text after the dictionary"},
      {npy_file("{}", ""), "malformed header: missing key 'descr'"},
      {npy_file("{'descr': '<f4', 'shape': (2, 3)}", six_floats), "malformed header: missing key 'fortran_order'"},
      {npy_file("{'descr': '<f4', 'fortran_order': False}", six_floats), "malformed header: missing key 'shape'"},
      {npy_file("{'descr': '<f4', 'descr': '<f4'}", ""), "malformed header: key 'descr' given twice"},
      {npy_file("{'fortran_order': False, 'fortran_order': False}", ""),
       "malformed header: key 'fortran_order' given twice"},
      {npy_file("{'shape': (2,), 'shape': (2,)}", ""), "malformed header: key 'shape' given twice"},
      {npy_file("{'descr': '<f4', 'order': 'C'}", ""), "malformed header: unknown key 'order'"},
      {npy_file("{'descr': 4}", ""), "malformed header: descr is not a string"},
      {npy_file("{'fortran_order': false}", ""), "malformed header: fortran_order is not True or False"},
      {npy_file(header_of("(6)"), six_floats), "malformed header: shape is not a tuple of integers"},
      {npy_file(header_of("(2, -3)"), six_floats), "malformed header: shape is not a tuple of integers"},
      {npy_file(header_of("(2,,)"), six_floats), "malformed header: shape is not a tuple of integers"},
      {npy_file(header_of("(,)"), six_floats), "malformed header: shape is not a tuple of integers"},
      {npy_file(header_of("[2, 3]"), six_floats), "malformed header: shape is not a tuple of integers"},
      {npy_file(header_of("(2, 3"), six_floats), "malformed header: shape is not a tuple of integers"},
      {npy_file("{'descr': '>f4', 'fortran_order': False, 'shape': (2, 3)}", six_floats),
       "dtype '>f4' is not supported (only '<f4', 32-bit little-endian floats)"},
      {npy_file(header_of("(99999999999999999999,)"), ""), "shape dimension 99999999999999999999 is too large"},
      {npy_file(header_of("(4294967296, 4294967296)"), ""), "shape (4294967296, 4294967296) has too many elements"},
      // The element count fits a machine word, its byte size does not.
      {npy_file(header_of("(4611686018427387904,)"), ""), "shape (4611686018427387904,) has too many elements"},
      {npy_file(header_of("(2, 3)"), std::string(20, '\0')),
       "data of 20 bytes does not match shape (2, 3), which needs 24"},
      {npy_file(header_of("(2, 3)"), std::string(28, '\0')),
       "data of 28 bytes does not match shape (2, 3), which needs 24"},
      {npy_file(header_of("()"), ""), "data of 0 bytes does not match shape (), which needs 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result<NpyArray> array = read_npy(c.bytes);
    ASSERT_FALSE(array);
    // Every refusal from read_npy carries an empty first field in IoError, beside its message.
    EXPECT_EQ(array.error(), (IoError{"", c.message}));
  }
}

TEST(NpyBytes, ReadsBackAndAlignsTheData) {
  // 30000 axes of length 1 hold a single value, but the shape text makes the header very long.
  velk_compiler::Shape many_axes(30000, 1);
  struct Case {
    const char* label;
    NpyArray array;
    char version;
  };
  const Case cases[] = {
      {"2-D", {{2, 2}, {1.0F, -0.0F, 1e-40F, 3.5F}}, 1},
      {"an empty axis", {{3, 0}, {}}, 1},
      // Its header does not fit the 16-bit length of version 1.0, so numpy writes 2.0.
      {"thirty thousand axes", {many_axes, {2.5F}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<std::string> bytes = npy_bytes(c.array);
    ASSERT_TRUE(bytes) << bytes.error();
    // Byte 6 follows the six-byte magic and holds the major version.
    EXPECT_EQ((*bytes)[6], c.version);
    // Everything before the data has a length that is a multiple of 64, so the data starts
    // aligned.
    EXPECT_EQ((bytes->size() - c.array.values.size() * 4) % 64, 0u);
    const Result<NpyArray> read = read_npy(*bytes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->shape, c.array.shape);
    EXPECT_EQ(bits(read->values), bits(c.array.values));
  }
}

TEST(NpyBytes, RefusesValuesThatDoNotFillTheShape) {
  // Too many values and too few are both refused. The overflowing shape is refused before any
  // count is compared.
  EXPECT_EQ(npy_bytes({{2, 2}, std::vector<float>(6)}),
            std::unexpected(IoError{"", "6 values do not fill shape (2, 2), which holds 4"}));
  EXPECT_EQ(npy_bytes({{5}, {}}), std::unexpected(IoError{"", "0 values do not fill shape (5,), which holds 5"}));
  EXPECT_EQ(npy_bytes({{4294967296, 4294967296}, {}}),
            std::unexpected(IoError{"", "shape (4294967296, 4294967296) has too many elements"}));
}

// A header beyond the 65535 bytes that format 1.0 can give its length is written as 2.0, with a
// 4-byte length, and reads back.
TEST(NpyBytes, WritesFormatTwoForAHeaderBeyondVersionOnesLength) {
  // Each "1, " of 22000 axes takes 3 bytes, about 66000 in all, which is past the 65535 that a
  // 16-bit length can give.
  const NpyArray array{velk_compiler::Shape(22000, 1), {2.5F}};
  const Result<std::string> bytes = npy_bytes(array);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x93NUMPY\x02\x00", 8));
  std::size_t header = 0;  // the little-endian length after the version
  // This assembles the 4 little-endian length bytes that follow the 8-byte preamble.
  for (std::size_t i = 0; i < 4; ++i) header |= std::size_t{static_cast<unsigned char>((*bytes)[8 + i])} << (8 * i);
  EXPECT_GT(header, 0xFFFFu);
  // 12 is the 8-byte preamble plus the 4-byte length, so preamble and header together fill whole
  // 64-byte blocks.
  EXPECT_EQ((12 + header) % 64, 0u);
  EXPECT_EQ(read_npy(*bytes), array);
}

}  // namespace
}  // namespace velk_io
