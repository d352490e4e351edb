/*
 * Checks the graph file reader and writer. Round trips write a graph, read the text back and
 * require a graph equal to the original, over encoder blocks, every_kind and shared_names. The
 * writer must also refuse any graph its file would not rebuild exactly. The malformed cases pin
 * each error's exact text: a line and column for text that is not JSON, and a path such as
 * operations[1].inputs for content errors. They also require to_string and stream output to agree.
 * Smaller tests cover operands by name or index, the float bounds of epsilon and brackets inside
 * strings.
 */
#include "velk_io/graph_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "velk_compiler/encoder.hpp"
#include "velk_compiler/layout.hpp"

namespace velk_io {
namespace {

using velk_compiler::Graph;
using velk_compiler::OpId;
using velk_compiler::TensorId;

// A failed build is reported through EXPECT_TRUE, but an empty Graph is still returned, so the
// caller's comparison runs and fails visibly.
Graph encoder(const velk_compiler::EncoderConfig& config = {}) {
  velk_compiler::Result<Graph> graph = velk_compiler::encoder_graph(config);
  EXPECT_TRUE(graph);
  return graph ? *graph : Graph{};
}

// One operation of every kind, an output marked twice and a declared tensor marked as output.
Graph every_kind() {
  Graph g;
  // Declares a [2, 3] input, a [3, 4] weight and a [2, 4] input, so the matmul yields [2, 4] and
  // the add and mul with b line up.
  const TensorId a = g.input("a", {2, 3});
  const TensorId w = g.weight("w", {3, 4});
  const TensorId b = g.input("b", {2, 4});
  const TensorId product = *g.matmul("product", a, w);
  const TensorId sum = *g.add("sum", product, b);
  const TensorId scaled = *g.mul("scaled", sum, b);
  // The reshapes keep the element count: 2 x 4 = 8 elements, then [2, 2, 2], which gives the
  // transpose and softmax three axes to work on.
  const TensorId flat = *g.reshape("flat", scaled, {8});
  const TensorId cube = *g.reshape("cube", flat, {2, 2, 2});
  const TensorId turned = *g.transpose("turned", cube, {2, 0, 1});
  const TensorId norm = *g.layer_norm("norm", turned, 0.1F);
  const TensorId soft = *g.softmax("soft", norm, 2);
  const TensorId act = *g.gelu("act", soft);
  const TensorId exact = *g.gelu_erf("exact", act);
  const TensorId rectified = *g.relu("rectified", exact);
  const TensorId difference = *g.sub("difference", rectified, act);
  const TensorId ratio = *g.div("ratio", difference, exact);
  const TensorId sliced = *g.append("sliced", velk_compiler::Slice{1, 1, 2, 1}, {ratio});
  // The concat takes the slice and the tensor it was cut from, so one tensor feeds two operations.
  TensorId value = *g.append("joined", velk_compiler::Concat{1}, {sliced, ratio});
  // Each unary function is chained onto the previous result and named from operation_name plus
  // "_of", so each one gets its own name.
  const velk_compiler::OpKind functions[] = {
      velk_compiler::Exp{},     velk_compiler::Log{},   velk_compiler::Tanh{},     velk_compiler::Sqrt{},
      velk_compiler::Sigmoid{}, velk_compiler::Neg{},   velk_compiler::Abs{},      velk_compiler::Reciprocal{},
      velk_compiler::Erf{},     velk_compiler::Floor{}, velk_compiler::Ceil{},     velk_compiler::Sin{},
      velk_compiler::Cos{},     velk_compiler::Tan{},   velk_compiler::Asin{},     velk_compiler::Acos{},
      velk_compiler::Atan{},    velk_compiler::Sinh{},  velk_compiler::Cosh{},     velk_compiler::Asinh{},
      velk_compiler::Acosh{},   velk_compiler::Atanh{}, velk_compiler::Softplus{}, velk_compiler::Softsign{},
      velk_compiler::Sign{},    velk_compiler::Round{}};
  for (const velk_compiler::OpKind& function : functions) {
    value = *g.append(std::string(velk_compiler::operation_name(function)) + "_of", function, {value});
  }
  const velk_compiler::OpKind reductions[] = {velk_compiler::ReduceSum{{0}}, velk_compiler::ReduceMean{{1, 2}},
                                              velk_compiler::ReduceMax{{2}}, velk_compiler::ReduceMin{{0, 1}}};
  // Expands the chain's result to four axes before the reductions, so axis lists such as {1, 2}
  // and {0, 1} fall within range.
  value = *g.append("expanded", velk_compiler::Expand{{2, 2, 3, 2}}, {value});
  for (const velk_compiler::OpKind& reduction : reductions) {
    (void)*g.append(std::string(velk_compiler::operation_name(reduction)) + "_of", reduction, {value});
  }
  // Marking act twice and marking the declared input b are both accepted and must survive the
  // round trip, so the file keeps duplicate outputs and outputs that no operation produced.
  EXPECT_TRUE(g.mark_output(act));
  EXPECT_TRUE(g.mark_output(act));
  EXPECT_TRUE(g.mark_output(b));
  return g;
}

// Two tensors called "x": references to them must be written as indices.
Graph shared_names() {
  Graph g;
  // Tensor ids follow creation: x is 0, y is 1, and the add named "x" is 2.
  const TensorId x = g.input("x", {4});
  const TensorId y = g.input("y", {4});
  const TensorId first = *g.add("x", x, y);
  const TensorId second = *g.add("z", first, x);
  EXPECT_TRUE(g.mark_output(second));
  return g;
}

// Writes, then reads, printing the error and returning an empty Graph on either failure; the tests
// compare the result with a freshly built graph.
Graph round_trip(const Graph& graph) {
  const Result<std::string> text = write_graph_json(graph);
  EXPECT_TRUE(text) << (text ? "" : to_string(text.error()));
  if (!text) return {};
  const Result<Graph> back = read_graph_json(*text);
  EXPECT_TRUE(back) << (back ? "" : to_string(back.error()));
  return back ? *back : Graph{};
}

TEST(GraphJson, RoundTripsTheEncoderBlock) {
  EXPECT_EQ(round_trip(encoder()), encoder());
  // The default encoder and one with sequence 128, hidden 256, heads 8 and feed_forward 1024 must
  // both come back equal.
  const velk_compiler::EncoderConfig larger{.sequence = 128, .hidden = 256, .heads = 8, .feed_forward = 1024};
  EXPECT_EQ(round_trip(encoder(larger)), encoder(larger));
}

TEST(GraphJson, RoundTripsEveryOperationKindAndSharedNames) {
  EXPECT_EQ(round_trip(every_kind()), every_kind());
  EXPECT_EQ(round_trip(shared_names()), shared_names());
  const Result<std::string> text = write_graph_json(shared_names());
  ASSERT_TRUE(text);
  // The add "z" reads the second "x" and the input "x", so its inputs appear as indices 2 and 0,
  // the ids given when the graph was built.
  EXPECT_NE(text->find(R"({"name": "z", "kind": "add", "inputs": [2, 0]})"), std::string::npos) << *text;
}

TEST(GraphJson, KindNamesAreTheKernelFamilies) {
  std::set<std::size_t> kinds;
  for (const velk_compiler::Op& op : every_kind().ops) kinds.insert(op.kind.index());
  // The set of variant indices must reach the variant's size, so adding an alternative to OpKind
  // fails here until every_kind builds it.
  EXPECT_EQ(kinds.size(), std::variant_size_v<velk_compiler::OpKind>) << "every_kind() lacks a kind";
  for (const velk_compiler::Op& op : every_kind().ops) {
    // Each kind's name must appear as the value of the kind member in the written text.
    const std::string expected = "\"kind\": \"" + std::string(velk_compiler::operation_name(op.kind)) + "\"";
    EXPECT_NE(write_graph_json(every_kind())->find(expected), std::string::npos) << expected;
  }
}

TEST(GraphJson, WritesEpsilonAsTheShortestDecimalOfTheFloat) {
  const Result<std::string> text = write_graph_json(encoder());
  ASSERT_TRUE(text);
  // The encoder's epsilon must appear as 1e-05, the shortest decimal text for that float, not a
  // longer expansion.
  EXPECT_NE(text->find(R"("epsilon": 1e-05)"), std::string::npos);
}

TEST(GraphJson, ShippedEncoderExampleIsTheDefaultEncoderBlock) {
  // VELK_SOURCE_DIR is supplied by the build. Binary mode keeps line endings as stored, so the
  // file must equal the writer's output byte for byte.
  std::ifstream file(std::string(VELK_SOURCE_DIR) + "/examples/encoder.json", std::ios::binary);
  ASSERT_TRUE(file);
  std::ostringstream contents;
  contents << file.rdbuf();
  EXPECT_EQ(contents.str(), write_graph_json(encoder()).value());
}

TEST(GraphJson, RefusesGraphsTheFileCannotReproduce) {
  // Input b is declared after the first operation. The expected error names tensor 1 "doubled":
  // the file lists declared tensors before operations, so reading it back would make b tensor 1
  // where the graph has doubled.
  Graph late_input;
  const TensorId a = late_input.input("a", {4});
  const TensorId doubled = *late_input.add("doubled", a, a);
  const TensorId b = late_input.input("b", {4});
  ASSERT_TRUE(late_input.mark_output(*late_input.add("sum", doubled, b)));
  EXPECT_EQ(write_graph_json(late_input),
            std::unexpected(IoError{"tensor 1 \"doubled\"",
                                    "the graph builder would not make this record again from the graph file"}));

  Graph wrong_shape = every_kind();
  // Tensor 3 is product, the matmul's [2, 4] result; setting its shape to 9 x 9 makes a record the
  // builder would not produce.
  wrong_shape.tensors[3].shape = {9, 9};
  EXPECT_EQ(write_graph_json(wrong_shape),
            std::unexpected(IoError{"tensor 3 \"product\"",
                                    "the graph builder would not make this record again from the graph file"}));

  Graph renumbered = every_kind();
  // Operation 0 is given id 7, where the builder numbers it 0.
  renumbered.ops[0].id = OpId{7};
  EXPECT_EQ(write_graph_json(renumbered),
            std::unexpected(IoError{"operation 0 \"product\"",
                                    "the graph builder would not make this record again from the graph file"}));

  Graph dangling = every_kind();
  // An input id past every tensor is caught by reading the written text back. The error wraps the
  // reader's own message, and 3 tensors are defined so far because a, w and b come before the
  // first operation.
  dangling.ops[0].inputs[0] = TensorId{99};
  EXPECT_EQ(write_graph_json(dangling),
            std::unexpected(IoError{"graph",
                                    "cannot be written exactly: its graph file fails to read back at "
                                    "operations[0].inputs[0]: unknown tensor 99 (3 tensors defined so far)"}));
}

// One bad document: a name for the trace, the text to read, and the exact message expected.
struct Malformed {
  const char* name;
  std::string text;
  std::string message;
};

// A document of two declared tensors (a [2, 3], w [3, 4]) with the given operations and outputs.
std::string with_operations(const std::string& operations, const std::string& outputs = R"(["q"])") {
  return R"({"version": 1, "tensors": [{"name": "a", "shape": [2, 3], "kind": "input"},
             {"name": "w", "shape": [3, 4], "kind": "weight"}],
             "operations": [)" +
         operations + R"(], "outputs": )" + outputs + "}";
}

// A document holding just the given tensor, with tensor 0 as output and no operations.
std::string with_tensor(const std::string& tensor) {
  return R"({"version": 1, "tensors": [)" + tensor + R"(], "operations": [], "outputs": [0]})";
}

TEST(GraphJson, MalformedFilesNameThePlace) {
  // Columns count characters from 1 on their line. In "trailing comma" the '}' follows the 14
  // characters of {"version": 1, so it sits at column 15. In "nested too deep" the first '[' is at
  // column 27, after the 26 characters before it. The object is level 1, so the 100th '[' at
  // column 27 + 99 = 126 is level 101 and is the one refused. A failure inside a parsed document
  // is placed by path instead, as in tensors[0].shape[2].y, where a repeated key is checked per
  // object, not across siblings.
  const Malformed cases[] = {
      {"empty text", "", "line 1, column 1: not JSON: the text ends before the document does (is the file cut short?)"},
      {"cut short", "{\"version\": 1,\n  \"tensors\": [{\"name\"",
       "line 2, column 22: not JSON: the text ends before the document does (is the file cut short?)"},
      {"cut short after a line break", "{\"version\": 1,\n",
       "line 2, column 1: not JSON: the text ends before the document does (is the file cut short?)"},
      {"unclosed object", "{\n  \"version\": 1,\n  \"tensors\": [}\n", "line 3, column 15: not JSON: unexpected '}'"},
      {"trailing comma", "{\"version\": 1,}", "line 1, column 15: not JSON: unexpected '}'"},
      {"a line break in a string", "{\"version\": \"1\n\"}", "line 1, column 15: not JSON: unexpected a line break"},
      {"a member without its comma", "{\"version\": 1\n  \"tensors\": []}",
       "line 2, column 3: not JSON: unexpected string \"tensors\""},
      {"a string holding an escaped quote where none may stand", "[1 \"a\\\"b\"]",
       "line 1, column 4: not JSON: unexpected string \"a\\\"b\""},
      {"a control character in a string", "{\"version\": \"\x1b\"}",
       "line 1, column 14: not JSON: unexpected control character 0x1B"},
      {"not an object", "[]", "document: expected an object, found an array"},
      {"a string for a document", R"("graph")", "document: expected an object, found a string"},
      {"a closing bracket first", "]", "line 1, column 1: not JSON: unexpected ']'"},
      {"member given twice in an object in a list", R"([{"a": 1, "a": 2}])", "[0].a: given twice"},
      {"a number beyond a double for a document", "1e400",
       "line 1, column 1: the number 1e400 is beyond the range of a 64-bit float"},
      {"nested too deep", R"({"version": 1, "tensors": )" + std::string(100, '[') + std::string(100, ']') + "}",
       "line 1, column 126: nested deeper than 100 levels"},
      {"missing version", R"({"tensors": [], "operations": [], "outputs": []})", "document: missing field \"version\""},
      {"newer version", R"({"version": 2, "tensors": [], "operations": [], "outputs": []})",
       "version: unsupported version 2 (this reader knows version 1)"},
      {"unknown top-level field", R"({"version": 1, "tensors": [], "operations": [], "outputs": [], "extra": 0})",
       "document: unknown field \"extra\""},
      {"tensors not a list", R"({"version": 1, "tensors": {}, "operations": [], "outputs": []})",
       "tensors: expected an array, found an object"},
      {"missing shape", with_tensor(R"({"name": "a", "kind": "input"})"), "tensors[0]: missing field \"shape\""},
      {"member given twice", R"({"version": 1, "version": 1, "tensors": [], "operations": [], "outputs": []})",
       "version: given twice"},
      {"nested member given twice", with_operations(R"({"name": "q", "kind": "matmul", "inputs": [0, 1]},
                          {"name": "r", "kind": "gelu", "inputs": ["q"], "inputs": ["q"]})"),
       "operations[1].inputs: given twice"},
      {"same key in sibling objects is fine, twice in one is not",
       with_tensor(R"({"name": "a", "shape": [1, {"x": 1}, {"x": 2, "y": [{"x": 3}], "y": 0}], "kind": "input"})"),
       "tensors[0].shape[2].y: given twice"},
      {"number beyond a double", "{\"version\": 1,\n \"tensors\": [1e400]}",
       "line 2, column 14: the number 1e400 is beyond the range of a 64-bit float"},
      // The place is that of the number itself, not of the same digits inside a longer word.
      {"number beyond a double after its digits in a string",
       "{\"note\": \"-1e400 .1e400 51e400\",\n \"tensors\": [1e400]}",
       "line 2, column 14: the number 1e400 is beyond the range of a 64-bit float"},
      {"binary bytes", std::string("\0\x01\x02{}", 5),
       "line 1, column 1: not text: the file holds a NUL byte, and JSON is text"},
      {"negative dimension", with_tensor(R"({"name": "a", "shape": [2, -64], "kind": "input"})"),
       "tensors[0].shape[1]: must not be negative, found -64"},
      {"fractional dimension", with_tensor(R"({"name": "a", "shape": [2.5], "kind": "input"})"),
       "tensors[0].shape[0]: must be an integer, found 2.5"},
      {"dimension beyond 64 bits", with_tensor(R"({"name": "a", "shape": [18446744073709551616], "kind": "input"})"),
       "tensors[0].shape[0]: must be at most 18446744073709551615, found 1.8446744073709552e+19"},
      {"dimension as text", with_tensor(R"({"name": "a", "shape": ["32"], "kind": "input"})"),
       "tensors[0].shape[0]: expected an unsigned integer, found a string"},
      {"name not text", with_tensor(R"({"name": 7, "shape": [2], "kind": "input"})"),
       "tensors[0].name: expected a string, found a number"},
      {"name a boolean", with_tensor(R"({"name": true, "shape": [2], "kind": "input"})"),
       "tensors[0].name: expected a string, found a boolean"},
      {"unknown tensor kind", with_tensor(R"({"name": "a", "shape": [2], "kind": "bias"})"),
       "tensors[0].kind: unknown tensor kind \"bias\" (expected \"input\" or \"weight\")"},
      {"misspelt field", with_tensor(R"({"name": "a", "shap": [2], "kind": "input"})"),
       "tensors[0]: unknown field \"shap\""},
      {"unknown operation kind", with_operations(R"({"name": "q", "kind": "conv", "inputs": ["a"]})"),
       "operations[0].kind: unknown operation kind \"conv\" (expected one of matmul, add, mul, reshape, transpose, "
       "layer_norm, softmax, gelu, relu, sub, div, gelu_erf, slice, concat, exp, log, tanh, sqrt, sigmoid, neg, abs, "
       "reciprocal, erf, floor, ceil, reduce_sum, reduce_mean, reduce_max, reduce_min, sin, cos, tan, asin, acos, "
       "atan, sinh, cosh, asinh, acosh, atanh, softplus, softsign, sign, round, expand)"},
      {"a slice of three numbers",
       with_operations(R"({"name": "q", "kind": "slice", "inputs": ["a"], "slice": [0, 0, 1]})"),
       "operations[0].slice: expected [axis, start, end, step]"},
      {"reduction axes of another kind's attribute",
       with_operations(R"({"name": "q", "kind": "reduce_sum", "inputs": ["a"], "axes": [0], "axis": 0})"),
       "operations[0].axis: not an attribute of reduce_sum"},
      {"unknown tensor name", with_operations(R"({"name": "q", "kind": "matmul", "inputs": ["a", "wz"]})"),
       "operations[0].inputs[1]: unknown tensor \"wz\""},
      {"unknown tensor index", with_operations(R"({"name": "q", "kind": "matmul", "inputs": [0, 7]})"),
       "operations[0].inputs[1]: unknown tensor 7 (2 tensors defined so far)"},
      {"unknown tensor index after one tensor",
       R"({"version": 1, "tensors": [{"name": "a", "shape": [2], "kind": "input"}],
           "operations": [{"name": "q", "kind": "gelu", "inputs": [1]}], "outputs": ["q"]})",
       "operations[0].inputs[0]: unknown tensor 1 (1 tensor defined so far)"},
      {"unknown tensor index before any tensor",
       R"({"version": 1, "tensors": [], "operations": [{"name": "q", "kind": "gelu", "inputs": [0]}], "outputs": ["q"]})",
       "operations[0].inputs[0]: unknown tensor 0 (0 tensors defined so far)"},
      {"epsilon just beyond the largest float",
       with_operations(R"({"name": "q", "kind": "layer_norm", "inputs": ["a"], "epsilon": 3.4028235677973366e38})"),
       "operations[0].epsilon: must fit a 32-bit float, found 3.4028235677973366e+38"},
      {"operand defined later",
       with_operations(
           R"({"name": "q", "kind": "gelu", "inputs": ["r"]}, {"name": "r", "kind": "gelu", "inputs": ["a"]})"),
       "operations[0].inputs[0]: unknown tensor \"r\""},
      {"operand as object", with_operations(R"({"name": "q", "kind": "gelu", "inputs": [{"name": "a"}]})"),
       "operations[0].inputs[0]: expected a tensor name or index, found {\"name\":\"a\"}"},
      {"negative operand index", with_operations(R"({"name": "q", "kind": "gelu", "inputs": [-1]})"),
       "operations[0].inputs[0]: must not be negative, found -1"},
      {"operand count", with_operations(R"({"name": "q", "kind": "matmul", "inputs": ["a"]})"),
       "operations[0].inputs: matmul takes 2 operands, found 1"},
      {"missing attribute", with_operations(R"({"name": "q", "kind": "layer_norm", "inputs": ["a"]})"),
       "operations[0]: missing field \"epsilon\""},
      {"attribute of another kind",
       with_operations(R"({"name": "q", "kind": "matmul", "inputs": ["a", "w"], "axis": 1})"),
       "operations[0].axis: not an attribute of matmul"},
      {"epsilon beyond a float",
       with_operations(R"({"name": "q", "kind": "layer_norm", "inputs": ["a"], "epsilon": 1e300})"),
       "operations[0].epsilon: must fit a 32-bit float, found 1e+300"},
      {"permutation entry not a number",
       with_operations(R"({"name": "q", "kind": "transpose", "inputs": ["a"], "permutation": [1, null]})"),
       "operations[0].permutation[1]: expected an unsigned integer, found null"},
      {"matmul shapes", with_operations(R"({"name": "q", "kind": "matmul", "inputs": ["w", "a"]})"),
       "operations[0]: q: incompatible matmul [3, 4] x [2, 3]"},
      {"binary shapes", with_operations(R"({"name": "q", "kind": "add", "inputs": ["a", "w"]})"),
       "operations[0]: q: binary shapes differ"},
      {"mul shapes", with_operations(R"({"name": "q", "kind": "mul", "inputs": ["a", "w"]})"),
       "operations[0]: q: binary shapes differ"},
      {"reshape element count",
       with_operations(R"({"name": "q", "kind": "reshape", "inputs": ["a"], "shape": [3, 3]})"),
       "operations[0]: q: reshape changes the element count"},
      {"transpose permutation",
       with_operations(R"({"name": "q", "kind": "transpose", "inputs": ["a"], "permutation": [0, 0]})"),
       "operations[0]: q: invalid transpose permutation"},
      {"softmax axis", with_operations(R"({"name": "q", "kind": "softmax", "inputs": ["a"], "axis": 2})"),
       "operations[0]: q: softmax axis out of range"},
      {"ambiguous name",
       with_operations(
           R"({"name": "a", "kind": "gelu", "inputs": ["a"]}, {"name": "q", "kind": "gelu", "inputs": ["a"]})"),
       "operations[1].inputs[0]: tensor name \"a\" is ambiguous (2 tensors have it); refer to the tensor by index"},
      {"unknown output", with_operations(R"({"name": "q", "kind": "gelu", "inputs": ["a"]})", R"(["nope"])"),
       "outputs[0]: unknown tensor \"nope\""},
      {"outputs not a list", with_operations(R"({"name": "q", "kind": "gelu", "inputs": ["a"]})", R"("q")"),
       "outputs: expected an array, found a string"},
  };
  // Every case must fail. The message from to_string and the one from streaming the error must
  // both equal the expected text, and SCOPED_TRACE tags any mismatch with the case name.
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Graph> graph = read_graph_json(c.text);
    ASSERT_FALSE(graph);
    // Singular and plural follow the count, so one defined tensor reads "1 tensor defined so far"
    // and two read "2 tensors".
    EXPECT_EQ(to_string(graph.error()), c.message);
    std::ostringstream printed;
    printed << graph.error();
    EXPECT_EQ(printed.str(), c.message);
  }
}

TEST(GraphJson, BracketsInsideNamesDoNotCountAsNesting) {
  // An escaped quote inside the name does not end it.
  const std::string name = std::string(200, '[') + "\\\"" + std::string(200, '{');
  const Result<Graph> graph =
      read_graph_json(R"({"version": 1, "tensors": [{"name": ")" + name +
                      R"(", "shape": [1], "kind": "input"}], "operations": [], "outputs": [0]})");
  ASSERT_TRUE(graph) << to_string(graph.error());
  EXPECT_EQ(graph->tensors[0].name, std::string(200, '[') + "\"" + std::string(200, '{'));  // the escape read
}

TEST(GraphJson, ReadsOperandsByNameOrIndex) {
  // Operand 0 is tensor a by index and "w" is found by name; the result must equal a graph built
  // directly with matmul.
  const Result<Graph> graph =
      read_graph_json(with_operations(R"({"name": "q", "kind": "matmul", "inputs": [0, "w"]})"));
  ASSERT_TRUE(graph);
  Graph expected;
  const TensorId a = expected.input("a", {2, 3});
  const TensorId w = expected.weight("w", {3, 4});
  ASSERT_TRUE(expected.mark_output(*expected.matmul("q", a, w)));
  EXPECT_EQ(*graph, expected);
}

// The largest 32-bit float, written out as a double, is that float; a double just above it
// (which a float conversion would still round to it) is refused by the test above.
TEST(GraphJson, ReadsTheLargestFloatAsThatFloat) {
  // 3.4028234663852886e38 is the largest float written as a double, and it must read back as
  // exactly std::numeric_limits<float>::max().
  const Result<Graph> graph = read_graph_json(
      with_operations(R"({"name": "q", "kind": "layer_norm", "inputs": ["a"], "epsilon": 3.4028234663852886e38})"));
  ASSERT_TRUE(graph) << to_string(graph.error());
  // get_if yields null unless the operation read is a layer norm, and ASSERT_NE stops the test
  // before epsilon would be read.
  const auto* norm = std::get_if<velk_compiler::LayerNorm>(&graph->ops[0].kind);
  ASSERT_NE(norm, nullptr);
  EXPECT_EQ(norm->epsilon, std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace velk_io
