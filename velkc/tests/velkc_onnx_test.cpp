// velkc on ONNX models (graph, compile, run --onnx) and the host evaluation of `velkc run`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "run_velkc.hpp"
#include "velk_io/npy.hpp"

namespace {

using namespace velkc_tests;

// The three fixture paths are resolved once and shared by every test here; the refusal cases below
// build their expected messages from these same strings, so the paths also shape the expected
// error text.
const std::string MODEL = source_file("tests/fixtures/onnx/encoder_block.onnx");
const std::string ERF_MODEL = source_file("tests/fixtures/onnx/encoder_block_erf.onnx");
const std::string INPUT = source_file("tests/fixtures/onnx/encoder_block_input.npy");

// Parses a whole .npy file. If parsing fails, it records a non-fatal failure that names the path
// and returns a default-constructed NpyArray, so the caller's comparison still runs and fails
// instead of stopping the test.
velk_io::NpyArray read_array(const std::filesystem::path& path) {
  auto array = velk_io::read_npy(read_all(path));
  EXPECT_TRUE(array.has_value()) << path;
  return array.value_or(velk_io::NpyArray{});
}

TEST(VelkcOnnx, RefusalsExitTwoAndNameWhatIsWrong) {
  const std::string unsupported = source_file("tests/fixtures/onnx/unsupported_hardswish.onnx");
  // Each case gives a description, the arguments, the expected exit status and the expected
  // standard error. Every case here expects status 2. In the shape case, --encoder builds a graph
  // whose input is [32, 64], while the fixture holds [16, 32].
  const StatusCase cases[] = {
      {"an unsupported node",
       {"compile", "--onnx", unsupported},
       2,
       "velkc: " + unsupported +
           ": node 1 \"/act/HardSwish\" (HardSwish): op type HardSwish is not imported; the "
           "importer maps Abs, Acos, Acosh, Add, Asin, Asinh, Atan, Atanh, Cast, Ceil, Concat, "
           "Cos, Cosh, Div, Erf, Exp, Expand, Flatten, Floor, Gemm, Identity, LayerNormalization, "
           "Log, LogSoftmax, MatMul, Mul, Neg, Reciprocal, ReduceL1, ReduceL2, ReduceLogSum, "
           "ReduceLogSumExp, ReduceMax, ReduceMean, ReduceMin, ReduceSum, ReduceSumSquare, Relu, "
           "Reshape, Round, Shape, Sigmoid, Sign, Sin, Sinh, Size, Slice, Softmax, Softplus, Softsign, "
           "Sqrt, Squeeze, Sub, Tan, Tanh, Transpose and Unsqueeze; it folds Gather, Range, "
           "ConstantOfShape, Expand, Equal and Where where their operands are constants, and takes"
           " GELU written as Mul, Add and Tanh (or Erf) with its constants and Softmax written as "
           "ReduceMax, Sub, Exp, ReduceSum and Div\n"},
      {"a file that is no model",
       {"compile", "--onnx", INPUT},
       2,
       "velkc: " + INPUT + ": not an ONNX model: the bytes do not parse as a ModelProto\n"},
      {"a missing model",
       {"run", "--onnx", "missing.onnx", "--out", "out"},
       2,
       "velkc: missing.onnx: cannot open: No such file or directory\n"},
      {"an import option without --onnx", {"compile", "--encoder", "--drop-batch"}, 2, ""},
      {"run without --out", {"run", "--onnx", MODEL}, 2, ""},
      {"run without the input",
       {"run", "--onnx", MODEL, "--out", "out"},
       2,
       "velkc: graph: input: no value given\ngive it with --input NAME=FILE.npy\n"},
      {"an input without a file",
       {"run", "--onnx", MODEL, "--input", "input", "--out", "out"},
       2,
       "velkc: --input: \"input\" is not NAME=FILE.npy\n"},
      {"an input the graph does not have",
       {"run", "--onnx", MODEL, "--input", "x=" + INPUT, "--out", "out"},
       2,
       "velkc: --input x: the graph has no input or weight of this name\n"},
      {"an input given twice",
       {"run", "--onnx", MODEL, "--input", "input=" + INPUT, "--input", "input=" + INPUT, "--out", "out"},
       2,
       "velkc: --input input: given twice\n"},
      {"an input of another shape",
       {"run", "--encoder", "--input", "input=" + INPUT, "--out", "out"},
       2,
       "velkc: --input input: " + INPUT + " holds an array of shape [16, 32], the tensor's is [32, 64]\n"},
      {"no threads",
       {"run", "--onnx", MODEL, "--input", "input=" + INPUT, "--out", "out", "--threads", "0"},
       2,
       "velkc: --threads: give at least 1\n"},
      {"an input that is no .npy file",
       {"run", "--onnx", MODEL, "--input", "input=" + MODEL, "--out", "out"},
       2,
       "velkc: " + MODEL + ": not a .npy file: it does not begin with \\x93NUMPY\n"},
  };
  expect_statuses(cases);
}

// The model's graph file compiles to what the model compiles to.
TEST(VelkcOnnx, GraphFileOfAModelCompilesAsTheModel) {
  // The graph subcommand writes the imported model as a graph file. Relative paths such as
  // model.json end up under test_dir(), where the later compile with --graph reads it back.
  const Outcome written = velkc({"graph", "--onnx", MODEL, "--out", "model.json"});
  ASSERT_EQ(written.status, 0) << written.err;
  // The status of from_file is not asserted. A failed compile still shows up, because its output
  // then differs from from_model.out.
  const Outcome from_file = velkc({"compile", "--graph", "model.json", "--tiles", "16"});
  const Outcome from_model = velkc({"compile", "--onnx", MODEL, "--tiles", "16"});
  ASSERT_EQ(from_model.status, 0) << from_model.err;
  EXPECT_EQ(from_file.out, from_model.out);
  // 22 tensors and 15 operations are also the counts velkc logs for the built-in encoder in
  // velkc_test.cpp, so this block imports to a graph of the same size.
  EXPECT_TRUE(from_model.out.starts_with("graph: 22 tensors, 15 operations, 1 output\n")) << from_model.out;
}

// Returns the largest absolute elementwise difference, comparing only the common prefix if the
// sizes differ; a size mismatch is recorded as a non-fatal failure. For example, {1, 2} against
// {1.5, 1.9} gives 0.5.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float largest = 0.0F;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

// The number of threads never changes a bit of the output.
TEST(VelkcOnnx, RunGivesTheSameBitsOnAnyNumberOfThreads) {
  // Each thread count writes to its own folder, so the second run cannot overwrite the first one's
  // file.
  const Outcome one = velkc({"run", "--onnx", MODEL, "--input", "input=" + INPUT, "--out", "one", "--threads", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  const Outcome three =
      velkc({"run", "--onnx", MODEL, "--input", "input=" + INPUT, "--out", "three", "--threads", "3"});
  ASSERT_EQ(three.status, 0) << three.err;
  // EXPECT_EQ on the value vectors is exact float equality with no tolerance, so any change in the
  // order of arithmetic across threads would show up here.
  EXPECT_EQ(read_array(test_dir() / "one" / "ffn_residual.npy").values,
            read_array(test_dir() / "three" / "ffn_residual.npy").values);
}

TEST(VelkcOnnx, RunReproducesPytorch) {
  // No --threads is given, so this exercises the default thread count.
  const Outcome run = velkc({"run", "--onnx", MODEL, "--input", "input=" + INPUT, "--out", "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote 1 file to out\n");
  const velk_io::NpyArray output = read_array(test_dir() / "out" / "ffn_residual.npy");
  // The output tensor ffn_residual has the same [16, 32] shape as the input fixture.
  EXPECT_EQ(output.shape, (velk_compiler::Shape{16, 32}));
  EXPECT_LE(
      largest_difference(output.values, read_array(source_file("tests/fixtures/onnx/encoder_block_output.npy")).values),
      1e-4F);

  // nn.GELU() imports exactly, with no option and no note.
  const Outcome exact = velkc({"run", "--onnx", ERF_MODEL, "--input", "input=" + INPUT, "--out", "exact"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  // An empty standard error shows that the exact erf form needs no approximation note.
  EXPECT_EQ(exact.err, "");
  EXPECT_LE(largest_difference(read_array(test_dir() / "exact" / "ffn_residual.npy").values,
                               read_array(source_file("tests/fixtures/onnx/encoder_block_erf_output.npy")).values),
            1e-4F);

  // --gelu-erf-as-tanh imports the erf form as the tanh form and reports the node where this
  // happened, along with the largest gap between the two forms.
  const Outcome erf =
      velkc({"run", "--onnx", ERF_MODEL, "--gelu-erf-as-tanh", "--input", "input=" + INPUT, "--out", "erf"});
  ASSERT_EQ(erf.status, 0) << erf.err;
  EXPECT_EQ(erf.err, "velkc: " + ERF_MODEL +
                         ": GELU in the erf form imported as the tanh form at node 23 \"/gelu/Mul_1\" (Mul); they "
                         "differ by at most 4.7e-04 (at x = 2.701)\n");
  // The bound here is 1e-3 rather than 1e-4, which leaves room above the 4.7e-04 gap that the note
  // reports for GELU itself.
  EXPECT_LE(largest_difference(read_array(test_dir() / "erf" / "ffn_residual.npy").values,
                               read_array(source_file("tests/fixtures/onnx/encoder_block_erf_output.npy")).values),
            1e-3F);
}

}  // namespace
