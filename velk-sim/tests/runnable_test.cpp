// Programs of the runnable plan, run on the simulator: their outputs equal the golden
// evaluation's bit for bit, on awkward shapes and tile counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "velk_compiler/velk_compiler.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_sim/runnable_simulator.hpp"

namespace velk_sim {
namespace {

namespace vc = velk_compiler;

const velk_exchange::Topology& r77() {
  // Built once, on first call, and shared by every test in the file.
  static const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  return topology;
}

// Values of every declared tensor: spread over several binades and both signs, different per
// tensor, none zero (a divisor).
vc::TensorValues values_for(const vc::Graph& graph) {
  vc::TensorValues values;
  for (const vc::Tensor& tensor : graph.tensors) {
    // Tensors an operation produces are computed, not given, so only inputs and weights get
    // values.
    if (tensor.producer) continue;
    std::vector<float>& v = values[tensor.name];
    v.resize(tensor.elements());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double x = std::sin(static_cast<double>(i * 7 + tensor.id.index * 13 + 1));
      // The scale 1 to 5 and the 0.25 shift away from zero keep every value at least 0.25 in size.
      // Example: tensor 0, i = 1: sin(8) ≈ 0.989, times 2, plus 0.25 ≈ 2.229.
      v[i] = static_cast<float>(x * (1.0 + static_cast<double>(i % 5)) + (x >= 0 ? 0.25 : -0.25));
    }
  }
  return values;
}

vc::CompilerOptions on_tiles(std::uint16_t tiles) {
  // Only the tile count is set; every other option keeps its default.
  vc::CompilerOptions options;
  options.tile_count = tiles;
  return options;
}

// Compiles the graph in the runnable plan, verifies the program, runs it and compares every
// output with evaluate.
void expect_equal_bits(const vc::Graph& graph, int tiles) {
  SCOPED_TRACE("on " + std::to_string(tiles) + " tiles");
  const vc::Result<vc::RunnableProgram> program =
      vc::build_runnable_program(graph, on_tiles(static_cast<std::uint16_t>(tiles)), r77());
  // An ASSERT here returns from this helper only, so the caller's loop goes on to the next tile
  // count.
  ASSERT_TRUE(program.has_value()) << program.error().message();
  const vc::Result<void> verified = vc::verify_runnable_program(*program);
  // EXPECT, not ASSERT, so a program that fails verification is still run and both failures are
  // reported.
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
  const vc::TensorValues given = values_for(graph);
  const vc::Result<RunnableSimulation> run = simulate_runnable(*program, r77(), given);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // The message after << is evaluated only when the check fails, so front() is reached only when
  // there is a fault.
  ASSERT_TRUE(run->simulation.clean()) << to_string(run->simulation.faults.front());
  const vc::Result<vc::TensorValues> golden = vc::evaluate(graph, given);
  ASSERT_TRUE(golden.has_value()) << golden.error().message();
  for (const vc::TensorId output : graph.outputs) {
    const std::string& name = graph.tensors[output.index].name;
    SCOPED_TRACE(name);
    ASSERT_EQ(run->outputs.count(name), 1u);
    const std::vector<float>& got = run->outputs.at(name);
    const std::vector<float>& want = golden->at(name);
    ASSERT_EQ(got.size(), want.size());
    // memcmp demands identical bits, so a sign of zero or a last-place rounding difference fails
    // where a float tolerance would pass.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  }
}

struct Case {
  std::string name;
  // The graph is built only when a test calls this.
  std::function<vc::Graph()> graph;
};

// Input a and an optional weight b feed one operation whose result is the only output. EXPECT is
// used because ASSERT cannot sit in a function that returns a value.
vc::Graph one_op(const vc::Shape& left, std::optional<vc::Shape> right, const vc::OpKind& kind) {
  vc::Graph graph;
  std::vector<vc::TensorId> operands{graph.input("a", left)};
  if (right) operands.push_back(graph.weight("b", *right));
  const vc::Result<vc::TensorId> result = graph.append("result", kind, operands);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(graph.mark_output(*result).has_value());
  return graph;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"matmul 3x5 by 5x7",
       [] {
         return one_op({3, 5}, vc::Shape{5, 7}, vc::MatMul{});
       }},
      {"matmul batched by 2-D",
       [] {
         return one_op({2, 3, 4}, vc::Shape{4, 5}, vc::MatMul{});
       }},
      {"matmul batched both",
       [] {
         return one_op({2, 3, 4}, vc::Shape{2, 4, 5}, vc::MatMul{});
       }},
      {"matmul broadcast batch",
       [] {
         // Batch dimensions of 1 on either side must broadcast against the other operand's.
         return one_op({1, 3, 4}, vc::Shape{2, 1, 4, 5}, vc::MatMul{});
       }},
      {"add 257", [] { return one_op({257}, vc::Shape{257}, vc::Add{}); }},
      {"sub 257", [] { return one_op({257}, vc::Shape{257}, vc::Sub{}); }},
      {"mul 3x5",
       [] {
         return one_op({3, 5}, vc::Shape{3, 5}, vc::Mul{});
       }},
      {"div 257", [] { return one_op({257}, vc::Shape{257}, vc::Div{}); }},
      {"gelu 257", [] { return one_op({257}, std::nullopt, vc::Gelu{}); }},
      {"gelu_erf 3x5",
       [] {
         return one_op({3, 5}, std::nullopt, vc::GeluErf{});
       }},
      {"relu 257", [] { return one_op({257}, std::nullopt, vc::Relu{}); }},
      {"layer_norm 3x5",
       [] {
         return one_op({3, 5}, std::nullopt, vc::LayerNorm{1e-5F});
       }},
      // Rows of 9000 elements: 36,000 bytes, more than one exchange window holds.
      {"layer_norm rows past a window",
       [] {
         return one_op({2, 9000}, std::nullopt, vc::LayerNorm{1e-5F});
       }},
      {"softmax 3-D axis 0",
       [] {
         return one_op({3, 4, 5}, std::nullopt, vc::Softmax{0});
       }},
      {"softmax 3-D axis 1",
       [] {
         return one_op({3, 4, 5}, std::nullopt, vc::Softmax{1});
       }},
      {"softmax 3-D axis 2",
       [] {
         return one_op({3, 4, 5}, std::nullopt, vc::Softmax{2});
       }},
      {"transpose 5x7",
       [] {
         return one_op({5, 7}, std::nullopt, vc::Transpose{{1, 0}});
       }},
      {"transpose 3-D last two",
       [] {
         return one_op({3, 4, 5}, std::nullopt, vc::Transpose{{0, 2, 1}});
       }},
      {"transpose 3-D rotate",
       [] {
         return one_op({3, 4, 5}, std::nullopt, vc::Transpose{{2, 0, 1}});
       }},
      {"transpose 3-D first two",
       [] {
         return one_op({3, 4, 5}, std::nullopt, vc::Transpose{{1, 0, 2}});
       }},
      {"reshape 6x4 to 3x8",
       [] {
         return one_op({6, 4}, std::nullopt, vc::Reshape{{3, 8}});
       }},
      {"reshape 4x6 to 24",
       [] {
         return one_op({4, 6}, std::nullopt, vc::Reshape{{24}});
       }},
  };
  return table;
}

TEST(RunnableSimulation, EachOperationAloneEqualsTheEvaluation) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const vc::Graph graph = c.graph();
    // Every case is compiled and compared on each of these tile counts.
    for (const int tiles : {1, 2, 3, 16}) expect_equal_bits(graph, tiles);
  }
}

TEST(RunnableSimulation, TheEncoderEqualsTheEvaluation) {
  const vc::Result<vc::Graph> graph = vc::encoder_graph(vc::EncoderConfig{8, 16, 2, 32});
  ASSERT_TRUE(graph.has_value());
  // The encoder is also tried on 64 tiles.
  for (const int tiles : {1, 2, 3, 16, 64}) expect_equal_bits(*graph, tiles);
}

// The verifier finds each broken promise from the records alone, naming it and where.
TEST(RunnableVerifier, NamesTheBrokenInvariant) {
  // Nine rows on three tiles.
  const vc::Graph graph = one_op({9, 5}, vc::Shape{5, 7}, vc::MatMul{});
  const vc::Result<vc::RunnableProgram> compiled = vc::build_runnable_program(graph, on_tiles(3), r77());
  ASSERT_TRUE(compiled.has_value());
  // A reference into the edited copy; with no kernel on tile 0 the throw fails the test.
  const auto first_kernel = [](vc::RunnableProgram& program) -> vc::KernelStep& {
    for (vc::RunnableStep& step : program.tile_programs[0].steps) {
      if (auto* kernel = std::get_if<vc::KernelStep>(&step)) return *kernel;
    }
    throw std::logic_error("tile 0 has no kernel step");
  };
  struct Broken {
    const char* name;
    std::function<void(vc::RunnableProgram&)> edit;
    std::string message;
  };
  const Broken cases[] = {
      {"a missing tile program", [](vc::RunnableProgram& p) { p.tile_programs.pop_back(); }, "one program per tile"},
      {"a block on no tile", [](vc::RunnableProgram& p) { p.placements[0].blocks[0].tile = 3; },
       "a block lies on a tile of the chip (block 0 of a)"},
      {"a block past the data window", [](vc::RunnableProgram& p) { p.placements[0].blocks[0].address = 0xDFFF0; },
       "a block lies inside the data window (block 0 of a)"},
      {"a launch missing",
       [](vc::RunnableProgram& p) {
         // Removes every exchange step of tile 1.
         std::erase_if(p.tile_programs[1].steps,
                       [](const vc::RunnableStep& s) { return std::holds_alternative<vc::ExchangeStep>(s); });
       },
       "a tile's exchange steps are the rounds' launches in order (tile 1 stops before round 0)"},
      {"an output straddling the windows", [&](vc::RunnableProgram& p) { first_kernel(p).output = 0x57FF0; },
       "a kernel step's output and operands lie inside one window (tile 0, step 1)"},
      {"an operand too few", [&](vc::RunnableProgram& p) { first_kernel(p).operands.clear(); },
       "a kernel step is a known kernel with the operands it reads (tile 0, step 1)"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy so the edits do not pile up.
    vc::RunnableProgram program = *compiled;
    c.edit(program);
    const vc::Result<void> verified = vc::verify_runnable_program(program);
    ASSERT_FALSE(verified.has_value());
    // Each verifier message carries the invariant broken: prefix before the case's text.
    EXPECT_EQ(verified.error().message(), "invariant broken: " + c.message);
  }
}

// Threads run the tiles' kernel steps, but the run is the sequential one: the same outputs,
// steps and faults (in tile order), whether the first fault ends it or every one is collected.
TEST(RunnableSimulation, AnyNumberOfThreadsRunsTheSameProgram) {
  const vc::Graph graph = one_op({9, 5}, vc::Shape{5, 7}, vc::MatMul{});
  const vc::Result<vc::RunnableProgram> compiled = vc::build_runnable_program(graph, on_tiles(3), r77());
  ASSERT_TRUE(compiled.has_value());
  vc::RunnableProgram faulty = *compiled;
  // Only tiles 0 and 2 get a faulty MatMul output, so the tile order of the faults can be checked.
  for (const std::size_t tile : {std::size_t{0}, std::size_t{2}}) {
    for (vc::RunnableStep& step : faulty.tile_programs[tile].steps) {
      auto* kernel = std::get_if<vc::KernelStep>(&step);
      if (kernel != nullptr && kernel->kernel == vc::KernelKind::MatMul) kernel->output = 0xFFFFFFF0;
    }
  }
  // The cast gives both pointers one type; a braced list needs a single element type.
  for (const vc::RunnableProgram* program : {&*compiled, static_cast<const vc::RunnableProgram*>(&faulty)}) {
    for (const bool all : {false, true}) {
      // The options are the collect-every-fault flag and the thread count; one thread is the
      // reference run.
      const vc::Result<RunnableSimulation> one = simulate_runnable(*program, r77(), values_for(graph), {all, 1});
      ASSERT_TRUE(one.has_value());
      for (const std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
        // The whole Result is compared, so outputs, steps and faults must all match.
        EXPECT_EQ(simulate_runnable(*program, r77(), values_for(graph), {all, threads}), one) << threads;
      }
    }
  }
  const vc::Result<RunnableSimulation> every = simulate_runnable(faulty, r77(), values_for(graph), {true, 3});
  ASSERT_TRUE(every.has_value());
  // Collecting every fault on three threads, faults still come in tile order: tile 0's first and
  // tile 2's last.
  ASSERT_GE(every->simulation.faults.size(), 2u);
  EXPECT_EQ(every->simulation.faults.front().tile, 0);
  EXPECT_EQ(every->simulation.faults.back().tile, 2);
}

TEST(RunnableSimulation, AKernelStepTheTileCannotRunIsAFault) {
  const vc::Graph graph = one_op({3, 5}, vc::Shape{5, 7}, vc::MatMul{});
  const vc::Result<vc::RunnableProgram> compiled = vc::build_runnable_program(graph, on_tiles(1), r77());
  ASSERT_TRUE(compiled.has_value());
  // Applies the edit to every MatMul step of tile 0, then simulates the edited copy.
  const auto edited = [&](const std::function<void(vc::KernelStep&)>& edit) {
    vc::RunnableProgram program = *compiled;
    for (vc::RunnableStep& step : program.tile_programs[0].steps) {
      if (auto* kernel = std::get_if<vc::KernelStep>(&step);
          kernel != nullptr && kernel->kernel == vc::KernelKind::MatMul) {
        edit(*kernel);
      }
    }
    return simulate_runnable(program, r77(), values_for(graph));
  };
  // Four edits: a missing operand, a kernel kind out of range, rows and inner at the largest
  // 32-bit value, and an output at the top of the 32-bit address space.
  const std::vector<std::function<void(vc::KernelStep&)>> edits = {
      [](vc::KernelStep& step) { step.operands.pop_back(); },
      [](vc::KernelStep& step) { step.kernel = static_cast<vc::KernelKind>(200); },
      [](vc::KernelStep& step) {
        step.rows = 0xFFFFFFFF;
        step.inner = 0xFFFFFFFF;
      },
      [](vc::KernelStep& step) { step.output = 0xFFFFFFF0; },
  };
  for (const auto& edit : edits) {
    const vc::Result<RunnableSimulation> run = edited(edit);
    // The simulation itself succeeds; the bad step shows up as a fault in the result, not as an
    // error.
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->simulation.faults.size(), 1u);
    EXPECT_EQ(run->simulation.faults[0].kind, FaultKind::KernelOutsideMemory) << run->simulation.faults[0].detail;
    // The faulted run yields no outputs at all.
    EXPECT_TRUE(run->outputs.empty());
  }
}

TEST(RunnableSimulation, AGraphTooLargeForTheChipIsAMemoryError) {
  // 200,000 floats a row: 800,000 bytes, more than one tile's data window holds.
  const vc::Graph graph = one_op({1, 200000}, std::nullopt, vc::LayerNorm{1e-5F});
  const vc::Result<vc::RunnableProgram> program = vc::build_runnable_program(graph, on_tiles(4), r77());
  ASSERT_FALSE(program.has_value());
  // 800000 bytes is 200000 floats times 4. The 557056 free bytes are 0xE0000 − 0x58000 = 0x88000,
  // the whole data window.
  EXPECT_EQ(program.error().kind(), vc::CompileError::Kind::Memory);
  EXPECT_EQ(program.error().message(),
            "result does not fit on tile 0: 800000 bytes needed in round 0, 557056 free in one piece (data window "
            "0x58000:0xE0000)");
}

}  // namespace
}  // namespace velk_sim
