// Fuzz target: the runnable plan against the golden evaluation. The input builds a small graph
// of every operation kind on awkward shapes (operands of the right shapes are declared as they
// are needed) and chooses a tile count; a graph the plan compiles is run on the simulator with
// values that span several binades, and must run clean with every output equal to evaluate's,
// bit for bit. A refusal must be a clear error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "velk_compiler/velk_compiler.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_sim/runnable_simulator.hpp"

namespace {

namespace vc = velk_compiler;
using velk_fuzz::FuzzInput;
using velk_fuzz::require;

constexpr std::size_t MAX_STEPS = 6;

const velk_exchange::Topology& r77() {
  static const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  return topology;
}

vc::Shape read_shape(FuzzInput& in) {
  vc::Shape shape(in.in_range(1, 3));
  for (std::size_t& dimension : shape) dimension = in.in_range(1, 7);
  return shape;
}

// A shape of the same element count: the count's factors regrouped.
vc::Shape regrouped(FuzzInput& in, std::size_t elements) {
  vc::Shape shape;
  while (elements > 1 && shape.size() < 3) {
    std::size_t factor = in.in_range(1, 8);
    while (factor > 1 && elements % factor != 0) --factor;
    if (factor == 1) break;
    shape.push_back(factor);
    elements /= factor;
  }
  shape.push_back(elements);
  return shape;
}

std::vector<std::size_t> permutation(FuzzInput& in, std::size_t rank) {
  std::vector<std::size_t> axes(rank);
  std::iota(axes.begin(), axes.end(), 0);
  for (std::size_t i = rank; i > 1; --i)
    std::swap(axes[i - 1], axes[in.in_range(0, static_cast<std::uint32_t>(i - 1))]);
  return axes;
}

// One operation on `operand`, with whatever weight it needs declared; refusals are ignored.
void append_step(FuzzInput& in, vc::Graph& graph, vc::TensorId operand, std::size_t step) {
  const vc::Shape shape = graph.tensors[operand.index].shape;
  const std::string name = "t" + std::to_string(step);
  const auto weight = [&](vc::Shape weight_shape) { return graph.weight(name + "_w", std::move(weight_shape)); };
  switch (in.byte() % 12) {
    case 0: {  // matmul, the right operand [.., K, N] or [K, N]
      vc::Shape left = shape.size() < 2 ? vc::Shape{1, shape[0]} : shape;
      if (shape.size() < 2) operand = *graph.reshape(name + "_row", operand, left);
      vc::Shape right{left.back(), in.in_range(1, 7)};
      if (in.flag() && left.size() == 3) right.insert(right.begin(), in.flag() ? left[0] : 1);
      (void)graph.matmul(name, operand, weight(right));
      return;
    }
    case 1: (void)graph.add(name, operand, weight(shape)); return;
    case 2: (void)graph.sub(name, operand, weight(shape)); return;
    case 3: (void)graph.mul(name, operand, weight(shape)); return;
    case 4: (void)graph.div(name, operand, weight(shape)); return;
    case 5: (void)graph.gelu(name, operand); return;
    case 6: (void)graph.gelu_erf(name, operand); return;
    case 7: (void)graph.relu(name, operand); return;
    case 8: (void)graph.layer_norm(name, operand, 1e-5F); return;
    case 9: (void)graph.softmax(name, operand, in.in_range(0, static_cast<std::uint32_t>(shape.size() - 1))); return;
    case 10: (void)graph.transpose(name, operand, permutation(in, shape.size())); return;
    default: {
      std::size_t elements = 1;
      for (const std::size_t dimension : shape) elements *= dimension;
      (void)graph.reshape(name, operand, regrouped(in, elements));
      return;
    }
  }
}

// Deterministic values of every declared tensor: both signs, several binades, none zero.
vc::TensorValues values_of(const vc::Graph& graph) {
  vc::TensorValues values;
  for (const vc::Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    std::vector<float>& v = values[tensor.name];
    v.resize(tensor.elements());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float magnitude = static_cast<float>((i * 37 + tensor.id.index * 11) % 29 + 1) / 8.0F;
      v[i] = (i + tensor.id.index) % 3 == 0 ? -magnitude : magnitude;
    }
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(std::span(data, size));
  vc::Graph graph;
  vc::TensorId last = graph.input("x", read_shape(in));
  const std::size_t steps = in.in_range(1, MAX_STEPS);
  for (std::size_t step = 0; step < steps; ++step) {
    append_step(in, graph, last, step);
    last = vc::TensorId{graph.tensors.size() - 1};
    if (graph.tensors[last.index].kind == vc::TensorKind::Weight) last = vc::TensorId{graph.tensors.size() - 2};
  }
  if (!graph.tensors[last.index].producer) return 0;
  (void)graph.mark_output(last);
  const auto tiles = static_cast<std::uint16_t>(in.in_range(1, 40));

  const vc::Result<vc::RunnableProgram> program =
      vc::build_runnable_program(graph, vc::CompilerOptions{.tile_count = tiles}, r77());
  if (!program) {
    require(!program.error().message().empty(), "a refusal says why");
    return 0;
  }
  const vc::TensorValues given = values_of(graph);
  const vc::Result<velk_sim::RunnableSimulation> run = velk_sim::simulate_runnable(*program, r77(), given);
  require(run.has_value(), "the simulator takes the program the compiler made", run ? "" : run.error().message());
  require(run->simulation.clean(), "the runnable program runs clean",
          run->simulation.clean() ? "" : velk_sim::to_string(run->simulation.faults.front()));
  const vc::Result<vc::TensorValues> golden = vc::evaluate(graph, given);
  require(golden.has_value(), "the graph evaluates");
  for (const auto& [name, want] : *golden) {
    const auto got = run->outputs.find(name);
    require(got != run->outputs.end() && got->second.size() == want.size() &&
                std::memcmp(got->second.data(), want.data(), want.size() * sizeof(float)) == 0,
            "the simulated output equals the evaluation bit for bit", name);
  }
  return 0;
}
