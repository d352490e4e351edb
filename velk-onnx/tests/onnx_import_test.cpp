/*
 * Exercises the ONNX importer end to end: each test reads a fixture exported from PyTorch or
 * assembles a model with ModelBuilder, imports the bytes, and then checks the outcome. An import
 * that succeeds is checked by its operation kinds, tensor shapes and names, or by evaluating it
 * and comparing values; a refusal is checked by its exact error kind and message. run merges the
 * model's weights into the caller's inputs before velk_compiler::evaluate, so tests supply only
 * the declared inputs. Expected values for fixtures come from .npy files beside them, and several
 * tests also compile the imported graph. Table-driven tests wrap each case in SCOPED_TRACE so that
 * a failure names its case.
 */
#include "velk_onnx/onnx_import.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "model_builder.hpp"
#include "velk_compiler/compile.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/layout.hpp"
#include "velk_compiler/reference.hpp"
#include "velk_io/files.hpp"
#include "velk_io/npy.hpp"

namespace velk_onnx {
namespace {

using testing::ModelBuilder;
using velk_compiler::Shape;
using velk_compiler::TensorValues;

// Ends in a slash so that fixture names append directly, as in FIXTURES + "encoder_block.onnx".
const std::string FIXTURES = std::string(VELK_SOURCE_DIR) + "/tests/fixtures/onnx/";

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
// and only work in void functions. On a missing or unreadable fixture it records the failure and
// returns an empty array. The caller's size comparison then fails instead of the test stopping
// here.
velk_io::NpyArray fixture_array(const std::string& name) {
  auto bytes = velk_io::read_file(FIXTURES + name);
  EXPECT_TRUE(bytes.has_value());
  auto array = velk_io::read_npy(bytes.value_or(""));
  EXPECT_TRUE(array.has_value());
  return array.value_or(velk_io::NpyArray{});
}

// The model's outputs for the given inputs, its weights added.
TensorValues run(const ImportedModel& model, TensorValues inputs) {
  // Takes inputs by value so the weights can be merged into this copy. evaluate then sees every
  // value the graph reads, declared inputs and weights alike.
  inputs.insert(model.weights.begin(), model.weights.end());
  auto outputs = velk_compiler::evaluate(model.graph, inputs);
  // gtest streams the message only when the check fails, so error() is read only when there is no
  // value.
  EXPECT_TRUE(outputs.has_value()) << outputs.error();
  // An empty result on failure makes a later at() on it throw, which gtest reports as a failure of
  // the running test.
  return outputs.value_or(TensorValues{});
}

// Records a size mismatch, compares only up to the shorter length, and returns the largest
// absolute difference. For {1, 2} against {1.5, 1} it returns 1, and two empty vectors give 0.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float largest = 0.0F;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

// The PyTorch block, exported by examples/pytorch_encoder.py: the built-in block's operations
// with nn.GELU(approximate="tanh"), S=16, H=32, F=64.
TEST(PytorchEncoder, ImportsAsTheBuiltInBlockAndReproducesPytorch) {
  // Imported from disk, so any error message would begin with the fixture's path.
  auto model = import_onnx_file(FIXTURES + "encoder_block.onnx");
  ASSERT_TRUE(model.has_value()) << model.error();
  // No notes are expected: this fixture's GELU is already the tanh form, so nothing is
  // approximated.
  EXPECT_TRUE(model->notes.empty());
  // The built-in block at the fixture's sizes: sequence 16, hidden 32, one head and feed-forward
  // 64.
  auto encoder = velk_compiler::encoder_graph({.sequence = 16, .hidden = 32, .heads = 1, .feed_forward = 64});
  ASSERT_TRUE(encoder.has_value());

  // Tensors are compared index by index, so the importer must declare them in exactly the built-in
  // order, not merely as the same set.
  ASSERT_EQ(model->graph.tensors.size(), encoder->tensors.size());
  for (std::size_t i = 0; i < encoder->tensors.size(); ++i) {
    EXPECT_EQ(model->graph.tensors[i].shape, encoder->tensors[i].shape) << i;
    EXPECT_EQ(model->graph.tensors[i].kind, encoder->tensors[i].kind) << i;
    EXPECT_EQ(model->graph.tensors[i].producer, encoder->tensors[i].producer) << i;
  }
  ASSERT_EQ(model->graph.ops.size(), encoder->ops.size());
  for (std::size_t i = 0; i < encoder->ops.size(); ++i) {
    // kind is compared by its variant alternative only, which checks each operation's type but not
    // the values it carries.
    EXPECT_EQ(model->graph.ops[i].kind.index(), encoder->ops[i].kind.index()) << i;
    EXPECT_EQ(model->graph.ops[i].inputs, encoder->ops[i].inputs) << i;
  }
  // Index 1 is the first weight after the input, and it keeps the name given in the exported
  // model.
  EXPECT_EQ(model->graph.tensors[1].name, "wq");

  // Declared in the same order, so the whole schedule is the same: phases, layouts, memory plan.
  auto imported = velk_compiler::compile(model->graph, {});
  auto built_in = velk_compiler::compile(*encoder, {});
  ASSERT_TRUE(imported.has_value() && built_in.has_value());
  EXPECT_EQ(imported->phases, built_in->phases);
  EXPECT_EQ(imported->layouts, built_in->layouts);
  EXPECT_EQ(imported->allocations, built_in->allocations);
  EXPECT_EQ(imported->peak_sram, built_in->peak_sram);

  // The input and expected output are flat float arrays; the input is keyed by the graph input's
  // name "input".
  const velk_io::NpyArray input = fixture_array("encoder_block_input.npy");
  const velk_io::NpyArray expected = fixture_array("encoder_block_output.npy");
  const TensorValues outputs = run(*model, {{"input", input.values}});
  // Asserted first so that the at() below cannot throw.
  ASSERT_TRUE(outputs.contains("ffn_residual"));
  // An absolute tolerance of 1e-4, unlike the scaled tolerance in
  // expect_pytorch_output_and_compiles.
  EXPECT_LE(largest_difference(outputs.at("ffn_residual"), expected.values), 1e-4F);
}

// The kinds of the graph's operations in order, as the graph file names them.
std::vector<std::string> op_kinds(const velk_compiler::Graph& graph) {
  // Gives the kinds as strings, so a Gemm with a bias compares as {"matmul", "add"}.
  std::vector<std::string> kinds;
  for (const velk_compiler::Op& op : graph.ops) kinds.emplace_back(velk_compiler::operation_name(op.kind));
  return kinds;
}

// nn.GELU() imports as the graph's erf form and reproduces PyTorch; with the option it
// imports as the tanh form, with a note, and differs by about the forms' difference.
TEST(PytorchEncoder, ErfGeluImportsExactlyAndAsTanhWhenAsked) {
  auto exact = import_onnx_file(FIXTURES + "encoder_block_erf.onnx");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_TRUE(exact->notes.empty());
  // std::ranges::count matches whole strings, so "gelu_erf" is not counted as "gelu"; the two
  // checks tell the forms apart.
  EXPECT_EQ(std::ranges::count(op_kinds(exact->graph), "gelu_erf"), 1);
  EXPECT_EQ(std::ranges::count(op_kinds(exact->graph), "gelu"), 0);
  // Without the option the erf form is kept and must match PyTorch's erf output within 1e-4.
  const TensorValues exact_outputs = run(*exact, {{"input", fixture_array("encoder_block_input.npy").values}});
  EXPECT_LE(largest_difference(exact_outputs.at("ffn_residual"), fixture_array("encoder_block_erf_output.npy").values),
            1e-4F);

  // The same file with the option: the one GELU is rewritten in the tanh form, and exactly one
  // note reports it.
  auto model = import_onnx_file(FIXTURES + "encoder_block_erf.onnx", {.gelu_erf_as_tanh = true});
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->notes.size(), 1U);
  // The note names the node that ends the pattern by index, name and op type, then the largest
  // difference between the two forms.
  EXPECT_EQ(model->notes[0],
            "GELU in the erf form imported as the tanh form at node 23 \"/gelu/Mul_1\" (Mul); they differ by at "
            "most 4.7e-04 (at x = 2.701)");
  const TensorValues outputs = run(*model, {{"input", fixture_array("encoder_block_input.npy").values}});
  const float difference =
      largest_difference(outputs.at("ffn_residual"), fixture_array("encoder_block_erf_output.npy").values);
  // The lower bound shows that the tanh form is really in use, because the output moved away from
  // the erf reference. The upper bound keeps that move near the forms' difference.
  EXPECT_GT(difference, 1e-5F);
  EXPECT_LE(difference, 1e-3F);
}

// Evenly spaced values: iota(6, 10) gives 10 to 15, and iota(24) gives 0 to 23.
std::vector<float> iota(std::size_t count, float start = 0.0F, float step = 1.0F) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + step * static_cast<float>(i);
  return values;
}

// The output within 1e-4 of PyTorch's scale from fixture NAME_output.npy, and the graph
// compiling on a small and a large machine.
void expect_pytorch_output_and_compiles(const ImportedModel& model, const std::vector<float>& output,
                                        const std::string& name) {
  // The file is named after the case, so "mlp_relu" reads mlp_relu_output.npy.
  const velk_io::NpyArray expected = fixture_array(name + "_output.npy");
  float scale = 0.0F;
  // The tolerance is scaled by the largest absolute expected value: if that value is 50, the
  // allowed difference is 5e-3.
  for (const float value : expected.values) scale = std::max(scale, std::abs(value));
  EXPECT_LE(largest_difference(output, expected.values), 1e-4F * scale);
  // The graph must compile under CompilerOptions built from each of the two tile counts, 64 and
  // 1472. A failure prints the count and the compiler's error.
  for (const std::uint16_t tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    const auto schedule = velk_compiler::compile(model.graph, velk_compiler::CompilerOptions{tiles});
    EXPECT_TRUE(schedule.has_value()) << tiles << ": " << to_string(schedule.error());
  }
}

// PyTorch's Linear, activation, Linear on a batched input (examples/pytorch_mlp.py): batched
// MatMuls by a shared weight, the activation as its own kind, PyTorch's output reproduced, and
// the graph compiles on a small and a large machine.
TEST(PytorchMlp, ImportsWithReluAndExactGeluAndReproducesPytorch) {
  // Each fixture is paired with the op kind its activation must import as. mlp_gelu holds the erf
  // form, kept as gelu_erf because the option is off.
  const std::pair<const char*, const char*> cases[] = {{"mlp_relu", "relu"}, {"mlp_gelu", "gelu_erf"}};
  for (const auto& [name, activation] : cases) {
    SCOPED_TRACE(name);
    auto model = import_onnx_file(FIXTURES + name + ".onnx");
    ASSERT_TRUE(model.has_value()) << model.error();
    EXPECT_TRUE(model->notes.empty());
    const std::vector<std::string> kinds = op_kinds(model->graph);
    // Exactly two matmul ops and one activation; other kinds in the graph are not checked.
    EXPECT_EQ(std::ranges::count(kinds, "matmul"), 2);
    EXPECT_EQ(std::ranges::count(kinds, activation), 1);
    // Both MLP fixtures share one input file, so both cases run on the same values.
    const TensorValues outputs = run(*model, {{"input", fixture_array("mlp_input.npy").values}});
    expect_pytorch_output_and_compiles(*model, outputs.at("output"), name);
  }
}

// PyTorch's own encoder modules as torch.onnx.export writes them (examples/pytorch_transformer.py):
// their shape computations fold, the packed query/key/value projection splits into slices, a
// batched or unbatched input needs no option, PyTorch's output is reproduced and the graph
// compiles on a small and a large machine.
TEST(PytorchTransformer, EncoderModulesImportAndReproducePytorch) {
  // Each name is the stem of three fixture files: NAME.onnx, NAME_input.npy and NAME_output.npy.
  for (const char* name : {"encoder_layer_post_relu", "encoder_layer_pre_gelu", "encoder_layer_seq_first",
                           "encoder_layer_unbatched", "encoder_stack", "multihead_attention"}) {
    SCOPED_TRACE(name);
    auto model = import_onnx_file(FIXTURES + name + ".onnx");
    ASSERT_TRUE(model.has_value()) << model.error();
    EXPECT_TRUE(model->notes.empty());
    const velk_io::NpyArray input = fixture_array(std::string(name) + "_input.npy");
    // Tensor 0 is the graph's first input. Its shape matching the array's shows the exported shape
    // is kept, batched or not, without --drop-batch.
    EXPECT_EQ(model->graph.tensors[0].shape, input.shape);
    const TensorValues outputs = run(*model, {{"input", input.values}});
    expect_pytorch_output_and_compiles(*model, outputs.at("output"), name);
  }
}

// A shape computation as exporters write it (Shape, Gather, arithmetic, Unsqueeze, Concat)
// folds into the constant target of a Reshape; Unsqueeze and Squeeze of computed values are
// reshapes, Slice and Concat of them the graph's slices and concatenations.
TEST(OnnxImport, FoldsShapeComputationsAndSlicesComputedValues) {
  ModelBuilder m;
  // Every constant is a one-dimensional INT64 initializer. "last" is {-1}, so the Gather below
  // picks the final dimension.
  m.input("x", {2, 6}).integers("last", {-1}).integers("zero", {0}).integers("two", {2}).integers("heads", {3});
  m.integers("one", {1}).integers("axis0", {0}).integers("start", {0}).integers("end", {4});
  // Traced: Shape of x [2, 6] gives [2, 6], Gather at -1 gives [6], Div by 3 gives [2], and Concat
  // of [2], [3] and [2] gives the target [2, 3, 2]. None of these four leave an op.
  m.node("Shape", {"x"}, {"shape"});
  m.node("Gather", {"shape", "last"}, {"width"});  // [6]
  m.node("Div", {"width", "heads"}, {"head"});     // [2]
  ModelBuilder::attribute(m.node("Concat", {"two", "heads", "head"}, {"target"}), "axis", std::int64_t{0});
  m.node("Reshape", {"x", "target"}, {"split"});                   // [2, 3, 2]
  m.node("Unsqueeze", {"split", "axis0"}, {"batched"});            // [1, 2, 3, 2]
  m.node("Squeeze", {"batched", "axis0"}, {"unbatched"});          // [2, 3, 2]
  // Slice reads its operands as data, starts, ends, axes and steps. This one takes axis 1 from 0
  // to 4 by 2; the next takes 2 to 4 with the default step 1.
  m.node("Slice", {"x", "start", "end", "one", "two"}, {"even"});  // [2, 2]: columns 0 and 2
  m.node("Slice", {"x", "two", "end", "one"}, {"middle"});         // [2, 2]: columns 2 and 3
  ModelBuilder::attribute(m.node("Concat", {"even", "middle"}, {"joined"}), "axis", std::int64_t{-1});
  m.output("unbatched").output("joined");
  auto model = import_onnx(m.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  // Reshape, Unsqueeze and Squeeze give the three reshapes, followed by the two slices and the
  // final concat; the folded nodes add nothing.
  EXPECT_EQ(op_kinds(model->graph),
            (std::vector<std::string>{"reshape", "reshape", "reshape", "slice", "slice", "concat"}));
  const std::vector<float> x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const TensorValues outputs = run(*model, {{"x", x}});
  // Reshapes keep row-major order, so unbatched holds x's values unchanged.
  EXPECT_EQ(outputs.at("unbatched"), x);
  // Row 0 of x is 0 to 5: columns 0 and 2 give 0, 2, and columns 2 and 3 give 2, 3. Row 1 (6 to
  // 11) gives 6, 8, 8, 9.
  EXPECT_EQ(outputs.at("joined"), (std::vector<float>{0, 2, 2, 3, 6, 8, 8, 9}));
}

// Operands of element-wise nodes broadcast by NumPy's rules: a computed one through the graph's
// expand, a constant of more axes than the computed one as a weight of the full shape.
TEST(OnnxImport, BroadcastsComputedOperands) {
  ModelBuilder m;
  // x [2, 3], row [3] and v [2] are computed; c [1, 2] is a constant with one axis more than v.
  m.input("x", {2, 3}).input("row", {3}).input("v", {2}).initializer("c", {1, 2}, {10, 20});
  // row is expanded to [2, 3] before the sub: x minus [1, 1, 2] gives 0, 1, 1 and 3, 5, 6.
  m.node("Sub", {"x", "row"}, {"centred"});
  // c has more axes than v, so c stays a weight of shape [1, 2] and v is expanded to match: 2 * 10
  // and 3 * 20.
  m.node("Mul", {"v", "c"}, {"scaled"});
  onnx::NodeProto& mean = m.node("ReduceMean", {"x"}, {"mean"});
  ModelBuilder::attribute(mean, "axes", std::vector<std::int64_t>{1});
  // ReduceMean keeps its axis, so mean is [2, 1] holding 2 and 6. It is expanded back to [2, 3]
  // before the div.
  m.node("Div", {"x", "mean"}, {"relative"});
  m.output("centred").output("scaled").output("relative");
  auto model = import_onnx(m.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(op_kinds(model->graph),
            (std::vector<std::string>{"expand", "sub", "expand", "mul", "reduce_mean", "expand", "div"}));
  const TensorValues outputs = run(*model, {{"x", {1, 2, 3, 4, 6, 8}}, {"row", {1, 1, 2}}, {"v", {2, 3}}});
  EXPECT_EQ(outputs.at("centred"), (std::vector<float>{0, 1, 1, 3, 5, 6}));
  EXPECT_EQ(outputs.at("scaled"), (std::vector<float>{20, 60}));
  EXPECT_EQ(outputs.at("relative"), (std::vector<float>{0.5F, 1, 1.5F, 0.6666667F, 1, 1.3333334F}));
}

// The reductions along axes: kept as dimensions of 1, or removed by keepdims 0; the axes from the
// attribute or, for ReduceSum from opset 13, from the operand.
TEST(OnnxImport, ReductionsAlongAxes) {
  ModelBuilder m;
  // "columns" is {1}, the axes operand that ReduceSum reads from opset 13 on; the builder's
  // default opset is 17.
  m.input("x", {2, 3}).integers("columns", {1});
  onnx::NodeProto& mean = m.node("ReduceMean", {"x"}, {"mean"});
  ModelBuilder::attribute(mean, "axes", std::vector<std::int64_t>{0});
  // keepdims 0 removes axis 0. The expected kinds show it as a reduce_mean followed by a reshape
  // that drops the kept axis.
  ModelBuilder::attribute(mean, "keepdims", std::int64_t{0});
  // No keepdims attribute, so the axis is kept and sum has shape [2, 1].
  m.node("ReduceSum", {"x", "columns"}, {"sum"});
  // Without axes the maximum runs over every axis, giving one value.
  m.node("ReduceMax", {"x"}, {"max"});
  m.output("mean").output("sum").output("max");
  auto model = import_onnx(m.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(op_kinds(model->graph), (std::vector<std::string>{"reduce_mean", "reshape", "reduce_sum", "reduce_max"}));
  // x is [[1, 2, 3], [5, 6, -7]]: the column means are 3, 4 and -2, the row sums 6 and 4, and the
  // maximum 6.
  const TensorValues outputs = run(*model, {{"x", {1, 2, 3, 5, 6, -7}}});
  EXPECT_EQ(outputs.at("mean"), (std::vector<float>{3, 4, -2}));
  EXPECT_EQ(outputs.at("sum"), (std::vector<float>{6, 4}));
  EXPECT_EQ(outputs.at("max"), (std::vector<float>{6}));
}

// What cannot fold, or cannot be imported of a computed value, is refused with the node named.
TEST(OnnxImport, RefusesBadShapeComputationsNamingTheNode) {
  // Every case starts from the same input and integer constants, and marks y as the output, so
  // each case's own nodes must write y. Node indices in the messages count only those nodes.
  const auto model_with = [](const std::function<void(ModelBuilder&)>& add) {
    ModelBuilder m;
    // "big" holds 1048576 twice. A shape of 1048576 * 1048576 elements exceeds the folding limit
    // named in its message.
    m.input("x", {2, 6}).integers("one", {1}).integers("zero", {0}).integers("big", {1 << 20, 1 << 20});
    add(m);
    m.output("y");
    return m.bytes();
  };
  const std::pair<const char*, std::string> cases[] = {
      {"node 1 (Gather) writing \"y\": its index 5 is outside axis 0 of [2]", model_with([](ModelBuilder& m) {
         m.integers("five", {5});
         m.node("Shape", {"x"}, {"shape"});
         // Gather is node 1 because Shape is node 0. Index 5 lies outside the two entries of the
         // shape of x.
         m.node("Gather", {"shape", "five"}, {"y"});
       })},
      {"node 0 (ConstantOfShape) writing \"y\": its result of shape [1048576, 1048576] would hold more than the "
       "importer's limit of 16777216 folded values",
       model_with([](ModelBuilder& m) { m.node("ConstantOfShape", {"big"}, {"y"}); })},
      {"node 0 (Slice) writing \"y\": its result is empty; the graph holds no empty tensor",
       model_with([](ModelBuilder& m) {
         // starts 1 and ends 1 take nothing from axis 0, and the graph has no empty tensors.
         m.node("Slice", {"x", "one", "one"}, {"y"});
       })},
      {"node 0 (Slice) writing \"y\": its step 0 along axis 0 takes no element", model_with([](ModelBuilder& m) {
         // Operands are data, starts 0, ends 1, axes 0 and steps 0.
         m.node("Slice", {"x", "zero", "one", "zero", "zero"}, {"y"});
       })},
      {"node 0 (Slice) writing \"y\": its starts are computed by the model; only constant ones are imported",
       model_with([](ModelBuilder& m) {
         // x itself is passed as starts, a computed value rather than a constant.
         m.node("Slice", {"x", "x", "one"}, {"y"});
       })},
      {"node 0 (Expand) writing \"y\": its operand [2] does not broadcast to [3]", model_with([](ModelBuilder& m) {
         m.integers("pair", {4, 5}).integers("three", {3});
         // [2] cannot broadcast to [3], since neither extent is 1.
         m.node("Expand", {"pair", "three"}, {"y"});
       })},
      {"node 0 (Squeeze) writing \"y\": its axis 1 of [2, 6] is not of extent 1", model_with([](ModelBuilder& m) {
         // Axis 1 of x [2, 6] has extent 6, not 1.
         m.node("Squeeze", {"x", "one"}, {"y"});
       })},
      {"node 0 (Unsqueeze) writing \"y\": its axis 9 is outside the 3 axes", model_with([](ModelBuilder& m) {
         m.integers("nine", {9});
         // The unsqueezed result would have 3 axes, so axis 9 is out of range.
         m.node("Unsqueeze", {"x", "nine"}, {"y"});
       })},
      {"node 0 (Div) writing \"y\": it divides an integer by zero", model_with([](ModelBuilder& m) {
         // An integer division by zero during folding is refused.
         m.node("Div", {"one", "zero"}, {"y"});
       })},
      {"node 0 (Cast) writing \"y\": it casts a computed value to INT64; only FLOAT values are computed",
       model_with([](ModelBuilder& m) {
         onnx::NodeProto& cast = m.node("Cast", {"x"}, {"y"});
         // 7 is INT64 in ONNX's data type enumeration, as the message shows; computed values can
         // only be FLOAT.
         ModelBuilder::attribute(cast, "to", std::int64_t{7});
       })},
  };
  for (const auto& [message, bytes] : cases) {
    SCOPED_TRACE(message);
    auto model = import_onnx(bytes);
    ASSERT_FALSE(model.has_value());
    // OnnxError is compared whole, kind and message together.
    EXPECT_EQ(model.error(), (OnnxError{OnnxError::Kind::Unsupported, message}));
  }
}

// Every GELU in the erf form imported as the tanh form is named in the one note.
TEST(OnnxImport, NotesEveryErfGeluImportedAsTanh) {
  ModelBuilder m;
  // The three Constant nodes come first, as nodes 0 to 2. Each GELU's five nodes are then 3 to 7
  // and 8 to 12, so the pattern ends the note names are nodes 7 and 12.
  m.input("x", {4}).scalar("root", 1.4142135F).scalar("one", 1).scalar("half", 0.5F);
  // The second GELU reads g, the first one's output, so the two are chained.
  for (const auto& [in, out] : {std::pair{"x", "g"}, std::pair{"g", "y"}}) {
    const std::string at(out);
    m.node("Div", {in, "root"}, {at + "_scaled"});
    m.node("Erf", {at + "_scaled"}, {at + "_erf"});
    m.node("Add", {at + "_erf", "one"}, {at + "_bracket"});
    m.node("Mul", {in, "half"}, {at + "_half"});
    m.node("Mul", {at + "_half", at + "_bracket"}, {at});
  }
  m.output("y");
  auto model = import_onnx(m.bytes(), {.gelu_erf_as_tanh = true});
  ASSERT_TRUE(model.has_value()) << model.error();
  // Each pattern becomes one gelu op, and the Constant nodes leave nothing in the graph.
  EXPECT_EQ(op_kinds(model->graph), (std::vector<std::string>{"gelu", "gelu"}));
  EXPECT_EQ(model->notes, std::vector<std::string>{"GELU in the erf form imported as the tanh form at node 7 (Mul) "
                                                   "writing \"g\", node 12 (Mul) writing \"y\"; they differ by at "
                                                   "most 4.7e-04 (at x = 2.701)"});
}

// One table row: a factory for the model, import options, the expected op kinds and output shape,
// the inputs to evaluate and a check of the single output's values.
struct MappingCase {
  const char* name;
  // A factory rather than a built model, so each row builds its own ModelBuilder when the loop
  // runs it.
  std::function<ModelBuilder()> model;
  ImportOptions options;
  std::vector<std::string> kinds;
  Shape output_shape;
  // The inputs, and a check of the output values.
  TensorValues inputs;
  std::function<void(const std::vector<float>&)> check;
};

// Stops at a size mismatch, then compares element by element with EXPECT_FLOAT_EQ, which allows a
// few units in the last place, and reports the index of any mismatch.
void expect_values(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_FLOAT_EQ(actual[i], expected[i]) << i;
}

TEST(OnnxImport, MapsEachSupportedFormOntoTheGraph) {
  const MappingCase cases[] = {
      {"Gemm folds transB into the weight and broadcasts its bias",
       [] {
         ModelBuilder m;
         // a [[1, 2, 3], [4, 5, 6]] times the transpose of b [[1, 0, 0], [0, 1, 1]] gives rows 1,
         // 5 and 4, 11. Adding c [10, 20] gives 11, 25, 14, 31. No transpose op is expected, since
         // b is constant.
         m.input("a", {2, 3}).initializer("b", {2, 3}, {1, 0, 0, 0, 1, 1}).initializer("c", {2}, {10, 20});
         ModelBuilder::attribute(m.node("Gemm", {"a", "b", "c"}, {"y"}), "transB", std::int64_t{1});
         m.output("y");
         return m;
       },
       {},
       {"matmul", "add"},
       {2, 2},
       {{"a", {1, 2, 3, 4, 5, 6}}},
       [](const std::vector<float>& y) {
         expect_values(y, {11, 25, 14, 31});
       }},
      {"Gemm transposes a computed A with a transpose of its own",
       [] {
         ModelBuilder m;
         // transA turns a [3, 2] into [[1, 3, 5], [2, 4, 6]], and b picks its first two columns:
         // 1, 3 and 2, 4. Here a is computed, so a transpose op is expected.
         m.input("a", {3, 2}).initializer("b", {3, 2}, {1, 0, 0, 1, 0, 0});
         ModelBuilder::attribute(m.node("Gemm", {"a", "b"}, {"y"}), "transA", std::int64_t{1});
         m.output("y");
         return m;
       },
       {},
       {"transpose", "matmul"},
       {2, 2},
       {{"a", {1, 2, 3, 4, 5, 6}}},
       [](const std::vector<float>& y) {
         expect_values(y, {1, 3, 2, 4});
       }},
      {"Reshape and Identity of a constant give constants",
       [] {
         ModelBuilder m;
         // c, reshaped to [2, 3] and passed through Identity, stays a constant, so only the add
         // remains: 10 to 15 plus 1 to 6 gives 11, 13, up to 21.
         m.input("x", {2, 3}).initializer("c", {6}, {1, 2, 3, 4, 5, 6}).integers("shape", {2, 3});
         m.node("Reshape", {"c", "shape"}, {"grid"});
         m.node("Identity", {"grid"}, {"same"});
         m.node("Add", {"x", "same"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"add"},
       {2, 3},
       {{"x", iota(6, 10)}},
       [](const std::vector<float>& y) {
         expect_values(y, {11, 13, 15, 17, 19, 21});
       }},
      {"--drop-batch keeps a Transpose and a Softmax off the batch dimension",
       [] {
         ModelBuilder m;
         // Under --drop-batch, x [1, 2, 3] becomes [2, 3], and perm {0, 2, 1} swaps the two
         // remaining axes to give [3, 2]. A softmax of two equal values gives 0.5 each.
         m.input("x", {1, 2, 3});
         ModelBuilder::attribute(m.node("Transpose", {"x"}, {"t"}), "perm", std::vector<std::int64_t>{0, 2, 1});
         ModelBuilder::attribute(m.node("Softmax", {"t"}, {"y"}), "axis", std::int64_t{-1});
         m.output("y");
         return m;
       },
       {.drop_batch = true},
       {"transpose", "softmax"},
       {3, 2},
       {{"x", {0, 0, 0, 0, 0, 0}}},
       [](const std::vector<float>& y) {
         expect_values(y, {0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.5F});
       }},
      {"Gemm with alpha and beta of 1 and no bias is one matmul",
       [] {
         ModelBuilder m;
         m.input("a", {2, 2}).initializer("b", {2, 2}, {1, 0, 0, 2});
         // The empty third operand means no C, and alpha and beta of 1 leave nothing to scale. b
         // is diag(1, 2), so [1, 2] gives [1, 4] and [3, 4] gives [3, 8].
         onnx::NodeProto& gemm = m.node("Gemm", {"a", "b", ""}, {"y"});
         ModelBuilder::attribute(gemm, "alpha", 1.0F);
         ModelBuilder::attribute(gemm, "beta", 1.0F);
         m.output("y");
         return m;
       },
       {},
       {"matmul"},
       {2, 2},
       {{"a", {1, 2, 3, 4}}},
       [](const std::vector<float>& y) {
         expect_values(y, {1, 4, 3, 8});
       }},
      {"LayerNormalization of float32 statistics without a bias under --drop-batch",
       [] {
         ModelBuilder m;
         m.input("x", {1, 1, 4}).initializer("scale", {4}, {1, 1, 1, 1});
         // The outputs are y, an empty slot and inverse_deviation. The last is written but read by
         // nothing, which is accepted, unlike the refusal case where Mean is a graph output.
         onnx::NodeProto& norm = m.node("LayerNormalization", {"x", "scale", ""}, {"y", "", "inverse_deviation"});
         ModelBuilder::attribute(norm, "stash_type", std::int64_t{1});
         m.output("y");
         return m;
       },
       {.drop_batch = true},
       {"layer_norm"},
       {1, 4},
       {{"x", {1, 2, 3, 4}}},
       [](const std::vector<float>& y) {
         // The reference is one row of four values with epsilon 1e-5, the ONNX default, since the
         // node sets none.
         auto expected = velk_compiler::layer_norm(std::vector<float>{1, 2, 3, 4}, 1, 4, 1e-5F);
         ASSERT_TRUE(expected.has_value());
         expect_values(y, *expected);
       }},
      {"a constant read twice at one shape and an input that is an initializer too are weights",
       [] {
         ModelBuilder m;
         // c is declared both as an input and as an initializer and is imported as a weight read
         // twice at shape [2]: (1 + 3) * 3 = 12 and (2 + 4) * 4 = 24.
         m.input("x", {2}).input("c", {2}).initializer("c", {2}, {3, 4});
         m.node("Add", {"x", "c"}, {"sum"});
         m.node("Mul", {"sum", "c"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"add", "mul"},
       {2},
       {{"x", {1, 2}}},
       [](const std::vector<float>& y) {
         expect_values(y, {12, 24});
       }},
      {"an old Softmax over the last axis, in a model naming the default domain beside another",
       [] {
         ModelBuilder m(11);
         // Entry 0 is the builder's default-domain opset. Naming it "ai.onnx" explicitly must
         // import the same as the empty domain, and the extra com.example entry must not disturb
         // the import.
         onnx::OperatorSetIdProto& standard = *m.model().mutable_opset_import(0);
         standard.set_domain("ai.onnx");
         onnx::OperatorSetIdProto* other = m.model().add_opset_import();
         other->set_domain("com.example");
         other->set_version(1);
         m.input("x", {2, 2});
         // The node names ai.onnx too. Opset 11's default axis of 1 is the last axis of [2, 2],
         // which the graph's softmax matches.
         m.node("Softmax", {"x"}, {"y"}).set_domain("ai.onnx");
         m.output("y");
         return m;
       },
       {},
       {"softmax"},
       {2, 2},
       {{"x", {1, 1, 0, 0}}},
       [](const std::vector<float>& y) {
         expect_values(y, {0.5F, 0.5F, 0.5F, 0.5F});
       }},
      {"a scalar constant broadcasts to a full-shape weight",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3}).scalar("half", 0.5F);
         // The scalar comes first and is broadcast to a [2, 3] weight, giving 0.5 times 0 to 5.
         m.node("Mul", {"half", "x"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"mul"},
       {2, 3},
       {{"x", iota(6)}},
       [](const std::vector<float>& y) {
         expect_values(y, {0, 0.5F, 1, 1.5F, 2, 2.5F});
       }},
      {"Sub of a constant minus a value keeps the order",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3}).scalar("one", 1.0F);
         // Constant first: the sub must keep 1 - x (1, 0, -1, ...) rather than x - 1.
         m.node("Sub", {"one", "x"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"sub"},
       {2, 3},
       {{"x", iota(6)}},
       [](const std::vector<float>& y) {
         expect_values(y, {1, 0, -1, -2, -3, -4});
       }},
      {"Div by a broadcast row, and of two values",
       [] {
         ModelBuilder m;
         m.input("x", {2, 2}).initializer("d", {2}, {2, 4});
         // x / [2, 4] gives 0.5, 0.5, 1.5 and 1; dividing that by x gives 0.5, 0.25, 0.5 and 0.25.
         m.node("Div", {"x", "d"}, {"q"});
         m.node("Div", {"q", "x"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"div", "div"},
       {2, 2},
       {{"x", {1, 2, 3, 4}}},
       [](const std::vector<float>& y) {
         expect_values(y, {0.5F, 0.25F, 0.5F, 0.25F});
       }},
      {"a batched MatMul by a two-dimensional weight",
       [] {
         ModelBuilder m;
         // Each [1, 2] row is multiplied by w [[1, 10], [100, 1000]]: [1, 2] gives 201, 2010 and
         // [3, 4] gives 403, 4030.
         m.input("x", {2, 1, 2}).initializer("w", {2, 2}, {1, 10, 100, 1000});
         m.node("MatMul", {"x", "w"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"matmul"},
       {2, 1, 2},
       {{"x", {1, 2, 3, 4}}},
       [](const std::vector<float>& y) {
         expect_values(y, {201, 2010, 403, 4030});
       }},
      {"Linear, Relu, Linear",
       [] {
         ModelBuilder m;
         // [3, 1] times [[1, -1], [-1, 1]] gives [2, -2], Relu gives [2, 0], and times [1, 1]
         // gives 2.
         m.input("x", {1, 2}).initializer("w1", {2, 2}, {1, -1, -1, 1}).initializer("w2", {2, 1}, {1, 1});
         m.node("MatMul", {"x", "w1"}, {"h"});
         m.node("Relu", {"h"}, {"a"});
         m.node("MatMul", {"a", "w2"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"matmul", "relu", "matmul"},
       {1, 1},
       {{"x", {3, 1}}},
       [](const std::vector<float>& y) { expect_values(y, {2}); }},
      {"Reshape copies a dimension for 0 and infers -1; Identity is dropped",
       [] {
         ModelBuilder m;
         // 0 copies dimension 0 (2) and -1 takes the rest, 24 / 2 = 12. Identity leaves no op.
         m.input("x", {2, 3, 4}).integers("shape", {0, -1});
         m.node("Identity", {"x"}, {"same"});
         m.node("Reshape", {"same", "shape"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"reshape"},
       {2, 12},
       {{"x", iota(24)}},
       [](const std::vector<float>& y) { expect_values(y, iota(24)); }},
      {"an output reached through Identity takes the output's name",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         m.node("Add", {"x", "x"}, {"sum"});
         // The add's own tensor takes the name y, so no copy is made.
         m.node("Identity", {"sum"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"add"},
       {2},
       {{"x", {1, 2}}},
       [](const std::vector<float>& y) {
         expect_values(y, {2, 4});
       }},
      {"an output that is Identity of an input keeps its name, through a copy",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         // x is an input and keeps its name, so y becomes a reshape copy of it.
         m.node("Identity", {"x"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"reshape"},
       {2},
       {{"x", {1, 2}}},
       [](const std::vector<float>& y) {
         expect_values(y, {1, 2});
       }},
      {"a Softmax of opset exactly 13 without an axis normalises the last axis alone",
       [] {
         ModelBuilder m(13);
         m.input("x", {2, 1, 2});
         // At opset 13 the default axis is -1, a single axis. [1, 1] gives 0.5, 0.5, and [0, 3]
         // gives 1 / (1 + e^3) and e^3 / (1 + e^3).
         m.node("Softmax", {"x"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"softmax"},
       {2, 1, 2},
       {{"x", {1, 1, 0, 3}}},
       [](const std::vector<float>& y) {
         expect_values(y, {0.5F, 0.5F, 0.047425874F, 0.95257413F});
       }},
      {"Transpose without perm reverses the axes",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3});
         // With no perm the axes reverse: [[0, 1, 2], [3, 4, 5]] becomes [[0, 3], [1, 4], [2, 5]].
         m.node("Transpose", {"x"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"transpose"},
       {3, 2},
       {{"x", iota(6)}},
       [](const std::vector<float>& y) {
         expect_values(y, {0, 3, 1, 4, 2, 5});
       }},
      {"Softmax counts a negative axis from the end",
       [] {
         ModelBuilder m;
         m.input("x", {2, 2});
         // -2 of two axes is axis 0. Each column holds two equal values, so all four results are
         // 0.5.
         ModelBuilder::attribute(m.node("Softmax", {"x"}, {"y"}), "axis", std::int64_t{-2});
         m.output("y");
         return m;
       },
       {},
       {"softmax"},
       {2, 2},
       {{"x", {0, 5, 0, 5}}},
       [](const std::vector<float>& y) {
         expect_values(y, {0.5F, 0.5F, 0.5F, 0.5F});
       }},
      {"LayerNormalization over two axes goes through rows; scale and bias become Mul and Add",
       [] {
         ModelBuilder m;
         m.input("x", {2, 1, 2}).initializer("scale", {1, 2}, {2, 3}).initializer("bias", {2}, {1, 1});
         // Axis 1 of [2, 1, 2] normalises the last two axes together, two values per row. x is
         // therefore reshaped to rows, normalised and reshaped back before the scale and bias are
         // applied.
         ModelBuilder::attribute(m.node("LayerNormalization", {"x", "scale", "bias"}, {"y"}), "axis", std::int64_t{1});
         m.output("y");
         return m;
       },
       {},
       {"reshape", "layer_norm", "reshape", "mul", "add"},
       {2, 1, 2},
       {{"x", {1, 3, 5, 5}}},
       [](const std::vector<float>& y) {
         const float unit = 1.0F / std::sqrt(1.0F + 1e-5F);  // row [1, 3]: mean 2, variance 1
         // Row [1, 3] normalises to -unit and unit, is scaled by 2 and 3, and gets 1 added. Row
         // [5, 5] normalises to 0 and ends at the bias, 1.
         expect_values(y, {1 - 2 * unit, 1 + 3 * unit, 1, 1});
       }},
      {"LayerNormalization with ones and zeros is the graph's layer norm alone",
       [] {
         ModelBuilder m;
         m.input("x", {1, 4}).initializer("ones", {4}, {1, 1, 1, 1}).initializer("zeros", {4}, {0, 0, 0, 0});
         // A scale of all ones and a bias of all zeros change nothing, so no mul or add is
         // expected.
         m.node("LayerNormalization", {"x", "ones", "zeros"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"layer_norm"},
       {1, 4},
       {{"x", {1, 2, 3, 4}}},
       [](const std::vector<float>& y) {
         auto expected = velk_compiler::layer_norm(std::vector<float>{1, 2, 3, 4}, 1, 4, 1e-5F);
         ASSERT_TRUE(expected.has_value());
         expect_values(y, *expected);
       }},
      {"--drop-batch imports a batched MatMul on a leading 1 as two-dimensional",
       [] {
         ModelBuilder m;
         // x [1, 2, 2] loses its leading 1, giving a plain [2, 2] by [2, 1] product: 1 + 20 = 21
         // and 3 + 40 = 43.
         m.input("x", {1, 2, 2}).initializer("w", {2, 1}, {1, 10});
         m.node("MatMul", {"x", "w"}, {"y"});
         m.output("y");
         return m;
       },
       {.drop_batch = true},
       {"matmul"},
       {2, 1},
       {{"x", {1, 2, 3, 4}}},
       [](const std::vector<float>& y) {
         expect_values(y, {21, 43});
       }},
      {"GELU with Pow(x, 3) and the factors in another association is one gelu",
       [] {
         ModelBuilder m;
         // Pow(x, 3) stands for the cube, and the factors are multiplied in another order. Pow
         // alone is refused, as TakesNoNearGeluForAGelu shows; only the whole chain imports, as
         // one gelu.
         m.input("x", {4}).scalar("three", 3).scalar("kappa", 0.044715F).scalar("beta", 0.7978846F);
         m.scalar("one", 1).scalar("half", 0.5F);
         m.node("Pow", {"x", "three"}, {"cube"});
         m.node("Mul", {"cube", "kappa"}, {"scaled_cube"});
         m.node("Add", {"scaled_cube", "x"}, {"inner"});
         m.node("Mul", {"inner", "beta"}, {"argument"});
         m.node("Tanh", {"argument"}, {"t"});
         m.node("Add", {"t", "one"}, {"bracket"});
         m.node("Mul", {"x", "half"}, {"half_x"});
         m.node("Mul", {"half_x", "bracket"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"gelu"},
       {4},
       {{"x", {-1, 0, 0.5F, 2}}},
       [](const std::vector<float>& y) {
         expect_values(y, {velk_compiler::gelu(-1), 0, velk_compiler::gelu(0.5F), velk_compiler::gelu(2)});
       }},
      {"the decomposed softmax is one softmax",
       [] {
         ModelBuilder m;
         m.input("x", {2, 2}).integers("axes", {1});
         // ReduceMax reads its axes from the attribute and ReduceSum from the integer operand;
         // both reduce axis 1 and keep it.
         ModelBuilder::attribute(m.node("ReduceMax", {"x"}, {"max"}), "axes", std::vector<std::int64_t>{1});
         m.node("Sub", {"x", "max"}, {"shifted"});
         m.node("Exp", {"shifted"}, {"e"});
         m.node("ReduceSum", {"e", "axes"}, {"total"});
         m.node("Div", {"e", "total"}, {"y"});
         m.output("y");
         return m;
       },
       {},
       {"softmax"},
       {2, 2},
       {{"x", {1, 1, 0, 0}}},
       [](const std::vector<float>& y) {
         expect_values(y, {0.5F, 0.5F, 0.5F, 0.5F});
       }},
  };
  // Each row is checked for its kinds and its one output's shape, and evaluation must return
  // exactly one value, named y.
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = import_onnx(c.model().bytes(), c.options);
    ASSERT_TRUE(model.has_value()) << model.error();
    EXPECT_EQ(op_kinds(model->graph), c.kinds);
    ASSERT_EQ(model->graph.outputs.size(), 1U);
    // outputs holds tensor ids; index selects the tensor whose shape is compared.
    EXPECT_EQ(model->graph.tensors[model->graph.outputs[0].index].shape, c.output_shape);
    const TensorValues outputs = run(*model, c.inputs);
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_EQ(outputs.begin()->first, "y");
    c.check(outputs.begin()->second);
  }
}

// One refusal: a factory for the bytes, the options, and the exact error kind and message
// expected.
struct RefusalCase {
  const char* name;
  std::function<std::string()> bytes;
  ImportOptions options;
  OnnxError::Kind kind;
  std::string message;
};

// Builds a model whose single node, node 0, writes y. The node is created first, then one input
// per entry of input_dims, each also appended as its operand. adjust runs last, so operands it
// adds come after those inputs; opset sets the default-domain version.
std::string one_node(const std::string& op_type, std::vector<std::vector<std::int64_t>> input_dims,
                     const std::function<void(ModelBuilder&, onnx::NodeProto&)>& adjust = nullptr,
                     std::int64_t opset = 17) {
  ModelBuilder m(opset);
  onnx::NodeProto& node = m.node(op_type, {}, {"y"});
  for (std::size_t i = 0; i < input_dims.size(); ++i) {
    // Inputs are named from 'a' on: {{3}, {3, 4}} gives a [3] and b [3, 4].
    const std::string name = std::string(1, static_cast<char>('a' + i));
    m.input(name, input_dims[i]);
    node.add_input(name);
  }
  m.output("y");
  if (adjust) adjust(m, node);
  return m.bytes();
}

TEST(OnnxImport, RefusesWhatItCannotMapAndNamesTheNode) {
  using Kind = OnnxError::Kind;
  // The full list of what the importer maps, which ends every refusal of an unmapped op type.
  const std::string imported =
      "the importer maps Abs, Acos, Acosh, Add, Asin, Asinh, Atan, Atanh, Cast, Ceil, Concat, Cos,"
      " Cosh, Div, Erf, Exp, Expand, Flatten, Floor, Gemm, Identity, LayerNormalization, Log, "
      "LogSoftmax, MatMul, Mul, Neg, Reciprocal, ReduceL1, ReduceL2, ReduceLogSum, "
      "ReduceLogSumExp, ReduceMax, ReduceMean, ReduceMin, ReduceSum, ReduceSumSquare, Relu, "
      "Reshape, Round, Shape, Sigmoid, Sign, Sin, Sinh, Size, Slice, Softmax, Softplus, Softsign, Sqrt, "
      "Squeeze, Sub, Tan, Tanh, Transpose and Unsqueeze; it folds Gather, Range, ConstantOfShape, "
      "Expand, Equal and Where where their operands are constants, and takes GELU written as Mul, "
      "Add and Tanh (or Erf) with its constants and Softmax written as ReduceMax, Sub, Exp, "
      "ReduceSum and Div";
  const RefusalCase cases[] = {
      {"an op type it does not map",
       [] { return one_node("Conv", {{2}}); },
       {},
       Kind::Unsupported,
       "node 0 (Conv) writing \"y\": op type Conv is not imported; " + imported},
      {"an op of another domain",
       [] {
         // A node of another domain is refused even under an op name, and the domain is named.
         return one_node("FusedGemm", {{2}}, [](ModelBuilder&, onnx::NodeProto& n) { n.set_domain("com.example"); });
       },
       {},
       Kind::Unsupported,
       "node 0 (FusedGemm) writing \"y\": op type FusedGemm of domain com.example is not imported; " + imported},
      {"a MatMul of a vector",
       [] {
         // a [3] is one-dimensional.
         return one_node("MatMul", {{3}, {3, 4}});
       },
       {},
       Kind::Unsupported,
       "node 0 (MatMul) writing \"y\": a MatMul of [3] by [3, 4]: only operands of two or more dimensions are "
       "imported"},
      {"a MatMul of batches that do not broadcast",
       [] {
         // Batch dimensions 5 and 6 do not broadcast. This case is refused by the graph itself,
         // whose message is passed through.
         return one_node("MatMul", {{5, 2, 3}, {6, 3, 4}});
       },
       {},
       Kind::Unsupported,
       "node 0 (MatMul) writing \"y\": the graph refuses it: y: incompatible matmul [5, 2, 3] x [6, 3, 4]"},
      {"two computed operands that do not broadcast",
       [] {
         // The trailing extents 3 and 2 differ, and neither is 1.
         return one_node("Add", {{2, 3}, {2}});
       },
       {},
       Kind::Unsupported,
       "node 0 (Add) writing \"y\": its operands of shapes [2, 3] and [2] do not broadcast"},
      {"a constant that does not broadcast",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3}).initializer("c", {2}, {1, 2});
         // The node has a name, so the message names it by that instead of by its output.
         m.node("Add", {"x", "c"}, {"y"}, "/add");
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 \"/add\" (Add): the constant \"c\" of shape [2] does not broadcast to [2, 3]"},
      {"a dynamic dimension",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         // dim_value and dim_param share a oneof in the ONNX proto, so setting the name makes
         // dimension 0 dynamic.
         m.graph()
             .mutable_input(0)
             ->mutable_type()
             ->mutable_tensor_type()
             ->mutable_shape()
             ->mutable_dim(0)
             ->set_dim_param("batch");
         m.node("Identity", {"x"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "input \"x\": dimension 0 is dynamic (\"batch\"); export it with a fixed shape"},
      {"an input of another data type",
       [] {
         ModelBuilder m;
         // An INT64 input that is itself the output.
         m.input("x", {2}, onnx::TensorProto_DataType_INT64);
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "input \"x\" has data type INT64; only FLOAT inputs are imported"},
      {"an old Softmax over more than the last axis",
       [] {
         // At opset 11, axis 0 of [2, 3] flattens both axes into one softmax, which differs from a
         // softmax over the last axis alone.
         return one_node(
             "Softmax", {{2, 3}},
             [](ModelBuilder&, onnx::NodeProto& n) { ModelBuilder::attribute(n, "axis", std::int64_t{0}); }, 11);
       },
       {},
       Kind::Unsupported,
       "node 0 (Softmax) writing \"y\": a Softmax of opset 11 normalises all axes from 0 on as one, which only the "
       "last axis matches; export with opset 13 or later"},
      {"a Gemm with alpha",
       [] {
         return one_node("Gemm", {{2, 2}, {2, 2}},
                         [](ModelBuilder&, onnx::NodeProto& n) { ModelBuilder::attribute(n, "alpha", 2.0F); });
       },
       {},
       Kind::Unsupported,
       "node 0 (Gemm) writing \"y\": alpha is 2.000000; only 1 is imported (fold the factor into a weight)"},
      {"a Reshape to a computed shape",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3}).input("shape", {2});
         // The target shape comes from a graph input, not a constant.
         m.node("Reshape", {"x", "shape"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its target shape is computed by the model; only a constant shape is imported"},
      {"a Reshape that changes the element count",
       [] {
         ModelBuilder m;
         // [4, 4] holds 16 elements and [3, 3] holds 9.
         m.input("x", {4, 4}).integers("shape", {3, 3});
         m.node("Reshape", {"x", "shape"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": it reshapes [4, 4] into a shape of 9 elements"},
      {"a LayerNormalization whose Mean is read",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3}).initializer("scale", {3}, {1, 1, 1});
         // The second output, mean, is also a graph output, so it is read.
         m.node("LayerNormalization", {"x", "scale"}, {"y", "mean"});
         m.output("y").output("mean");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": its output \"mean\" (Mean or InvStdDev) is read; only Y is "
       "imported"},
      {"a LayerNormalization whose epsilon is not a number",
       [] {
         ModelBuilder m;
         m.input("x", {2, 3}).initializer("scale", {3}, {1, 1, 1});
         ModelBuilder::attribute(m.node("LayerNormalization", {"x", "scale"}, {"y"}), "epsilon", std::nanf(""));
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": its epsilon nan is no finite number of at least 0"},
      {"a LayerNormalization over more elements than a machine word counts",
       [] {
         ModelBuilder m;
         // Each dimension is 2^33, so their product is 2^99, more than a 64-bit count holds.
         m.input("x", {std::int64_t{1} << 33, std::int64_t{1} << 33, std::int64_t{1} << 33});
         m.initializer("scale", {1}, {1});
         ModelBuilder::attribute(m.node("LayerNormalization", {"x", "scale"}, {"y"}), "axis", std::int64_t{1});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": its operand [8589934592, 8589934592, 8589934592] has more "
       "elements than a machine word counts"},
      {"--drop-batch on an input without a leading 1",
       [] {
         // one_node names its input a, and [2, 3] has no leading 1.
         return one_node("Identity", {{2, 3}});
       },
       {.drop_batch = true},
       Kind::Unsupported,
       "--drop-batch: input \"a\" of shape [2, 3] has no leading dimension of 1 to drop"},
      {"an output nothing writes",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         // "nowhere" is neither an input nor any node's output.
         m.output("nowhere");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "output \"nowhere\" is written by no node"},
      {"an operand nothing defines",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         // "later" is read, but nothing defines it.
         m.node("Add", {"x", "later"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Add) writing \"y\": it reads \"later\", which no input, initializer or earlier node gives"},
      {"a weight kept in an external file",
       [] {
         ModelBuilder m;
         // The initializer holds no values and is marked as stored externally.
         m.input("x", {2}).initializer("w", {2}, {});
         m.graph().mutable_initializer(0)->set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
         m.node("Add", {"x", "w"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "initializer \"w\" keeps its data in an external file; save the model with its weights inside"},
      {"a weight of fewer values than its shape",
       [] {
         ModelBuilder m;
         // One value where the shape needs two is Unreadable rather than Unsupported.
         m.input("x", {2}).initializer("w", {2}, {1});
         m.node("Add", {"x", "w"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unreadable,
       "initializer \"w\" holds 1 values where its shape [2] needs 2"},
      // Operands.
      {"an integer constant computed on",
       [] {
         // c is an INT64 initializer used as an operand of an element-wise node.
         return one_node("Add", {{2}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.integers("c", {1, 2});
           n.add_input("c");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Add) writing \"y\": operand \"c\" is an integer constant; only float32 values are computed"},
      {"a broadcast beyond what a machine word counts",
       [] {
         // [2^40, 2^40] holds 2^80 values, far beyond the broadcast limit in the message.
         return one_node("Mul", {{std::int64_t{1} << 40, std::int64_t{1} << 40}},
                         [](ModelBuilder& m, onnx::NodeProto& n) {
                           m.initializer("c", {1}, {2});
                           n.add_input("c");
                         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Mul) writing \"y\": broadcasting the constant \"c\" to [1099511627776, 1099511627776] would make "
       "more values than the importer's limit of 268435456"},
      {"a constant where a computed value is needed",
       [] {
         ModelBuilder m;
         m.input("x", {2}).initializer("c", {2, 3}, {1, 2, 3, 4, 5, 6});
         // A Transpose whose only operand is a constant is refused rather than computed at import.
         m.node("Transpose", {"c"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Transpose) writing \"y\": its operand \"c\" is a constant; export with constant folding so that no "
       "node computes on constants alone"},
      {"two constant operands, folded into a constant output",
       [] {
         ModelBuilder m;
         m.input("x", {2}).initializer("c", {2}, {1, 2}).initializer("d", {2}, {3, 4});
         // c + d folds into a constant, so y is no computed output.
         m.node("Add", {"c", "d"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "output \"y\" is a constant; the graph's outputs are computed"},
      {"operands of which one lost its batch dimension",
       [] {
         ModelBuilder m;
         // Under --drop-batch x [1, 6] becomes [6], while r, reshaped to [1, 6], keeps its 1, so
         // only x lost it.
         m.input("x", {1, 6}).integers("flat", {6}).integers("rows", {1, 6});
         m.node("Reshape", {"x", "flat"}, {"f"});
         m.node("Reshape", {"f", "rows"}, {"r"});
         m.node("Add", {"x", "r"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {.drop_batch = true},
       Kind::Unsupported,
       "node 2 (Add) writing \"y\": only one of its operands lost its batch dimension to --drop-batch"},
      {"a node that writes no value",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         // An empty output list: the node writes nothing.
         m.node("Add", {"x", "x"}, {});
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Add): it writes no value"},
      // Axes and permutations.
      {"an axis outside the operand",
       [] {
         return one_node("Softmax", {{2, 3}}, [](ModelBuilder&, onnx::NodeProto& n) {
           // Axis 2 of an operand with two axes.
           ModelBuilder::attribute(n, "axis", std::int64_t{2});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Softmax) writing \"y\": axis 2 is outside the 2 axes of its operand"},
      {"a negative axis outside the operand",
       [] {
         return one_node("Softmax", {{2, 3}}, [](ModelBuilder&, onnx::NodeProto& n) {
           // -3 counts back past the first of two axes.
           ModelBuilder::attribute(n, "axis", std::int64_t{-3});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Softmax) writing \"y\": axis -3 is outside the 2 axes of its operand"},
      {"a Softmax over the dropped batch dimension",
       [] {
         return one_node("Softmax", {{1, 2, 3}}, [](ModelBuilder&, onnx::NodeProto& n) {
           // Axis 0 of [1, 2, 3] is the batch dimension that --drop-batch removes.
           ModelBuilder::attribute(n, "axis", std::int64_t{0});
         });
       },
       {.drop_batch = true},
       Kind::Unsupported,
       "node 0 (Softmax) writing \"y\": it normalises over the batch dimension that --drop-batch dropped"},
      {"a perm that repeats an axis",
       [] {
         return one_node("Transpose", {{2, 3}}, [](ModelBuilder&, onnx::NodeProto& n) {
           // Axis 0 twice is no permutation.
           ModelBuilder::attribute(n, "perm", std::vector<std::int64_t>{0, 0});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Transpose) writing \"y\": its perm is no permutation of the 2 axes of its operand"},
      {"a perm with a negative axis",
       [] {
         return one_node("Transpose", {{2, 3}}, [](ModelBuilder&, onnx::NodeProto& n) {
           ModelBuilder::attribute(n, "perm", std::vector<std::int64_t>{-1, 0});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Transpose) writing \"y\": its perm holds the negative axis -1"},
      {"a perm that moves the dropped batch dimension",
       [] {
         return one_node("Transpose", {{1, 2, 3}}, [](ModelBuilder&, onnx::NodeProto& n) {
           // Moves axis 0, the dropped batch dimension, to position 1.
           ModelBuilder::attribute(n, "perm", std::vector<std::int64_t>{1, 0, 2});
         });
       },
       {.drop_batch = true},
       Kind::Unsupported,
       "node 0 (Transpose) writing \"y\": it moves the batch dimension that --drop-batch dropped"},
      // Reshape targets.
      {"a shape of floats",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // s holds floats, not integers.
           m.initializer("s", {2}, {2, 3});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape operand is not an integer tensor"},
      {"a shape with two -1",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.integers("s", {-1, -1});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape has more than one -1"},
      {"a shape copying a dimension the operand lacks",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // A 0 at position 1 would copy dimension 1, which a one-dimensional operand lacks.
           m.integers("s", {6, 0});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape's 0 at position 1 copies a dimension that the operand [6] does not "
       "have"},
      {"a negative shape entry",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // -2 is neither -1 nor a size.
           m.integers("s", {-2, -3});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape entry -2 at position 0 makes no dimension the graph can hold"},
      {"a shape beyond a machine word",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // 2^40 * 2^40 = 2^80 elements.
           m.integers("s", {std::int64_t{1} << 40, std::int64_t{1} << 40});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape has more elements than a machine word counts"},
      {"a -1 that does not divide",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // 6 elements cannot be split into rows of 4.
           m.integers("s", {4, -1});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape's -1 cannot be inferred: [6] does not divide into it"},
      {"a 0 that allowzero keeps as no dimension",
       [] {
         return one_node("Reshape", {{6}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.integers("s", {0, -1});
           // With allowzero 1 the 0 is a dimension of size 0, not a copy, and the graph holds no
           // such dimension.
           ModelBuilder::attribute(n, "allowzero", std::int64_t{1});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"y\": its shape entry 0 at position 0 makes no dimension the graph can hold"},
      {"a LayerNormalization of another stash type",
       [] {
         return one_node("LayerNormalization", {{2, 3}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.initializer("scale", {3}, {1, 1, 1});
           n.add_input("scale");
           // Only stash_type 1, float32 statistics, is imported.
           ModelBuilder::attribute(n, "stash_type", std::int64_t{0});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": stash_type 0 is not imported; only 1 (float32)"},
      // Inputs and outputs.
      {"an input that is no tensor",
       [] {
         ModelBuilder m;
         onnx::ValueInfoProto* x = m.graph().add_input();
         x->set_name("x");
         // A sequence type in place of a tensor type.
         x->mutable_type()->mutable_sequence_type();
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "input \"x\" is not a tensor"},
      {"an input without a shape",
       [] {
         ModelBuilder m;
         // input with no dims creates no shape field at all.
         m.input("x", {});
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "input \"x\" has no shape; export it with a fixed shape"},
      {"a scalar input",
       [] {
         ModelBuilder m;
         m.input("x", {});
         // Creates an empty shape, so the input has a shape of zero dimensions.
         m.graph().mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "input \"x\" is a scalar; the graph's tensors have a dimension"},
      {"a constant output",
       [] {
         ModelBuilder m;
         m.input("x", {2}).initializer("c", {2}, {1, 2});
         m.output("c");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "output \"c\" is a constant; the graph's outputs are computed"},
      {"a constant of more axes than the value, that does not broadcast",
       [] {
         return one_node("Add", {{2}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // c [1, 3] has one axis more than a [2], and 3 against 2 does not broadcast.
           m.initializer("c", {1, 3}, {1, 2, 3});
           n.add_input("c");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Add) writing \"y\": the constant \"c\" of shape [1, 3] does not broadcast to [2]"},
      {"a MatMul of two batched operands under --drop-batch",
       [] {
         return one_node("MatMul", {{1, 2, 2}, {1, 2, 2}});
       },
       {.drop_batch = true},
       Kind::Unsupported,
       "node 0 (MatMul) writing \"y\": a MatMul of [1, 2, 2] by [1, 2, 2]: only two-dimensional operands are "
       "imported"},
      {"a missing operand",
       [] { return one_node("Add", {{2}}); },
       {},
       Kind::Unsupported,
       "node 0 (Add) writing \"y\": operand 1 is missing"},
      {"an empty output name",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         // An empty output name counts as writing no value; the message quotes the empty name.
         m.node("Add", {"x", "x"}, {""});
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Add) writing \"\": it writes no value"},
      {"an axis of LayerNormalization outside the operand",
       [] {
         return one_node("LayerNormalization", {{2, 3}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.initializer("scale", {3}, {1, 1, 1});
           n.add_input("scale");
           ModelBuilder::attribute(n, "axis", std::int64_t{2});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": axis 2 is outside the 2 axes of its operand"},
      {"an axis of an old Softmax outside the operand",
       [] {
         return one_node(
             "Softmax", {{2, 3}},
             [](ModelBuilder&, onnx::NodeProto& n) { ModelBuilder::attribute(n, "axis", std::int64_t{2}); }, 11);
       },
       {},
       Kind::Unsupported,
       "node 0 (Softmax) writing \"y\": axis 2 is outside the 2 axes of its operand"},
      {"a Gemm transposing a three-dimensional A",
       [] {
         // transA on a three-dimensional A is a two-axis perm, which three axes reject.
         return one_node("Gemm", {{1, 2, 3}, {2, 4}}, [](ModelBuilder&, onnx::NodeProto& n) {
           ModelBuilder::attribute(n, "transA", std::int64_t{1});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Gemm) writing \"y\": its perm is no permutation of the 3 axes of its operand"},
      {"a Gemm of an integer B",
       [] {
         return one_node("Gemm", {{2, 2}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.integers("s", {1, 2});
           n.add_input("s");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Gemm) writing \"y\": operand \"s\" is an integer constant; only float32 values are computed"},
      {"a dynamic dimension without a name",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         m.graph()
             .mutable_input(0)
             ->mutable_type()
             ->mutable_tensor_type()
             ->mutable_shape()
             ->mutable_dim(0)
             ->clear_dim_value();
         m.output("x");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "input \"x\": dimension 0 is dynamic; export it with a fixed shape"},
      {"--drop-batch on a one-dimensional input",
       [] {
         ModelBuilder m;
         // [1] has a leading 1, but dropping it would leave no dimension.
         m.input("x", {1});
         m.output("x");
         return m.bytes();
       },
       {.drop_batch = true},
       Kind::Unsupported,
       "--drop-batch: input \"x\" of shape [1] has no leading dimension of 1 to drop"},
      {"a Constant node as output",
       [] {
         ModelBuilder m;
         // The output is a Constant node's value, not a computed one.
         m.input("x", {2}).scalar("c", 1);
         m.output("c");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "output \"c\" is a constant; the graph's outputs are computed"},
      {"a Gemm of a transposed one-dimensional B",
       [] {
         return one_node("Gemm", {{2, 2}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.initializer("b", {2}, {1, 2});
           n.add_input("b");
           // b [2] with transB would make the product one by a one-dimensional operand.
           ModelBuilder::attribute(n, "transB", std::int64_t{1});
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Gemm) writing \"y\": a MatMul of [2, 2] by [2]: only two-dimensional operands are imported"},
      {"a Gemm with a bias of a batched A",
       [] {
         return one_node("Gemm", {{1, 2, 2}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           // A batched A [1, 2, 2] with a bias; the message points to --drop-batch.
           m.initializer("b", {2, 2}, {1, 0, 0, 1}).initializer("c", {2}, {1, 1});
           n.add_input("b");
           n.add_input("c");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (Gemm) writing \"y\": a MatMul of [1, 2, 2] by [2, 2]: only two-dimensional operands are imported; "
       "--drop-batch drops the leading dimension of 1"},
      {"a -1 beside a copied dimension of 0",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         onnx::TensorProto* empty = m.graph().add_initializer();
         *empty = ModelBuilder::tensor("empty", {0, 3}, {});
         m.integers("s", {0, -1});
         m.node("Reshape", {"empty", "s"}, {"r"});
         m.node("Add", {"x", "r"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Reshape) writing \"r\": its shape's -1 cannot be inferred: [0, 3] does not divide into it"},
      {"a LayerNormalization whose epsilon is negative",
       [] {
         return one_node("LayerNormalization", {{2, 3}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.initializer("scale", {3}, {1, 1, 1});
           n.add_input("scale");
           ModelBuilder::attribute(n, "epsilon", -1.0F);
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": its epsilon -1.000000 is no finite number of at least 0"},
      {"a GELU of a constant",
       [] {
         ModelBuilder m;
         m.input("x", {4}).initializer("c", {4}, {1, 2, 3, 4});
         m.scalar("three", 3).scalar("kappa", 0.044715F).scalar("beta", 0.7978846F);
         m.scalar("one", 1).scalar("half", 0.5F);
         // The tanh-form pattern over the constant c. With the five Constant nodes first, its last
         // Mul is node 12, where it is recognised and refused because c is no computed value.
         m.node("Pow", {"c", "three"}, {"cube"});
         m.node("Mul", {"cube", "kappa"}, {"scaled_cube"});
         m.node("Add", {"scaled_cube", "c"}, {"inner"});
         m.node("Mul", {"inner", "beta"}, {"argument"});
         m.node("Tanh", {"argument"}, {"t"});
         m.node("Add", {"t", "one"}, {"bracket"});
         m.node("Mul", {"c", "half"}, {"half_c"});
         m.node("Mul", {"half_c", "bracket"}, {"g"});
         m.node("Add", {"x", "g"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 12 (Mul) writing \"g\": it computes on \"c\", which is no computed value"},
      {"a LayerNormalization of an integer scale",
       [] {
         return one_node("LayerNormalization", {{2, 2}}, [](ModelBuilder& m, onnx::NodeProto& n) {
           m.integers("scale", {1, 1});
           n.add_input("scale");
         });
       },
       {},
       Kind::Unsupported,
       "node 0 (LayerNormalization) writing \"y\": operand \"scale\" is an integer constant; only float32 values are "
       "computed"},
      {"a model without a graph",
       [] {
         // An IR version but no graph.
         onnx::ModelProto model;
         model.set_ir_version(8);
         return model.SerializeAsString();
       },
       {},
       Kind::Unreadable,
       "not an ONNX model: it holds no graph"},
      {"bytes that are no model",
       [] { return std::string("\xff\xff\xff\xff not a model", 17); },
       {},
       Kind::Unreadable,
       "not an ONNX model: the bytes do not parse as a ModelProto"},
      {"an initializer given twice",
       [] {
         ModelBuilder m;
         // c is given twice, and the second copy is not taken over the first.
         m.input("x", {2}).initializer("c", {2}, {1, 2}).initializer("c", {2}, {3, 4});
         m.node("Add", {"x", "c"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unreadable,
       "initializer \"c\" is given twice"},
      {"a value written by two nodes",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         m.node("Identity", {"x"}, {"y"});
         // The second Identity writes y again, so node 1 is named.
         m.node("Identity", {"x"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unreadable,
       "node 1 (Identity) writing \"y\": value \"y\" is written twice"},
      {"a node writing an initializer",
       [] {
         ModelBuilder m;
         m.input("x", {2}).initializer("c", {2}, {1, 2});
         // Writing a name an initializer holds counts as writing it twice; the node is named
         // "/copy".
         m.node("Identity", {"x"}, {"c"}, "/copy");
         m.node("Add", {"x", "c"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unreadable,
       "node 0 \"/copy\" (Identity): value \"c\" is written twice"},
      {"a Constant with two values",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         onnx::NodeProto& constant = m.node("Constant", {}, {"c"});
         ModelBuilder::attribute(constant, "value_float", 1.0F);
         // Two value attributes where a Constant takes exactly one.
         ModelBuilder::attribute(constant, "value_int", std::int64_t{1});
         m.node("Add", {"x", "c"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unreadable,
       "node 0 (Constant) writing \"c\": a Constant node holds exactly one value attribute"},
      {"a Constant of a string",
       [] {
         ModelBuilder m;
         m.input("x", {2});
         onnx::NodeProto& constant = m.node("Constant", {}, {"c"});
         onnx::AttributeProto* text = constant.add_attribute();
         text->set_name("value_string");
         text->set_type(onnx::AttributeProto_AttributeType_STRING);
         // A string constant, which the graph cannot hold.
         text->set_s("one");
         m.node("Add", {"x", "c"}, {"y"});
         m.output("y");
         return m.bytes();
       },
       {},
       Kind::Unsupported,
       "node 0 (Constant) writing \"c\": a Constant of attribute value_string is not imported; only float and "
       "integer tensors are"},
      {"a model without the default opset",
       [] {
         // A graph but no opset_import entry at all.
         onnx::ModelProto model;
         model.mutable_graph();
         return model.SerializeAsString();
       },
       {},
       Kind::Unsupported,
       "the model imports no opset of the default ONNX domain"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = import_onnx(c.bytes(), c.options);
    ASSERT_FALSE(model.has_value());
    // Kind and message are compared separately so that a failure shows which one differs.
    EXPECT_EQ(model.error().kind, c.kind);
    EXPECT_EQ(model.error().message, c.message);
  }
}

// The softmax written out (ReduceMax, Sub, Exp, ReduceSum, Div over axis 1 of x [2, 2]) with
// one change that makes it something else: it is then not taken for a softmax, and its first
// node is refused as an op the importer does not map.
// Each operand of each op read from a value that nothing gives, at its place among the
// operands: the node is refused naming the value.
TEST(OnnxImport, RefusesAnOperandThatNothingGives) {
  struct Case {
    const char* op;
    std::vector<std::string> inputs;  // "x" is the model's input [2, 2], "ones" an initializer [2]
    // Defaults to 17; the one Softmax case at 11 takes the older Softmax path.
    std::int64_t opset = 17;
  };
  const Case cases[] = {
      {"Identity", {"nowhere"}},
      {"Add", {"nowhere", "x"}},
      {"Add", {"x", "nowhere"}},
      {"MatMul", {"nowhere", "x"}},
      {"MatMul", {"x", "nowhere"}},
      {"Gemm", {"nowhere", "x"}},
      {"Gemm", {"x", "x", "nowhere"}},
      {"Reshape", {"nowhere", "x"}},
      {"Reshape", {"x", "nowhere"}},
      {"Transpose", {"nowhere"}},
      {"Softmax", {"nowhere"}},
      {"Softmax", {"nowhere"}, 11},
      {"LayerNormalization", {"nowhere", "ones"}},
      {"LayerNormalization", {"x", "nowhere"}},
      {"LayerNormalization", {"x", "ones", "nowhere"}},
  };
  for (const Case& c : cases) {
    ModelBuilder m(c.opset);
    // Every case shares x [2, 2] and ones [2]; the case's operands go to a single node writing y.
    m.input("x", {2, 2}).initializer("ones", {2}, {1, 1});
    onnx::NodeProto& node = m.node(c.op, {}, {"y"});
    for (const std::string& input : c.inputs) node.add_input(input);
    m.output("y");
    // The same message is expected whatever position "nowhere" takes among the operands.
    const std::string expected = "node 0 (" + std::string(c.op) +
                                 ") writing \"y\": it reads \"nowhere\", which no input, initializer or earlier node "
                                 "gives";
    SCOPED_TRACE(expected);
    auto model = import_onnx(m.bytes());
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().message, expected);
  }
}

// The names the importer makes (a Gemm's product before its bias, a transposed constant, the
// weight of a reshaped constant) step past the names of the model's inputs, initializers and
// node outputs, those of later nodes too.
TEST(OnnxImport, NamesItMakesStepPastTheModelsNames) {
  ModelBuilder m;
  // y_product is taken by an input, b_transposed by an initializer, and w_product below by a later
  // node. Names the importer makes from these stems must step past all three.
  m.input("a", {2, 2}).input("y_product", {2});
  m.initializer("b", {2, 2}, {1, 2, 3, 4}).initializer("b_transposed", {2}, {1, 1}).initializer("c", {2}, {5, 6});
  m.integers("shape", {2, 2});
  // transB on the constant b makes a transposed weight named b_transposed_2, and c is broadcast to
  // a weight named c_2x2. The product before the bias would be y_product, which the input holds,
  // so it becomes y_product_2.
  ModelBuilder::attribute(m.node("Gemm", {"a", "b", "c"}, {"y"}), "transB", std::int64_t{1});
  // Without transB, b is used as it is. The product would be w_product, which the next node
  // writes, so it becomes w_product_2.
  m.node("Gemm", {"a", "b", "c"}, {"w"});
  m.node("Add", {"y_product", "b_transposed"}, {"w_product"});
  // The reshaped constant b becomes a weight, listed as r_2 below.
  m.node("Reshape", {"b", "shape"}, {"r"});
  m.node("MatMul", {"a", "r"}, {"product"});
  m.output("y").output("w").output("w_product").output("product");
  auto model = import_onnx(m.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  std::vector<std::string> names;
  // Names in declaration order, for the comparison below.
  for (const velk_compiler::Tensor& tensor : model->graph.tensors) names.push_back(tensor.name);
  // Declared first: the inputs, the weights (b transposed, c broadcast, b, b_transposed, r);
  // then the computed values.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "y_product", "b_transposed_2", "c_2x2", "b", "b_transposed", "r_2",
                                             "y_product_2", "y", "w_product_2", "w", "w_product", "product"}));
}

// An output reached through Identity names its tensor after itself only when the tensor is
// computed and no other output names it: an input, and a value that is an output under its own
// name too, keep their names, and the output is a copy of its own name.
TEST(OnnxImport, OutputsThroughIdentityRenameOnlyAnUnnamedComputedValue) {
  ModelBuilder m;
  m.input("x", {2});
  // sum is an output under its own name, so y cannot rename it and becomes a copy. same is
  // Identity of the input x, which keeps its name, so same is a copy too; the outputs are tensors
  // 1, 2 and 3.
  m.node("Add", {"x", "x"}, {"sum"});
  m.node("Identity", {"sum"}, {"y"});
  m.node("Identity", {"x"}, {"same"});
  m.output("sum").output("y").output("same");
  auto model = import_onnx(m.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  std::vector<std::string> names;
  for (const velk_compiler::Tensor& tensor : model->graph.tensors) names.push_back(tensor.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "sum", "y", "same"}));
  EXPECT_EQ(model->graph.outputs, (std::vector<velk_compiler::TensorId>{{1}, {2}, {3}}));
  EXPECT_EQ(op_kinds(model->graph), (std::vector<std::string>{"add", "reshape", "reshape"}));
}

TEST(OnnxImport, TakesNoNearSoftmaxForASoftmax) {
  // Builds the written-out softmax over axis 1 and applies one change before serialising. The
  // nodes are ReduceMax 0, Sub 1, Exp 2, ReduceSum 3 and Div 4, since the integer constant is an
  // initializer.
  const auto softmax =
      [](const std::function<void(ModelBuilder&, onnx::NodeProto & max, onnx::NodeProto & sum)>& change) {
        ModelBuilder m;
        m.input("x", {2, 2}).input("z", {2, 2}).integers("axes", {1});
        onnx::NodeProto& max = m.node("ReduceMax", {"x"}, {"max"});
        ModelBuilder::attribute(max, "axes", std::vector<std::int64_t>{1});
        m.node("Sub", {"x", "max"}, {"shifted"});
        m.node("Exp", {"shifted"}, {"e"});
        onnx::NodeProto& sum = m.node("ReduceSum", {"e", "axes"}, {"total"});
        m.node("Div", {"e", "total"}, {"y"});
        m.output("y");
        change(m, max, sum);
        return m.bytes();
      };
  const std::pair<const char*, std::function<void(ModelBuilder&, onnx::NodeProto&, onnx::NodeProto&)>> changes[] = {
      {"a maximum that drops its axis",
       [](ModelBuilder&, onnx::NodeProto& max, onnx::NodeProto&) {
         ModelBuilder::attribute(max, "keepdims", std::int64_t{0});
       }},
      {"a maximum over two axes",
       [](ModelBuilder&, onnx::NodeProto& max, onnx::NodeProto&) { max.mutable_attribute(0)->add_ints(0); }},
      {"a sum over two axes",
       [](ModelBuilder& m, onnx::NodeProto&, onnx::NodeProto& sum) {
         m.integers("both", {0, 1});
         sum.set_input(1, "both");
       }},
      {"a sum over float axes",
       [](ModelBuilder& m, onnx::NodeProto&, onnx::NodeProto& sum) {
         // An axes operand of FLOAT type, not INT64.
         m.initializer("float_axes", {1}, {1});
         sum.set_input(1, "float_axes");
       }},
      {"a sum over another axis",
       [](ModelBuilder& m, onnx::NodeProto&, onnx::NodeProto& sum) {
         m.integers("first", {0});
         sum.set_input(1, "first");
       }},
      {"a sum over every axis",
       [](ModelBuilder&, onnx::NodeProto&, onnx::NodeProto& sum) { sum.mutable_input()->RemoveLast(); }},
      {"a sum of another value", [](ModelBuilder&, onnx::NodeProto&, onnx::NodeProto& sum) { sum.set_input(0, "z"); }},
      {"a maximum of another value",
       [](ModelBuilder&, onnx::NodeProto& max, onnx::NodeProto&) { max.set_input(0, "z"); }},
      {"an exponent of x itself",
       [](ModelBuilder& m, onnx::NodeProto&, onnx::NodeProto&) { m.graph().mutable_node(2)->set_input(0, "x"); }},
      {"a division of another domain", [](ModelBuilder& m, onnx::NodeProto&,
                                          onnx::NodeProto&) { m.graph().mutable_node(4)->set_domain("com.example"); }},
  };
  // Node for node, the reductions and Exp import, and the Sub of two computed values of other
  // shapes is refused; a model that imports holds no softmax.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto model = import_onnx(softmax(change));
    // Either outcome is accepted: an import must hold no softmax op, and a refusal must not
    // mention softmax.
    if (model) {
      EXPECT_EQ(std::ranges::count(op_kinds(model->graph), "softmax"), 0);
      continue;
    }
    // std::string::contains is a C++23 member.
    EXPECT_FALSE(model.error().message.contains("softmax")) << model.error().message;
  }
}

// GELU written out with constants that make it another function, in the tanh form
// 0.5 * x * (1 + tanh(beta * (x + kappa * x^3))) and the erf form 0.5 * x * (1 + erf(x / root))
// by a Div: neither is taken for a GELU; the first node the importer does not map (Pow) is
// refused, and Erf imports as itself.
TEST(OnnxImport, TakesNoNearGeluForAGelu) {
  struct TanhForm {
    // The defaults give a GELU in the tanh form, and each case changes one field.
    float exponent = 3, kappa = 0.044715F, beta = 0.7978846F, one = 1, half = 0.5F;
  };
  const auto tanh_form = [](const TanhForm& f) {
    ModelBuilder m;
    m.input("x", {4}).scalar("exponent", f.exponent).scalar("kappa", f.kappa).scalar("beta", f.beta);
    m.scalar("one", f.one).scalar("half", f.half);
    // The five scalar Constant nodes are nodes 0 to 4, so this Pow is node 5.
    m.node("Pow", {"x", "exponent"}, {"cube"});
    m.node("Mul", {"cube", "kappa"}, {"scaled_cube"});
    m.node("Add", {"scaled_cube", "x"}, {"inner"});
    m.node("Mul", {"inner", "beta"}, {"argument"});
    m.node("Tanh", {"argument"}, {"t"});
    m.node("Add", {"t", "one"}, {"bracket"});
    m.node("Mul", {"x", "half"}, {"half_x"});
    m.node("Mul", {"half_x", "bracket"}, {"y"});
    m.output("y");
    return m.bytes();
  };
  struct ErfForm {
    // The defaults give a GELU in the erf form.
    float root = 1.4142135F, one = 1, half = 0.5F;
    bool of_square = false;  // erf(x * x / root)
  };
  const auto erf_form = [](const ErfForm& f) {
    ModelBuilder m;
    m.input("x", {4}).scalar("root", f.root).scalar("one", f.one).scalar("half", f.half);
    // x * one keeps x in the default form, so both variants have the same number of nodes.
    m.node("Mul", {"x", f.of_square ? "x" : "one"}, {"erf_operand"});
    m.node("Div", {"erf_operand", "root"}, {"scaled"});
    m.node("Erf", {"scaled"}, {"e"});
    m.node("Add", {"e", "one"}, {"bracket"});
    m.node("Mul", {"x", "half"}, {"half_x"});
    m.node("Mul", {"half_x", "bracket"}, {"y"});
    m.output("y");
    return m.bytes();
  };
  const std::pair<const char*, std::string> cases[] = {
      {"a square for the cube", tanh_form({.exponent = 2})}, {"another cube factor", tanh_form({.kappa = 0.05F})},
      {"another tanh factor", tanh_form({.beta = 0.5F})},    {"two plus tanh", tanh_form({.one = 2})},
      {"a quarter of x", tanh_form({.half = 0.25F})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto model = import_onnx(bytes);
    ASSERT_FALSE(model.has_value());
    // Each near GELU fails at Pow, which is not mapped on its own. The check stops at the start of
    // the list of mapped ops.
    EXPECT_TRUE(model.error().message.starts_with(
        "node 5 (Pow) writing \"cube\": op type Pow is not imported; the importer maps"))
        << model.error().message;
  }
  const std::pair<const char*, std::string> erf_cases[] = {
      {"a division by 0", erf_form({.root = 0})},
      {"a division by another root", erf_form({.root = 1.5F})},
      {"the erf of x squared", erf_form({.of_square = true})},
  };
  // Erf imports node for node: the near GELU becomes its own operations, with no note.
  for (const auto& [name, bytes] : erf_cases) {
    SCOPED_TRACE(name);
    // With the option on, a near GELU in the erf form stays node for node, with erf as its own op
    // and no note.
    auto model = import_onnx(bytes, {.gelu_erf_as_tanh = true});
    ASSERT_TRUE(model.has_value()) << model.error();
    EXPECT_EQ(std::ranges::count(op_kinds(model->graph), "erf"), 1);
    EXPECT_EQ(std::ranges::count(op_kinds(model->graph), "gelu"), 0);
    EXPECT_TRUE(model->notes.empty());
  }
}

TEST(OnnxImport, RefusesEveryTruncationOfARealModelCleanly) {
  auto bytes = velk_io::read_file(FIXTURES + "encoder_block.onnx");
  ASSERT_TRUE(bytes.has_value());
  // Every 97th prefix, starting with the empty one. No prefix may crash the importer, and any
  // prefix that does import must give a graph that validate accepts.
  for (std::size_t length = 0; length < bytes->size(); length += 97) {
    auto model = import_onnx(std::string_view(*bytes).substr(0, length));
    if (model) {
      EXPECT_TRUE(model->graph.validate().has_value()) << length;
    }
  }
}

// A model larger than the importer reads is refused by its size alone, before a byte is read:
// here a mapping no byte of which is ever touched, and a sparse file.
TEST(OnnxImport, RefusesModelsBeyondTheSizeLimit) {
  // One byte over the limit. The message shows 1073741825, so the limit is 1024 MiB, 1073741824
  // bytes.
  const std::size_t size = MAX_MODEL_BYTES + 1;
  // An anonymous private mapping with MAP_NORESERVE reserves no backing memory. Its pages are
  // never touched, because the importer refuses by size first.
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto model = import_onnx(std::string_view(static_cast<const char*>(mapped), size));
  // Unmapped before the assertions, which could return early and leave the mapping in place.
  munmap(mapped, size);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind, OnnxError::Kind::Unreadable);
  EXPECT_EQ(model.error().message, "a model of 1073741825 bytes is larger than the 1024 MiB the importer reads");

  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / "velk_onnx_huge.onnx";
  // Creates an empty file, which resize_file then extends to the same size without writing data.
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
  auto file = import_onnx_file(path);
  // Removed before the assertions, for the same reason as the mapping.
  std::filesystem::remove(path);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, OnnxError::Kind::Unreadable);
  // import_onnx_file puts the path in front of the size message.
  EXPECT_EQ(file.error().message,
            path.string() + ": a model of 1073741825 bytes is larger than the 1024 MiB the importer reads");
}

TEST(OnnxImport, FileErrorsNameThePath) {
  auto missing = import_onnx_file(FIXTURES + "no-such-model.onnx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OnnxError::Kind::Unreadable);
  // Only the path prefix is fixed; the rest of a missing file's message is not checked.
  EXPECT_TRUE(missing.error().message.starts_with(FIXTURES + "no-such-model.onnx: ")) << missing.error();
  // An existing file that is no model: the parse error follows its path.
  auto not_a_model = import_onnx_file(FIXTURES + "encoder_block_input.npy");
  ASSERT_FALSE(not_a_model.has_value());
  EXPECT_EQ(not_a_model.error().message,
            FIXTURES + "encoder_block_input.npy: not an ONNX model: the bytes do not parse as a ModelProto");
}

// Tensors come as raw little-endian bytes or as typed lists, in FLOAT, INT64 and INT32; Constant
// nodes also as value_float(s) and value_int(s). Each form gives the same values.
TEST(OnnxImport, ReadsEveryFormOfConstantData) {
  // Copies the floats' bytes as they lie in memory, to serve as raw_data.
  const auto raw_floats = [](std::vector<float> values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  };
  // Each form must define bias and shape. x [2, 2] is reshaped to [4], and bias [4] is added, so x
  // 10, 20, 30, 40 gives 11, 22, 33, 44 for every form.
  const auto model_with = [&](const std::function<void(ModelBuilder&)>& constants) {
    ModelBuilder m;
    m.input("x", {2, 2});
    constants(m);
    m.node("Reshape", {"x", "shape"}, {"flat"});
    m.node("Add", {"flat", "bias"}, {"y"});
    m.output("y");
    return m.bytes();
  };
  const std::function<void(ModelBuilder&)> forms[] = {
      [&](ModelBuilder& m) {  // raw FLOAT bias, raw INT64 shape
        onnx::TensorProto* bias = m.graph().add_initializer();
        bias->set_name("bias");
        bias->set_data_type(onnx::TensorProto_DataType_FLOAT);
        bias->add_dims(4);
        bias->set_raw_data(raw_floats({1, 2, 3, 4}));
        onnx::TensorProto* shape = m.graph().add_initializer();
        shape->set_name("shape");
        shape->set_data_type(onnx::TensorProto_DataType_INT64);
        shape->add_dims(1);
        const std::int64_t four = 4;
        // The INT64 value 4 as its eight raw bytes.
        shape->set_raw_data(std::string(reinterpret_cast<const char*>(&four), sizeof four));
      },
      [](ModelBuilder& m) {  // Constant nodes: value_floats and value_ints
        onnx::AttributeProto* floats = m.node("Constant", {}, {"bias"}).add_attribute();
        floats->set_name("value_floats");
        floats->set_type(onnx::AttributeProto_AttributeType_FLOATS);
        for (const float v : {1.0F, 2.0F, 3.0F, 4.0F}) floats->add_floats(v);
        // value_ints {-1} lets the Reshape infer 4.
        ModelBuilder::attribute(m.node("Constant", {}, {"shape"}), "value_ints", std::vector<std::int64_t>{-1});
      },
      [](ModelBuilder& m) {  // a Constant node's value_int as the shape
        m.initializer("bias", {4}, {1, 2, 3, 4});
        // value_int is a single integer, used as the shape 4.
        ModelBuilder::attribute(m.node("Constant", {}, {"shape"}), "value_int", std::int64_t{4});
      },
      [](ModelBuilder& m) {  // INT32 shape as a typed list, then as raw bytes
        m.initializer("bias", {4}, {1, 2, 3, 4});
        onnx::TensorProto* shape = m.graph().add_initializer();
        shape->set_name("shape");
        shape->set_data_type(onnx::TensorProto_DataType_INT32);
        shape->add_dims(1);
        // INT32 shapes are read from int32_data here and from raw bytes in the next form.
        shape->add_int32_data(4);
      },
      [](ModelBuilder& m) {
        m.initializer("bias", {4}, {1, 2, 3, 4});
        onnx::TensorProto* shape = m.graph().add_initializer();
        shape->set_name("shape");
        shape->set_data_type(onnx::TensorProto_DataType_INT32);
        shape->add_dims(1);
        const std::int32_t four = 4;
        // The INT32 value 4 as its four raw bytes.
        shape->set_raw_data(std::string(reinterpret_cast<const char*>(&four), sizeof four));
      },
  };
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    SCOPED_TRACE(i);
    auto model = import_onnx(model_with(forms[i]));
    ASSERT_TRUE(model.has_value()) << model.error();
    const TensorValues outputs = run(*model, {{"x", {10, 20, 30, 40}}});
    expect_values(outputs.at("y"), {11, 22, 33, 44});
  }
  // A Constant node's value_float is one value, which broadcasts.
  auto one = import_onnx(model_with([](ModelBuilder& m) {
    m.integers("shape", {4});
    // value_float gives one value, broadcast to all four: 10 + 1, 20 + 1 and so on.
    ModelBuilder::attribute(m.node("Constant", {}, {"bias"}), "value_float", 1.0F);
  }));
  ASSERT_TRUE(one.has_value()) << one.error();
  expect_values(run(*one, {{"x", {10, 20, 30, 40}}}).at("y"), {11, 21, 31, 41});
}

TEST(OnnxImport, RefusesDamagedConstantData) {
  // bias starts as a valid FLOAT [2] holding 1 and 2, and then one damage is applied.
  const auto with_bias = [](const std::function<void(onnx::TensorProto&)>& damage) {
    ModelBuilder m;
    m.input("x", {2});
    onnx::TensorProto* bias = m.graph().add_initializer();
    *bias = ModelBuilder::tensor("bias", {2}, {1, 2});
    damage(*bias);
    m.node("Add", {"x", "bias"}, {"y"});
    m.output("y");
    return m.bytes();
  };
  const std::pair<std::function<void(onnx::TensorProto&)>, std::string> cases[] = {
      {[](onnx::TensorProto& t) { t.set_dims(0, -2); }, "initializer \"bias\" has a negative dimension"},
      {[](onnx::TensorProto& t) {
         // float_data is cleared first so that only the raw data is read: 4 bytes are one float
         // where 2 are needed.
         t.clear_float_data();
         t.set_raw_data(std::string(4, '\0'));
       },
       "initializer \"bias\" holds 1 values where its shape [2] needs 2"},
      {[](onnx::TensorProto& t) {
         t.clear_float_data();
         // 7 bytes are not a whole number of 4-byte floats.
         t.set_raw_data(std::string(7, '\0'));
       },
       "initializer \"bias\" holds 7 bytes of raw data, not a whole number of 4-byte values"},
      {[](onnx::TensorProto& t) { t.set_data_type(onnx::TensorProto_DataType_DOUBLE); },
       "initializer \"bias\" has data type DOUBLE; only FLOAT tensors (and INT64 shapes) are imported"},
      {[](onnx::TensorProto& t) { t.set_data_type(99); },
       "initializer \"bias\" has data type number 99; only FLOAT tensors (and INT64 shapes) are imported"},
      {[](onnx::TensorProto& t) {
         // The dims become [2, 2^62, 2^62], whose product 2^125 overflows.
         t.add_dims(std::int64_t{1} << 62);
         t.add_dims(std::int64_t{1} << 62);
       },
       "initializer \"bias\" has more elements than a machine word counts"},
  };
  for (const auto& [damage, message] : cases) {
    SCOPED_TRACE(message);
    auto model = import_onnx(with_bias(damage));
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().message, message);
  }
}

TEST(OnnxImport, RefusesDamagedIntegerData) {
  const auto with_shape = [](const std::function<void(onnx::TensorProto&)>& damage) {
    ModelBuilder m;
    m.input("x", {6}).integers("shape", {2, 3});
    // shape is the only initializer, so index 0 is it.
    damage(*m.graph().mutable_initializer(0));
    m.node("Reshape", {"x", "shape"}, {"y"});
    m.output("y");
    return m.bytes();
  };
  const std::pair<std::function<void(onnx::TensorProto&)>, std::string> cases[] = {
      {[](onnx::TensorProto& t) { t.add_int64_data(1); },
       "initializer \"shape\" holds 3 values where its shape [2] needs 2"},
      {[](onnx::TensorProto& t) {
         t.clear_int64_data();
         // 8 raw bytes are one INT64 value.
         t.set_raw_data(std::string(8, '\0'));
       },
       "initializer \"shape\" holds 1 values where its shape [2] needs 2"},
      {[](onnx::TensorProto& t) {
         t.clear_int64_data();
         // 12 bytes are not a whole number of 8-byte values.
         t.set_raw_data(std::string(12, '\0'));
       },
       "initializer \"shape\" holds 12 bytes of raw data, not a whole number of 8-byte values"},
      {[](onnx::TensorProto& t) {
         t.clear_int64_data();
         t.set_data_type(onnx::TensorProto_DataType_INT32);
         // As INT32, one typed value for a shape of two.
         t.add_int32_data(2);
       },
       "initializer \"shape\" holds 1 values where its shape [2] needs 2"},
      {[](onnx::TensorProto& t) {
         t.clear_int64_data();
         t.set_data_type(onnx::TensorProto_DataType_INT32);
         // 12 raw bytes read as three INT32 values.
         t.set_raw_data(std::string(12, '\0'));
       },
       "initializer \"shape\" holds 3 values where its shape [2] needs 2"},
  };
  for (const auto& [damage, message] : cases) {
    SCOPED_TRACE(message);
    auto model = import_onnx(with_shape(damage));
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().message, message);
  }
}

}  // namespace
}  // namespace velk_onnx
