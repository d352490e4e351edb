// Tests of the golden evaluation: a graph of one operation gives its host kernel's result
// bit for bit (softmax along any axis line by line, transpose of any rank by worked values),
// the encoder graph agrees with the encoder reference, outputs that are declared tensors or
// marked twice, and every refusal.
#include "velk_compiler/evaluate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "velk_compiler/encoder.hpp"
#include "velk_compiler/reference.hpp"

namespace velk_compiler {
namespace {

// Comparing bit patterns instead of floats makes -0 differ from 0 and lets a NaN equal a NaN of
// the same bits, neither of which EXPECT_EQ on float values would do.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> result;
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// Irregular values of both signs: (i*7 mod 11 - 5) * scale.
std::vector<float> sample(std::size_t count, float scale) {
  // For i = 0, 1, 2, 3 the factors are -5, 2, -2, 5, and they repeat every 11 values; each value
  // is a whole multiple of scale between -5 and 5.
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(static_cast<float>(static_cast<int>(i * 7 % 11) - 5) * scale);
  return values;
}

// EXPECT_TRUE records a failed kernel without stopping the test; the empty vector then makes the
// later bit comparison fail instead of the value lookup.
std::vector<float> kernel_result(const Result<std::vector<float>>& result) {
  EXPECT_TRUE(result);
  return result.value_or(std::vector<float>{});
}

// The output "r" of a graph whose declared tensors are "a" (and "b"), or nothing on a refusal.
std::vector<float> evaluated_r(const Graph& graph, const TensorValues& given) {
  // Default options: the test compares against single host kernels, not kernel paths or thread
  // counts.
  const Result<TensorValues> outputs = evaluate(graph, given);
  if (!outputs) {
    ADD_FAILURE() << outputs.error();
    return {};
  }
  // Every graph built in this file names its result "r", so this is the only output looked up.
  return outputs->at("r");
}

using Build = std::function<Result<TensorId>(Graph&, TensorId, TensorId)>;

// One operation named "r" over an input "a" and a weight "b" (which a unary operation ignores).
Graph one_operation(const Shape& a, const Shape& b, const Build& build) {
  // The input takes tensor id 0, the weight id 1 and the result id 2, with the operation as op 0;
  // the refusal cases edit tensors and ops by these indices.
  Graph graph;
  const TensorId left = graph.input("a", a);
  const TensorId right = graph.weight("b", b);
  // A Graph is returned, so a failure is recorded with EXPECT rather than ASSERT; an unmarked
  // graph is then refused by evaluate and reported through evaluated_r.
  const Result<TensorId> result = build(graph, left, right);
  EXPECT_TRUE(result);
  if (result) {
    EXPECT_TRUE(graph.mark_output(*result));
  }
  return graph;
}

// softmax_rows applied to each line along `axis`, written out with explicit coordinates.
std::vector<float> softmax_by_lines(std::vector<float> values, std::size_t outer, std::size_t length,
                                    std::size_t inner) {
  // Row-major index of element (o, j, i) in a tensor seen as [outer, length, inner]; for [2, 3, 4]
  // along axis 1, element (1, 2, 3) sits at (1*3 + 2)*4 + 3 = 23.
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t i = 0; i < inner; ++i) {
      std::vector<float> line;
      for (std::size_t j = 0; j < length; ++j) line.push_back(values[(o * length + j) * inner + i]);
      // The gathered line is contiguous, so it is softmaxed as one row of `length`, then scattered
      // back to the same positions.
      EXPECT_TRUE(softmax_rows(line, 1, length));
      for (std::size_t j = 0; j < length; ++j) values[(o * length + j) * inner + i] = line[j];
    }
  }
  return values;
}

// Along the last axis every line is already contiguous, so a [2, 3, 4] tensor is 6 rows of 4.
std::vector<float> softmax_of_rows(std::vector<float> values, std::size_t rows, std::size_t columns) {
  EXPECT_TRUE(softmax_rows(values, rows, columns));
  return values;
}

// ---- one operation equals its kernel ----

TEST(Evaluate, OneOperationEqualsItsHostKernelBitForBit) {
  // Each input count matches its shape: a6 is [2, 3], b12 the [3, 4] weight of the product and a24
  // the [2, 3, 4] operand.
  const std::vector<float> a6 = sample(6, 0.37F);
  const std::vector<float> a12 = sample(12, 0.61F);
  const std::vector<float> a24 = sample(24, 0.53F);
  const std::vector<float> b12 = sample(12, -0.29F);
  std::vector<float> gelu_expected;
  std::vector<float> gelu_erf_expected;
  for (const float x : a24) gelu_expected.push_back(gelu(x));
  for (const float x : a24) gelu_erf_expected.push_back(gelu_erf(x));
  struct Case {
    const char* label;
    Shape a;
    Shape b;
    Build build;
    // A reference member, bound at aggregate initialisation to the vectors above, which outlive
    // the cases array.
    const std::vector<float>& a_values;
    std::vector<float> expected;
  };
  // Each expectation comes from the host kernel on the same values: layer_norm and last-axis
  // softmax treat [2, 3, 4] as 6 rows of 4; softmax on axis 0 of [3, 4] is outer 1, length 3,
  // inner 4, and on axis 1 of [2, 3, 4] is outer 2, length 3, inner 4.
  const Case cases[] = {
      {"matmul",
       {2, 3},
       {3, 4},
       [](Graph& g, TensorId x, TensorId y) { return g.matmul("r", x, y); },
       a6,
       kernel_result(matmul(a6, b12, 2, 3, 4))},
      {"layer_norm over the last axis",
       {2, 3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.layer_norm("r", x, 1e-5F); },
       a24,
       kernel_result(layer_norm(a24, 6, 4, 1e-5F))},
      {"softmax on the last axis",
       {2, 3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.softmax("r", x, 2); },
       a24,
       softmax_of_rows(a24, 6, 4)},
      {"softmax on axis 0 of 2-D",
       {3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.softmax("r", x, 0); },
       a12,
       softmax_by_lines(a12, 1, 3, 4)},
      {"softmax on the middle axis of 3-D",
       {2, 3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.softmax("r", x, 1); },
       a24,
       softmax_by_lines(a24, 2, 3, 4)},
      {"gelu", {2, 3, 4}, {1}, [](Graph& g, TensorId x, TensorId) { return g.gelu("r", x); }, a24, gelu_expected},
      {"gelu_erf",
       {2, 3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.gelu_erf("r", x); },
       a24,
       gelu_erf_expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Graph graph = one_operation(c.a, c.b, c.build);
    // Only the matmul weight is [3, 4]; every other case declares b as [1], and evaluate still
    // wants a value of the right count for it even when the operation ignores it.
    const std::vector<float> b = c.b == Shape{3, 4} ? b12 : std::vector<float>{0.0F};
    EXPECT_EQ(bits(evaluated_r(graph, {{"a", c.a_values}, {"b", b}})), bits(c.expected));
  }
}

// Worked values, exact in float.
TEST(Evaluate, ElementwiseReshapeAndTransposeWorkedValues) {
  // Each value equals its flat index, so a transposed result can be read off as the source
  // positions it came from.
  const std::vector<float> ramp = [] {
    std::vector<float> values;
    for (int i = 0; i < 24; ++i) values.push_back(static_cast<float>(i));
    return values;
  }();
  struct Case {
    const char* label;
    Shape a;
    Shape b;
    Build build;
    std::vector<float> a_values;
    std::vector<float> b_values;
    std::vector<float> expected;
  };
  // Worked products: [1, 2] by [[1, 10], [100, 1000]] is [1 + 200, 10 + 2000] = [201, 2010], and
  // [3, 4] gives [403, 4030]; with b [10, 1] the rows give 1*10 + 2 = 12 and 3*10 + 4 = 34; [1, 2]
  // by [[1, 2], [3, 4]] is [7, 10] and by [[5, 6], [7, 8]] is [19, 22].
  const Case cases[] = {
      {"add",
       {3},
       {3},
       [](Graph& g, TensorId x, TensorId y) { return g.add("r", x, y); },
       {1.5F, -2.0F, 0.25F},
       {0.5F, 3.0F, -0.25F},
       {2.0F, 1.0F, 0.0F}},
      {"mul",
       {3},
       {3},
       [](Graph& g, TensorId x, TensorId y) { return g.mul("r", x, y); },
       {1.5F, -2.0F, 0.25F},
       {0.5F, 3.0F, -0.25F},
       {0.75F, -6.0F, -0.0625F}},
      {"sub",
       {3},
       {3},
       [](Graph& g, TensorId x, TensorId y) { return g.sub("r", x, y); },
       {1.5F, -2.0F, 0.25F},
       {0.5F, 3.0F, -0.25F},
       {1.0F, -5.0F, 0.5F}},
      {"div",
       {3},
       {3},
       [](Graph& g, TensorId x, TensorId y) { return g.div("r", x, y); },
       {1.5F, -2.0F, 0.25F},
       {0.5F, 4.0F, -0.25F},
       {3.0F, -0.5F, -1.0F}},
      {"relu keeps -0 and positives",
       {4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.relu("r", x); },
       {1.5F, -2.0F, -0.0F, 0.0F},
       {0},
       {1.5F, 0.0F, -0.0F, 0.0F}},
      // Two matrices of a by one shared b: [2, 1, 2] x [2, 2] = [2, 1, 2].
      {"batched matmul with a shared right operand",
       {2, 1, 2},
       {2, 2},
       [](Graph& g, TensorId x, TensorId y) { return g.matmul("r", x, y); },
       {1, 2, 3, 4},
       {1, 10, 100, 1000},
       {201, 2010, 403, 4030}},
      // b broadcast along the batch: [2, 1, 2] x [1, 2, 1] = [2, 1, 1].
      {"batched matmul broadcasting a batch of one",
       {2, 1, 2},
       {1, 2, 1},
       [](Graph& g, TensorId x, TensorId y) { return g.matmul("r", x, y); },
       {1, 2, 3, 4},
       {10, 1},
       {12, 34}},
      // [1, 2] x [2, 1, 2]: a broadcast against b's batch of two.
      {"batched matmul broadcasting a two-dimensional left operand",
       {1, 2},
       {2, 2, 2},
       [](Graph& g, TensorId x, TensorId y) { return g.matmul("r", x, y); },
       {1, 2},
       {1, 2, 3, 4, 5, 6, 7, 8},
       {7, 10, 19, 22}},
      // a [2, 3]: rows 0 1 2 and 3 4 5.
      {"slice along the last axis",
       {2, 3},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // Slice along axis 1 from 0 up to 3 in steps of 2 keeps columns 0 and 2 of each row: [0,
         // 2] and [3, 5].
         return g.append("r", Slice{1, 0, 3, 2}, {x});
       },
       {0, 1, 2, 3, 4, 5},
       {0},
       {0, 2, 3, 5}},
      {"slice along the first axis",
       {2, 3},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // Along axis 0, start 1, end 2 keeps row 1 alone: [3, 4, 5].
         return g.append("r", Slice{0, 1, 2, 1}, {x});
       },
       {0, 1, 2, 3, 4, 5},
       {0},
       {3, 4, 5}},
      {"concat along the last axis",
       {2, 1},
       {2, 2},
       [](Graph& g, TensorId x, TensorId y) {
         // Each result row is a's one value then b's row of two: [1, 10, 11] and [2, 20, 21], a
         // [2, 3] result.
         return g.append("r", Concat{1}, {x, y});
       },
       {1, 2},
       {10, 11, 20, 21},
       {1, 10, 11, 2, 20, 21}},
      {"concat along the first axis",
       {1, 2},
       {2, 2},
       [](Graph& g, TensorId x, TensorId y) {
         // Along the first axis the [1, 2] rows come before b's [2, 2], so the flat values simply
         // follow one another in a [3, 2] result.
         return g.append("r", Concat{0}, {x, y});
       },
       {1, 2},
       {10, 11, 20, 21},
       {1, 2, 10, 11, 20, 21}},
      {"element functions",
       {4},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // Traced: 4 gives -4, 4, 2, 0.5; -16 gives 16, 4, 0.25; 0.25 gives -0.25, 0.25, 0.5, 2;
         // -0 negates to +0, whose root is +0 and reciprocal +infinity. The floor-then-ceil case
         // below gives 1.5 to 1 to 1, -1.5 to -2 to -2 and -0.25 to -1 to -1.
         const TensorId n = *g.append("negated", Neg{}, {x});
         const TensorId a = *g.append("absolute", Abs{}, {n});
         const TensorId s = *g.append("root", Sqrt{}, {a});
         return g.append("r", Reciprocal{}, {s});
       },
       {4, -16, 0.25F, -0.0F},
       {0},
       {0.5F, 0.25F, 2.0F, std::numeric_limits<float>::infinity()}},
      {"floor and ceil",
       {3},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.append("r", Ceil{}, {*g.append("f", Floor{}, {x})}); },
       {1.5F, -1.5F, -0.25F},
       {0},
       {1, -2, -1}},
      // a [2, 3]: rows 0 1 2 and 3 4 5; sums from -0, so a row of -0 sums to -0.
      {"reduce_sum over rows and columns",
       {2, 3},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // Reductions keep the reduced axis as 1, so the row sums are [2, 1] and are reshaped to
         // [1, 2] to join the [1, 3] column sums along axis 1. Row sums 0+1+2 = 3 and 3+4-5 = 2;
         // column sums 3, 5 and 2-5 = -3.
         const TensorId rows = *g.append("t", Reshape{{1, 2}}, {*g.append("rows", ReduceSum{{1}}, {x})});
         return g.append("r", Concat{1}, {rows, *g.append("c", ReduceSum{{0}}, {x})});
       },
       {0, 1, 2, 3, 4, -5},
       {0},
       {3, 2, 3, 5, -3}},
      {"reduce_mean, max and min of everything",
       {2, 2},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // Over {1, -2, 7, 2}: mean 8/4 = 2, max 7, min -2; axes {1, 0} name the same set as {0,
         // 1}. Each reduction gives [1, 1], and the two concatenations stack them into [3, 1].
         const TensorId mean = *g.append("m", ReduceMean{{0, 1}}, {x});
         const TensorId most = *g.append("most", ReduceMax{{1, 0}}, {x});
         const TensorId least = *g.append("n", ReduceMin{{0, 1}}, {x});
         return g.append("r", Concat{0}, {*g.append("mx", Concat{0}, {mean, most}), least});
       },
       {1, -2, 7, 2},
       {0},
       {2, 7, -2}},
      {"reduce_max keeps a NaN",
       {3},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.append("r", ReduceMax{{0}}, {x}); },
       {1, std::numeric_limits<float>::quiet_NaN(), 3},
       {0},
       {std::numeric_limits<float>::quiet_NaN()}},
      // a [2, 1] to [2, 2, 3]: each row's one value repeated along the last axis, the whole twice.
      {"expand repeats along ones and new leading axes",
       {2, 1},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // The new leading axis of 2 repeats the whole, and the trailing 1 becomes 3: rows [1, 1,
         // 1] and [2, 2, 2], twice.
         return g.append("r", Expand{{2, 2, 3}}, {x});
       },
       {1, 2},
       {0},
       {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}},
      {"reshape copies",
       {2, 3},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // Reshape keeps the row-major order, so the values come back unchanged in a [3, 2] shape.
         return g.reshape("r", x, {3, 2});
       },
       {1, 2, 3, 4, 5, 6},
       {0},
       {1, 2, 3, 4, 5, 6}},
      {"transpose of 2-D",
       {2, 3},
       {1},
       [](Graph& g, TensorId x, TensorId) {
         // r[i][j] = a[j][i] over a [2, 3] a, giving a [3, 2] result read down a's columns.
         return g.transpose("r", x, {1, 0});
       },
       {0, 1, 2, 3, 4, 5},
       {0},
       {0, 3, 1, 4, 2, 5}},
      // Result [4, 2, 3]: r[i][j][k] = a[j][k][i] = 12j + 4k + i.
      {"transpose of 3-D",
       {2, 3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.transpose("r", x, {2, 0, 1}); },
       ramp,
       {0},
       {0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}},
      // Result [3, 2, 4]: r[i][j][k] = a[j][i][k] = 12j + 4i + k.
      {"transpose of the first two of 3-D",
       {2, 3, 4},
       {1},
       [](Graph& g, TensorId x, TensorId) { return g.transpose("r", x, {1, 0, 2}); },
       ramp,
       {0},
       {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 16, 17, 18, 19, 8, 9, 10, 11, 20, 21, 22, 23}},
  };
  // The bit comparison is what lets the relu case tell -0 from 0 and the NaN case match the quiet
  // NaN's own bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Graph graph = one_operation(c.a, c.b, c.build);
    EXPECT_EQ(bits(evaluated_r(graph, {{"a", c.a_values}, {"b", c.b_values}})), bits(c.expected));
  }
}

// Multiplying by a power of two changes only the exponent, so the results are exact unless they
// leave float's range.
std::vector<float> scaled(std::vector<float> values, float factor) {
  for (float& x : values) x = x * factor;
  return values;
}

// The reference scales one head's scores by 1/sqrt(hidden), the graph does not. With hidden
// 16 that factor is 1/4, a power of two: scaling wq by it scales q, and every product and
// sum of the scores after it, exactly, so the graph given wq/4 computes the reference's
// scores and everything after them bit for bit. Both take wq and wk at 1/8 of the
// deterministic weights, so that the scores are small and the softmax does not saturate
// into ones and zeros (which would hide any scaling of the scores).
TEST(Evaluate, EncoderGraphAgreesWithTheReference) {
  // Hidden 16 makes the reference's score scale 1/sqrt(16) = 1/4, exact in float.
  const EncoderConfig config{.sequence = 4, .hidden = 16, .heads = 1, .feed_forward = 32};
  const Result<Graph> graph = encoder_graph(config);
  ASSERT_TRUE(graph);
  // The reference receives these weights with wq and wk already at 1/8.
  EncoderWeights weights = EncoderWeights::deterministic(config);
  weights.wq = scaled(weights.wq, 0.125F);
  weights.wk = scaled(weights.wk, 0.125F);
  const std::vector<float> input = sample(config.sequence * config.hidden, 0.45F);
  // The graph gets wq at 1/8 * 1/4 = 1/32 of the deterministic values, which stands in for the 1/4
  // scaling the reference applies to the scores itself.
  const TensorValues given{{"input", input},   {"wq", scaled(weights.wq, 0.25F)},
                           {"wk", weights.wk}, {"wv", weights.wv},
                           {"wo", weights.wo}, {"w1", weights.w1},
                           {"w2", weights.w2}};
  const Result<TensorValues> outputs = evaluate(*graph, given);
  ASSERT_TRUE(outputs) << outputs.error();
  // The encoder graph marks one output, ffn_residual.
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ(bits(outputs->at("ffn_residual")), bits(kernel_result(encoder_reference(config, input, weights))));
}

// Marks the input a as an output and r twice; the outputs hold each name once, and a returns its
// given value unchanged.
TEST(Evaluate, DeclaredOutputsGiveTheirValueAndEachOutputAppearsOnce) {
  Graph graph;
  const TensorId a = graph.input("a", {2});
  const Result<TensorId> r = graph.gelu("r", a);
  ASSERT_TRUE(r);
  ASSERT_TRUE(graph.mark_output(a));
  ASSERT_TRUE(graph.mark_output(*r));
  ASSERT_TRUE(graph.mark_output(*r));
  const Result<TensorValues> outputs = evaluate(graph, {{"a", {1.0F, -1.0F}}});
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_EQ(*outputs, (TensorValues{{"a", {1.0F, -1.0F}}, {"r", {gelu(1.0F), gelu(-1.0F)}}}));
}

// Only declared tensors and outputs are looked up by name.
TEST(Evaluate, IntermediatesMayShareNames) {
  // Both gelu results are named "same"; only the declared a and the output r are looked up by
  // name, so evaluate accepts them.
  Graph graph;
  const TensorId a = graph.input("a", {1});
  const Result<TensorId> first = graph.gelu("same", a);
  ASSERT_TRUE(first);
  const Result<TensorId> second = graph.gelu("same", *first);
  ASSERT_TRUE(second);
  const Result<TensorId> r = graph.add("r", *first, *second);
  ASSERT_TRUE(r);
  ASSERT_TRUE(graph.mark_output(*r));
  // The expectation repeats the graph's operations in the same order, so the float sum matches bit
  // for bit.
  EXPECT_EQ(bits(evaluated_r(graph, {{"a", {2.0F}}})), bits({gelu(2.0F) + gelu(gelu(2.0F))}));
}

// ---- refusals ----

// a [2, 2] input, b [2, 2] weight, r = a + b the output.
Graph sum_graph() {
  // a is tensor 0, b tensor 1, r tensor 2 and the add op 0; each refusal case below edits these
  // directly.
  return one_operation({2, 2}, {2, 2}, [](Graph& g, TensorId x, TensorId y) { return g.add("r", x, y); });
}

// Four values each, matching the [2, 2] shapes.
const TensorValues sum_given{{"a", {1, 2, 3, 4}}, {"b", {1, 2, 3, 4}}};

TEST(Evaluate, RefusalsNameTheTensor) {
  struct Case {
    const char* message;
    std::function<void(Graph&)> change;
    TensorValues given;
  };
  // A fresh graph per case: an output id past the 3 tensors, a declared name repeated, an output
  // named like a declared tensor, missing or miscounted values, a given name that is no declared
  // tensor, and operations edited after building so that their operand count, attribute or
  // recorded shapes break the kind's rule. With both d and c unknown, the message names c.
  const Case cases[] = {
      {"graph has no outputs", [](Graph& g) { g.outputs.clear(); }, sum_given},
      {"unknown output tensor 7", [](Graph& g) { g.outputs.push_back(TensorId{7}); }, sum_given},
      {"a: name shared by tensors 0 and 1", [](Graph& g) { g.tensors[1].name = "a"; }, sum_given},
      {"r: name shared by tensors 0 and 2",
       [](Graph& g) { g.tensors[0].name = "r"; },
       {{"r", {1, 2, 3, 4}}, {"b", {1, 2, 3, 4}}}},
      {"b: no value given", [](Graph&) {}, {{"a", {1, 2, 3, 4}}}},
      {"x: 10 values given, its shape [4, 4] holds 16",
       [](Graph& g) {
         // Renamed to x and reshaped to [4, 4], the input needs 16 values; 10 are given.
         g.tensors[0].name = "x";
         g.tensors[0].shape = {4, 4};
       },
       {{"x", std::vector<float>(10)}, {"b", {1, 2, 3, 4}}}},
      // The first problem in tensor order decides: a's missing value before b's count.
      {"a: no value given", [](Graph&) {}, {{"b", {1}}}},
      {"c: given but not an input or weight of the graph",
       [](Graph&) {},
       {{"a", {1, 2, 3, 4}}, {"b", {1, 2, 3, 4}}, {"d", {}}, {"c", {}}}},
      {"r: given but not an input or weight of the graph",
       [](Graph&) {},
       {{"a", {1, 2, 3, 4}}, {"b", {1, 2, 3, 4}}, {"r", {1, 2, 3, 4}}}},
      {"r: operands do not fit add",
       [](Graph& g) { g.tensors[1].shape = {4}; },
       {{"a", {1, 2, 3, 4}}, {"b", {1, 2, 3, 4}}}},
      {"r: operands do not fit add", [](Graph& g) { g.tensors[2].shape = {4}; }, sum_given},
      {"r: operands do not fit matmul",
       [](Graph& g) {
         // Matmul with a single operand breaks its count of two.
         g.ops[0].kind = MatMul{};
         g.ops[0].inputs.pop_back();
       },
       sum_given},
      {"r: operands do not fit add", [](Graph& g) { g.ops[0].inputs.pop_back(); }, sum_given},
      // Each rule of a product: both operands matrices, inner dimensions equal, the result
      // rows by columns.
      {"r: operands do not fit matmul",
       [](Graph& g) {
         // a becomes [4], a vector rather than a matrix.
         g.ops[0].kind = MatMul{};
         g.tensors[0].shape = {4};
       },
       sum_given},
      {"r: operands do not fit matmul",
       [](Graph& g) {
         // b becomes [4], a vector rather than a matrix.
         g.ops[0].kind = MatMul{};
         g.tensors[1].shape = {4};
       },
       sum_given},
      {"r: operands do not fit matmul",
       [](Graph& g) {
         // b [1, 4] has 1 row against a's 2 columns, so the inner dimensions differ.
         g.ops[0].kind = MatMul{};
         g.tensors[1].shape = {1, 4};
       },
       sum_given},
      {"r: operands do not fit matmul",
       [](Graph& g) {
         // The product of [2, 2] by [2, 2] is [2, 2], so a recorded result of [4, 1] is refused.
         g.ops[0].kind = MatMul{};
         g.tensors[2].shape = {4, 1};
       },
       sum_given},
      {"r: operands do not fit gelu", [](Graph& g) { g.ops[0].kind = Gelu{}; }, sum_given},
      {"r: operands do not fit gelu",
       [](Graph& g) {
         // With its one operand, gelu keeps a [2, 2] shape, which the recorded [4] contradicts.
         g.ops[0].kind = Gelu{};
         g.ops[0].inputs.pop_back();
         g.tensors[2].shape = {4};
       },
       sum_given},
      {"r: operands do not fit softmax", [](Graph& g) { g.ops[0].kind = Softmax{0}; }, sum_given},
      {"r: operands do not fit transpose",
       [](Graph& g) {
         // The permutation fits, but transpose takes one operand and the add op still has two.
         g.ops[0].kind = Transpose{{1, 0}};
       },
       sum_given},
      {"r: operands do not fit transpose",
       [](Graph& g) {
         // A permutation of one axis does not fit a rank-2 operand.
         g.ops[0].kind = Transpose{{0}};
         g.ops[0].inputs.pop_back();
       },
       sum_given},
      {"r: operands do not fit transpose",
       [](Graph& g) {
         // Axis 2 does not exist in a rank-2 operand.
         g.ops[0].kind = Transpose{{0, 2}};
         g.ops[0].inputs.pop_back();
       },
       sum_given},
      {"r: operands do not fit reshape", [](Graph& g) { g.ops[0].kind = Reshape{{4}}; }, sum_given},
      {"r: operands do not fit softmax",
       [](Graph& g) {
         // Axis 2 is past the last axis of a rank-2 operand.
         g.ops[0].kind = Softmax{2};
         g.ops[0].inputs.pop_back();
       },
       sum_given},
      {"r: operands do not fit transpose",
       [](Graph& g) {
         // Axis 0 listed twice is no permutation.
         g.ops[0].kind = Transpose{{0, 0}};
         g.ops[0].inputs.pop_back();
       },
       sum_given},
      {"r: operands do not fit reshape",
       [](Graph& g) {
         // The recorded result [5] disagrees with the reshape target [4] and with the operand's 4
         // elements.
         g.ops[0].kind = Reshape{{4}};
         g.ops[0].inputs.pop_back();
         g.tensors[2].shape = {5};
       },
       sum_given},
      {"r: reads r before it is computed", [](Graph& g) { g.ops[0].inputs[1] = TensorId{2}; }, sum_given},
      {"ghost: output is never computed",
       [](Graph& g) {
         // The tensor exists, so mark_output accepts it, but OpId 5 is no operation of the graph
         // and nothing computes it.
         const TensorId ghost = g.tensor("ghost", {1}, TensorKind::Intermediate, OpId{5});
         ASSERT_TRUE(g.mark_output(ghost));
       },
       sum_given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Graph graph = sum_graph();
    c.change(graph);
    // Every case must be refused, with exactly the message listed.
    const Result<TensorValues> outputs = evaluate(graph, c.given);
    ASSERT_FALSE(outputs);
    EXPECT_EQ(outputs.error(), CompileError::graph(c.message));
  }
}

// An input and a weight both named x cannot each be matched to a given value, so evaluate refuses
// the name even though one value of the right count is given.
TEST(Evaluate, RefusesDuplicateDeclaredNames) {
  Graph graph;
  const TensorId a = graph.input("x", {2});
  const TensorId b = graph.weight("x", {2});
  const Result<TensorId> r = graph.add("r", a, b);
  ASSERT_TRUE(r);
  ASSERT_TRUE(graph.mark_output(*r));
  EXPECT_EQ(evaluate(graph, {{"x", {1, 2}}}),
            std::unexpected(CompileError::graph("x: name shared by tensors 0 and 1")));
}

}  // namespace
}  // namespace velk_compiler
