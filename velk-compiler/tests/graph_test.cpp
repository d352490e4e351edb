/*
 * Tests of the graph builder. Each typed call (input, weight, matmul, add, reshape, transpose,
 * softmax and the rest) or the general append and op calls numbers tensors and operations in
 * creation order. It derives the result shape by the kind's shape rule. On a refusal it returns a
 * message naming the result and leaves the graph equal to a copy taken before the call, so the
 * next ids stay free. Further tests check the OPERATION_KINDS table against name lookup and
 * attribute round trips, mark_output, and element counting that reports a count too large for a
 * machine word.
 */
#include "velk_compiler/graph.hpp"

#include <gtest/gtest.h>

#include <set>

#include "velk_compiler/layout.hpp"
#include "velk_compiler/operation_kinds.hpp"

namespace velk_compiler {
namespace {

// On success there is no error to read, so a placeholder is returned and a comparison with an
// expected message fails readably.
std::string error_message(const Result<TensorId>& result) {
  return result ? std::string("<no error>") : result.error().message();
}

// Tensors and operations are numbered separately, both from 0.
TEST(GraphBuilder, IdsFollowCreationOrder) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 3});
  const TensorId b = graph.weight("b", {3, 5});
  const Result<TensorId> c = graph.matmul("c", a, b);
  ASSERT_TRUE(c);
  EXPECT_EQ(a, TensorId{0});
  EXPECT_EQ(b, TensorId{1});
  EXPECT_EQ(*c, TensorId{2});
  ASSERT_EQ(graph.ops.size(), 1u);
  EXPECT_EQ(graph.ops[0], (Op{OpId{0}, "c", MatMul{}, {a, b}, TensorId{2}}));
  const Tensor& result = graph.tensors[2];
  // The result records F32, the [2, 3] by [3, 5] product shape [2, 5], the Intermediate kind and
  // op 0 as its producer, while an input has no producer.
  EXPECT_EQ(result, (Tensor{TensorId{2}, "c", DType::F32, {2, 5}, TensorKind::Intermediate, OpId{0}}));
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Input);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);
  EXPECT_EQ(graph.tensors[0].producer, std::nullopt);
}

TEST(GraphBuilder, MatmulShapeRule) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 3});
  const TensorId b = graph.input("b", {4, 5});
  const TensorId cube = graph.input("cube", {2, 3, 4});
  const TensorId flat = graph.input("flat", {3});
  // Inner dimensions 3 and 4 differ; in the cube case 4 meets 2; flat has one axis where matmul
  // needs two.
  EXPECT_EQ(error_message(graph.matmul("mm", a, b)), "mm: incompatible matmul [2, 3] x [4, 5]");
  EXPECT_EQ(error_message(graph.matmul("mm", cube, a)), "mm: incompatible matmul [2, 3, 4] x [2, 3]");
  EXPECT_EQ(error_message(graph.matmul("mm", a, flat)), "mm: incompatible matmul [2, 3] x [3]");
  // None of the refusals added an operation or a tensor.
  EXPECT_EQ(graph.ops.size(), 0u);
  EXPECT_EQ(graph.tensors.size(), 4u);
}

// NumPy's matmul: batch dimensions aligned at the end and broadcast, at least two dimensions.
TEST(GraphBuilder, MatmulOfBatches) {
  struct Case {
    Shape left;
    Shape right;
    std::optional<Shape> result;
  };
  // For [5, 1, 2, 3] by [6, 3, 4] the batches [5, 1] and [6] align at the end and broadcast to [5,
  // 6], and 2x3 by 3x4 gives 2x4, so [5, 6, 2, 4]; batches 5 and 6 cannot broadcast, and inner
  // dimensions 3 and 4 differ.
  const Case cases[] = {
      {{2, 3}, {3, 4}, Shape{2, 4}},
      {{5, 2, 3}, {3, 4}, Shape{5, 2, 4}},
      {{2, 3}, {5, 3, 4}, Shape{5, 2, 4}},
      {{5, 1, 2, 3}, {6, 3, 4}, Shape{5, 6, 2, 4}},
      {{1, 2, 3}, {7, 3, 4}, Shape{7, 2, 4}},
      {{5, 2, 3}, {6, 3, 4}, std::nullopt},
      {{5, 2, 3}, {5, 4, 4}, std::nullopt},
      {{3}, {3, 4}, std::nullopt},
      {{2, 3}, {3}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_text(c.left) + " x " + shape_text(c.right));
    // The free shape rule and the builder must agree, case by case.
    EXPECT_EQ(matmul_shape(c.left, c.right), c.result);
    Graph graph;
    const TensorId left = graph.input("l", c.left);
    const TensorId right = graph.input("r", c.right);
    const Result<TensorId> product = graph.matmul("p", left, right);
    if (c.result) {
      ASSERT_TRUE(product);
      EXPECT_EQ(graph.tensors[product->index].shape, *c.result);
    } else {
      EXPECT_EQ(error_message(product), "p: incompatible matmul " + shape_text(c.left) + " x " + shape_text(c.right));
    }
  }
}

TEST(GraphBuilder, ElementwiseBinariesNeedEqualShapes) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop drive the four binary builders with the same checks.
    Result<TensorId> (Graph::*build)(std::string_view, TensorId, TensorId);
    OpKind kind;
  };
  const Case cases[] = {{"add", &Graph::add, Add{}},
                        {"mul", &Graph::mul, Mul{}},
                        {"sub", &Graph::sub, Sub{}},
                        {"div", &Graph::div, Div{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    const TensorId a = graph.input("a", {4, 8});
    const TensorId turned = graph.input("turned", {8, 4});
    const TensorId deeper = graph.input("deeper", {4, 8, 1});
    const TensorId same = graph.input("same", {4, 8});
    // A copy to compare against after the refusals.
    const Graph before = graph;
    // No broadcasting: [8, 4] holds as many elements and [4, 8, 1] would broadcast, but both are
    // refused.
    EXPECT_EQ(error_message((graph.*c.build)("x", a, turned)), "x: binary shapes differ");
    EXPECT_EQ(error_message((graph.*c.build)("x", a, deeper)), "x: binary shapes differ");
    EXPECT_EQ(graph, before);
    const Result<TensorId> result = (graph.*c.build)("x", a, same);
    ASSERT_TRUE(result);
    EXPECT_EQ(graph.tensors[result->index].shape, (Shape{4, 8}));
    // Op id 0 shows the refusals consumed no ids.
    EXPECT_EQ(graph.ops.back(), (Op{OpId{0}, "x", c.kind, {a, same}, *result}));
  }
}

TEST(GraphBuilder, ReshapeKeepsTheElementCount) {
  struct Case {
    const char* name;
    Shape from;
    Shape to;
    bool accepted;
  };
  // big * big is 2^64, one more than a 64-bit machine word holds.
  const std::size_t big = std::size_t{1} << 32;
  // A shape of no dimensions holds one element, not 16; a zero dimension holds none.
  const Case cases[] = {
      {"split a dimension", {4, 4}, {2, 2, 4}, true},
      {"flatten", {4, 4}, {16}, true},
      {"add unit dimensions", {4, 4}, {1, 16, 1}, true},
      {"fewer elements", {4, 4}, {3, 3}, false},
      {"more elements", {4, 4}, {4, 5}, false},
      {"no dimensions is one element", {4, 4}, {}, false},
      {"a zero dimension", {4, 4}, {4, 4, 0}, false},
      // (2^60 + 1) * 16 wraps to 16 in a machine word.
      {"a count that wraps to the operand's", {4, 4}, {(std::size_t{1} << 60) + 1, 16}, false},
      {"an operand count beyond a machine word", {big, big}, {16}, false},
      // Neither count fits, so they cannot be compared; validation refuses both tensors.
      {"both counts beyond a machine word", {big, big}, {big, big, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    const TensorId x = graph.input("x", c.from);
    const Graph before = graph;
    const Result<TensorId> result = graph.reshape("r", x, c.to);
    // A refusal names the result and leaves the graph as it was.
    if (!c.accepted) {
      EXPECT_EQ(error_message(result), "r: reshape changes the element count");
      EXPECT_EQ(graph, before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(graph.tensors[result->index].shape, c.to);
    // The reshape keeps its target shape as its attribute.
    EXPECT_EQ(graph.ops.back(), (Op{OpId{0}, "r", Reshape{c.to}, {x}, *result}));
  }
}

TEST(GraphBuilder, TransposePermutesAxes) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3, 4});
  // Permutation {0, 2, 1} swaps the last two axes: [2, 3, 4] to [2, 4, 3].
  const Result<TensorId> t = graph.transpose("t", x, {0, 2, 1});
  ASSERT_TRUE(t);
  EXPECT_EQ(graph.tensors[t->index].shape, (Shape{2, 4, 3}));
  EXPECT_EQ(graph.ops.back().kind, OpKind(Transpose{{0, 2, 1}}));
  // Refused: an axis repeated, a permutation shorter than the rank, and an axis 3 past a rank of
  // 3.
  for (const std::vector<std::size_t>& bad :
       {std::vector<std::size_t>{0, 0, 1}, std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{0, 1, 3}}) {
    EXPECT_EQ(error_message(graph.transpose("t", x, bad)), "t: invalid transpose permutation");
  }
}

TEST(GraphBuilder, SoftmaxAxisMustExist) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 4});
  EXPECT_TRUE(graph.softmax("s", x, 1));
  EXPECT_EQ(graph.ops.back().kind, OpKind(Softmax{1}));
  // A [4, 4] tensor has axes 0 and 1 only.
  EXPECT_EQ(error_message(graph.softmax("s", x, 2)), "s: softmax axis out of range");
}

TEST(GraphBuilder, UnaryOperationsKeepShapeAndAttribute) {
  Graph graph;
  const TensorId x = graph.input("x", {3, 7});
  // The epsilon is stored as given, -2.5 included; the shape rule checks no value of it.
  const Result<TensorId> norm = graph.layer_norm("norm", x, -2.5F);
  const Result<TensorId> act = graph.gelu("act", *norm);
  ASSERT_TRUE(norm && act);
  EXPECT_EQ(graph.ops[0].kind, OpKind(LayerNorm{-2.5F}));
  EXPECT_EQ(graph.ops[1].kind, OpKind(Gelu{}));
  EXPECT_EQ(graph.tensors[act->index].shape, (Shape{3, 7}));
  EXPECT_EQ(graph.ops[1].inputs, std::vector<TensorId>{*norm});
}

TEST(GraphBuilder, ElementFunctionsKeepTheShape) {
  struct Case {
    const char* name;
    Result<TensorId> (Graph::*build)(std::string_view, TensorId);
    OpKind kind;
  };
  const Case cases[] = {
      {"gelu", &Graph::gelu, Gelu{}}, {"gelu_erf", &Graph::gelu_erf, GeluErf{}}, {"relu", &Graph::relu, Relu{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3, 5});
    const Result<TensorId> result = (graph.*c.build)("y", x);
    ASSERT_TRUE(result);
    EXPECT_EQ(graph.tensors[result->index].shape, (Shape{2, 3, 5}));
    EXPECT_EQ(graph.ops.back(), (Op{OpId{0}, "y", c.kind, {x}, *result}));
    // The name of each kind is the name of its builder call.
    EXPECT_EQ(operation_name(graph.ops.back().kind), c.name);
  }
}

// The general builder call takes the kind's shape rule, after the ids and the operand count.
TEST(GraphBuilder, AppendChecksIdsThenOperandCountThenShapes) {
  Graph graph;
  const TensorId a = graph.input("a", {4, 8});
  const TensorId b = graph.input("b", {8, 2});
  const Graph before = graph;
  // The unknown id 9 is reported although relu also gets one operand too many.
  EXPECT_EQ(error_message(graph.append("x", Relu{}, {a, TensorId{9}})), "x: unknown input");
  EXPECT_EQ(error_message(graph.append("x", Relu{}, {a, b})), "x: relu takes 1 operand, found 2");
  EXPECT_EQ(error_message(graph.append("x", Div{}, {a})), "x: div takes 2 operands, found 1");
  // Count and ids pass here, so the matmul shape rule decides.
  EXPECT_EQ(error_message(graph.append("x", MatMul{}, {b, a})), "x: incompatible matmul [8, 2] x [4, 8]");
  EXPECT_EQ(graph, before);
  const Result<TensorId> product = graph.append("x", MatMul{}, {a, b});
  ASSERT_TRUE(product);
  EXPECT_EQ(graph.tensors[product->index].shape, (Shape{4, 2}));
}

// Every entry names its own alternative, and names are distinct.
TEST(OperationKinds, EachEntryIsItsKindsAndNamesAreDistinct) {
  std::set<std::string_view> names;
  // Each table entry must be found again by its name, with the variant index equal to its
  // position, and operation_kind must return that same entry by address.
  for (const OperationKind& entry : OPERATION_KINDS) {
    SCOPED_TRACE(entry.name);
    const std::optional<OpKind> kind = kind_named(entry.name);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(kind->index(), entry.position);
    EXPECT_EQ(&operation_kind(*kind), &entry);
    EXPECT_TRUE(names.insert(entry.name).second);
    // Every kind in the table takes one or two operands.
    EXPECT_TRUE(entry.operands == 1 || entry.operands == 2);
  }
  EXPECT_FALSE(kind_named("conv").has_value());
  // The list joins the names in table order, separated by commas.
  EXPECT_EQ(kind_list(),
            "matmul, add, mul, reshape, transpose, layer_norm, softmax, gelu, relu, sub, div, gelu_erf, slice, concat, "
            "exp, log, tanh, sqrt, sigmoid, neg, abs, reciprocal, erf, floor, ceil, reduce_sum, reduce_mean, "
            "reduce_max, reduce_min, sin, cos, tan, asin, acos, atan, sinh, cosh, asinh, acosh, atanh, softplus, "
            "softsign, sign, round, expand");
}

// The attribute of every kind reads back into the same kind, and only a value of its type does.
TEST(OperationKinds, AttributesReadBackIntoTheirKinds) {
  const OpKind kinds[] = {Reshape{{2, 3}}, Transpose{{1, 0}},  LayerNorm{1e-5F}, Softmax{1}, Slice{1, 2, 7, 3},
                          Concat{2},       ReduceMean{{0, 2}}, Expand{{2, 3}},   Exp{},      Relu{},
                          MatMul{}};
  for (const OpKind& kind : kinds) {
    SCOPED_TRACE(operation_name(kind));
    // A kind written out as its name and attribute value reads back as an equal kind.
    EXPECT_EQ(kind_with_attribute(operation_name(kind), attribute_value(kind)), kind);
    // Index 0 of the attribute value marks a kind without attribute, exactly when its attribute
    // name is empty.
    EXPECT_EQ(attribute_value(kind).index() == 0, operation_kind(kind).attribute.empty());
  }
  // A value of the wrong type is refused: a float as softmax's axis, a number for relu, which has
  // none, and a three-element vector for slice.
  EXPECT_FALSE(kind_with_attribute("softmax", 1.0F).has_value());
  EXPECT_FALSE(kind_with_attribute("relu", std::size_t{1}).has_value());
  EXPECT_FALSE(kind_with_attribute("slice", std::vector<std::size_t>{0, 1, 2}).has_value());
  EXPECT_FALSE(kind_with_attribute("conv", std::monostate{}).has_value());
  // The attribute names in use, each listed once.
  EXPECT_EQ(attribute_names(),
            (std::vector<std::string_view>{"shape", "permutation", "epsilon", "axis", "slice", "axes"}));
}

// The shape rules of slice, concat and the reductions, with their refusals.
TEST(GraphBuilder, SliceConcatAndReductionShapes) {
  struct Case {
    const char* label;
    OpKind kind;
    std::vector<Shape> operands;
    std::optional<Shape> shape;  // else the message
    const char* message;
  };
  // Slice [1:6:2] of 6 keeps 1, 3 and 5, so [2, 6, 3] becomes [2, 3, 3]; an empty range, step 0,
  // an end past the extent or a missing axis is refused. Concat needs equal ranks, equal extents
  // off the axis, and the axis within the rank. Reductions keep their axes as 1 and refuse empty,
  // repeated or out-of-range axes. Expand turns 1s into the target extent and may add leading
  // axes, never drop them.
  const Case cases[] = {
      {"slice every second", Slice{1, 1, 6, 2}, {{2, 6, 3}}, Shape{2, 3, 3}, ""},
      {"slice one", Slice{0, 3, 4, 5}, {{4}}, Shape{1}, ""},
      {"slice past the end",
       Slice{1, 0, 7, 1},
       {{2, 6}},
       std::nullopt,
       "r: slice [0:7:1] along axis 1 is outside [2, 6]"},
      {"slice of nothing", Slice{0, 2, 2, 1}, {{4}}, std::nullopt, "r: slice [2:2:1] along axis 0 is outside [4]"},
      {"slice of step 0", Slice{0, 0, 2, 0}, {{4}}, std::nullopt, "r: slice [0:2:0] along axis 0 is outside [4]"},
      {"slice of a missing axis",
       Slice{2, 0, 1, 1},
       {{4, 4}},
       std::nullopt,
       "r: slice [0:1:1] along axis 2 is outside [4, 4]"},
      {"concat", Concat{1}, {{2, 3, 4}, {2, 5, 4}}, Shape{2, 8, 4}, ""},
      {"concat of other extents",
       Concat{1},
       {{2, 3, 4}, {3, 5, 4}},
       std::nullopt,
       "r: cannot concatenate [2, 3, 4] and [3, 5, 4] along axis 1"},
      {"concat of other ranks",
       Concat{0},
       {{2, 3}, {2}},
       std::nullopt,
       "r: cannot concatenate [2, 3] and [2] along axis 0"},
      {"concat past the rank",
       Concat{2},
       {{2, 3}, {2, 3}},
       std::nullopt,
       "r: cannot concatenate [2, 3] and [2, 3] along axis 2"},
      {"reduce keeps the axes", ReduceSum{{0, 2}}, {{2, 3, 4}}, Shape{1, 3, 1}, ""},
      {"reduce of no axis", ReduceMax{{}}, {{2, 3}}, std::nullopt, "r: invalid reduction axes"},
      {"reduce of an axis twice", ReduceMean{{1, 1}}, {{2, 3}}, std::nullopt, "r: invalid reduction axes"},
      {"reduce past the rank", ReduceMin{{2}}, {{2, 3}}, std::nullopt, "r: invalid reduction axes"},
      {"element function", Sigmoid{}, {{2, 3}}, Shape{2, 3}, ""},
      {"expand along ones and new leading axes", Expand{{4, 2, 3}}, {{2, 1}}, Shape{4, 2, 3}, ""},
      {"expand of another extent", Expand{{2, 3}}, {{2, 2}}, std::nullopt, "r: [2, 2] does not broadcast to [2, 3]"},
      {"expand to fewer axes", Expand{{3}}, {{1, 3}}, std::nullopt, "r: [1, 3] does not broadcast to [3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    std::vector<TensorId> inputs;
    // Operands are named x0, x1 and so on after the count so far.
    for (const Shape& shape : c.operands) inputs.push_back(graph.input("x" + std::to_string(inputs.size()), shape));
    const Result<TensorId> result = graph.append("r", c.kind, inputs);
    if (c.shape) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(graph.tensors[result->index].shape, *c.shape);
    } else {
      EXPECT_EQ(error_message(result), c.message);
    }
  }
}

TEST(GraphBuilder, RefusalLeavesGraphUnchangedAndNextIdsAreFree) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 3});
  const TensorId b = graph.input("b", {3, 3});
  const Graph before = graph;
  EXPECT_FALSE(graph.add("bad", a, b));
  EXPECT_FALSE(graph.softmax("bad", a, 5));
  // The general call is given the result shape [1] and an id 2 that no tensor has yet.
  EXPECT_FALSE(graph.op("bad", Add{}, {a, TensorId{2}}, {1}));
  EXPECT_EQ(graph, before);
  const Result<TensorId> good = graph.matmul("good", a, b);
  ASSERT_TRUE(good);
  // After three refusals the next tensor is still 2 and the first operation still 0.
  EXPECT_EQ(*good, TensorId{2});
  EXPECT_EQ(graph.ops[0].id, OpId{0});
}

TEST(GraphBuilder, GeneralOpRefusesIdsItDidNotIssue) {
  Graph graph;
  const TensorId a = graph.input("a", {2});
  // The next tensor id is the op's own result: an operation cannot consume it.
  EXPECT_EQ(error_message(graph.op("self", Gelu{}, {a, TensorId{1}}, {2})), "self: unknown input");
  // The general call uses the caller's result shape [1, 2], which the reshape rule accepts for 2
  // elements.
  const Result<TensorId> reshaped = graph.op("reshape", Reshape{{1, 2}}, {a}, {1, 2});
  ASSERT_TRUE(reshaped);
  EXPECT_EQ(graph.tensors[reshaped->index].shape, (Shape{1, 2}));
}

// Every typed call checks its operand ids before its shape rule.
TEST(GraphBuilder, TypedOperationsRefuseIdsItDidNotIssue) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 2});
  const TensorId stranger{7};
  const Graph before = graph;
  EXPECT_EQ(error_message(graph.add("add", a, stranger)), "add: unknown input");
  EXPECT_EQ(error_message(graph.mul("mul", stranger, a)), "mul: unknown input");
  EXPECT_EQ(error_message(graph.reshape("r", stranger, {4})), "r: unknown input");
  EXPECT_EQ(error_message(graph.matmul("mm", stranger, a)), "mm: unknown input");
  EXPECT_EQ(error_message(graph.transpose("t", stranger, {1, 0})), "t: unknown input");
  EXPECT_EQ(error_message(graph.layer_norm("n", stranger, 1e-5F)), "n: unknown input");
  EXPECT_EQ(error_message(graph.softmax("s", stranger, 0)), "s: unknown input");
  EXPECT_EQ(error_message(graph.gelu("g", stranger)), "g: unknown input");
  EXPECT_EQ(graph, before);
}

TEST(GraphBuilder, MarkOutput) {
  Graph graph;
  const TensorId a = graph.input("a", {2});
  ASSERT_TRUE(graph.mark_output(a));
  // A second mark appends the id again, and the kind of a changes from Input to Output.
  ASSERT_TRUE(graph.mark_output(a));
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{a, a}));

  const Graph before = graph;
  // Only tensor 0 exists, so id 1 is refused and the graph is left unchanged.
  const Result<void> refused = graph.mark_output(TensorId{1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CompileError::graph("unknown output tensor 1"));
  EXPECT_EQ(graph, before);
}

TEST(Tensor, ElementsAndByteSize) {
  EXPECT_EQ((Tensor{TensorId{0}, "t", DType::F32, {128, 256}, TensorKind::Input, {}}.elements()), 32768u);
  // No dimensions is one element.
  EXPECT_EQ((Tensor{TensorId{0}, "t", DType::F32, {}, TensorKind::Input, {}}.elements()), 1u);
  EXPECT_EQ(size(DType::F32), 4u);
  // 2^31 * 2^31 = 2^62 fits a 64-bit word; 2^64 does not.
  EXPECT_EQ(checked_elements(Shape{1u << 31, 1u << 31}), std::size_t{1} << 62);
  EXPECT_EQ(checked_elements(Shape{std::size_t{1} << 32, std::size_t{1} << 32}), std::nullopt);
  // A zero dimension after the overflowing ones still gives no count, so the count does not stop
  // early at a zero.
  EXPECT_EQ(checked_elements(Shape{std::size_t{1} << 32, std::size_t{1} << 32, 0}), std::nullopt);
}

}  // namespace
}  // namespace velk_compiler
