// Running a program of the runnable plan: its inputs and weights loaded into their blocks, every
// tile's program run step by step, and the outputs read back from their blocks.
//
// The simulator knows the program only through its records: where each tensor's blocks are
// (loads and read-backs), each tile's rows (the exchange launches, run from the words as for
// any program) and each tile's kernel steps, which compute with the project's kernels
// (kernels.hpp) on the tile's memory. An exchange launch is a barrier: before it, every tile
// runs its kernel steps up to its step of that launch.
#pragma once

#include <string>

#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/topology.hpp"
#include "velk_sim/simulator.hpp"

namespace velk_sim {

struct RunnableSimulation {
  Simulation simulation;
  velk_compiler::TensorValues outputs;  // by name, read back from their blocks; none after a fault
  std::uint64_t kernel_steps = 0;
  bool operator==(const RunnableSimulation&) const = default;
};

// Runs the program on the values of its inputs and weights (`given`, by name). Refuses, before
// anything runs, a value missing ("{name}: no value given") or of another size ("{name}: 12
// values given, its blocks hold 15").
[[nodiscard]] velk_compiler::Result<RunnableSimulation> simulate_runnable(const velk_compiler::RunnableProgram& program,
                                                                          const velk_exchange::Topology& topology,
                                                                          const velk_compiler::TensorValues& given,
                                                                          const SimulateOptions& options = {});

}  // namespace velk_sim
