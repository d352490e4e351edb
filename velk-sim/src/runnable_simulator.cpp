// The runnable plan's programs run: loads, kernel steps between the launches, read-backs.
#include "velk_sim/runnable_simulator.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "exchange_launch.hpp"
#include "fault_sink.hpp"
#include "tile_memory.hpp"
#include "velk_compiler/kernels.hpp"
#include "velk_exchange/data_path.hpp"
#include "velk_io/text_format.hpp"

namespace velk_sim {
namespace {

namespace vc = velk_compiler;
using vc::KernelKind;
using vc::KernelStep;

// Floats move as raw bytes, 4 per value, which is why addresses throughout this file step by 4 ×
// elements.
std::vector<float> read_floats(TileMemory& memory, std::uint64_t address, std::size_t count) {
  std::vector<float> values(count);
  memory.read(address, std::as_writable_bytes(std::span(values)));
  return values;
}

void write_floats(TileMemory& memory, std::uint64_t address, std::span<const float> values) {
  memory.write(address, std::as_bytes(values));
}

// Why the step cannot run on a tile: a kernel this simulator does not know, operands other
// than its kernel reads, or a range past the tile's memory; nothing when it can.
std::optional<std::string> refusal_of(const KernelStep& step) {
  // The checks run in order: the kernel value must be one the enumeration names, and the operand
  // count must match. Then each extent, output first and operands after, must end within the
  // tile's memory.
  const auto kind = static_cast<std::size_t>(step.kernel);
  if (kind >= vc::value_names(step.kernel).size()) return "kernel " + std::to_string(kind) + " is no kernel";
  if (step.operands.size() != vc::kernel_operands(step.kernel)) {
    return "it has " + std::to_string(step.operands.size()) + " operands, its kernel reads " +
           std::to_string(vc::kernel_operands(step.kernel));
  }
  const std::vector<vc::KernelExtent> extents = vc::kernel_extents(step);
  for (std::size_t i = 0; i < extents.size(); ++i) {
    // Written as bytes > limit − min(address, limit), so no sum can overflow. An address at or
    // past the limit leaves 0 bytes of room, so any nonzero extent there is refused.
    if (extents[i].bytes > velk_exchange::TILE_MEMORY_LIMIT -
                               std::min<std::uint64_t>(extents[i].address, velk_exchange::TILE_MEMORY_LIMIT)) {
      return std::string(i == 0 ? "its output" : "an operand") + " at " +
             velk_io::hex(static_cast<std::uint32_t>(extents[i].address)) + " runs " +
             std::to_string(extents[i].bytes) + " bytes past the tile's memory";
    }
  }
  return std::nullopt;
}

// A product's left operand as one rows × inner matrix: its panels side by side. Each element
// still sums its products in ascending order, so the panels need not be multiplied apart.
std::vector<float> dense_left_operand(std::vector<float> panels, const KernelStep& step) {
  const std::size_t inner = step.inner;
  const std::size_t width = step.panel_columns;
  // A zero width, or one covering all of inner, means the operand is a single panel that is
  // already rows × inner row-major.
  if (width == 0 || width >= inner) return panels;
  std::vector<float> dense(panels.size());
  std::size_t from = 0;
  // Panels are stored one after another, each rows × columns row-major, and panel k fills columns
  // [k × width, k × width + columns) of every row. For example, with rows 2, inner 5 and width 2,
  // the panels are 2, 2 and 1 wide and hold 4, 4 and 2 floats. The last panel's two floats land at
  // column 4 of rows 0 and 1.
  for (std::size_t first = 0; first < inner; first += width) {
    const std::size_t columns = std::min(width, inner - first);
    for (std::size_t r = 0; r < step.rows; ++r, from += columns) {
      std::copy_n(panels.begin() + static_cast<std::ptrdiff_t>(from), columns,
                  dense.begin() + static_cast<std::ptrdiff_t>(r * inner + first));
    }
  }
  return dense;
}

// Every case except Copy reads its operands whole before writing the output. An output that
// overlaps an operand therefore changes nothing the step reads. Copy goes row by row instead.
void run_step(const KernelStep& step, TileMemory& memory) {
  const std::size_t rows = step.rows;
  const std::size_t columns = step.columns;
  const std::size_t elements = rows * columns;
  switch (step.kernel) {
    case KernelKind::Copy:
      // Strides are in floats, so rows lie stride × 4 bytes apart; this lets a block be copied out
      // of, or into, a wider tensor.
      for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<float> row =
            read_floats(memory, step.operands[0] + std::uint64_t{r} * step.operand_stride * 4, columns);
        write_floats(memory, step.output + std::uint64_t{r} * step.output_stride * 4, row);
      }
      return;
    case KernelKind::MatMul: {
      const std::vector<float> a = dense_left_operand(read_floats(memory, step.operands[0], rows * step.inner), step);
      const std::vector<float> b = read_floats(memory, step.operands[1], std::size_t{step.inner} * columns);
      // With accumulate set, the product is added to the output's current values rather than to
      // zeros.
      std::vector<float> c =
          step.accumulate ? read_floats(memory, step.output, elements) : std::vector<float>(elements, 0.0F);
      // Adds a × b into c; the three are row-major with row strides inner, columns and columns.
      vc::matmul_accumulate(a.data(), step.inner, b.data(), columns, c.data(), columns, rows, step.inner, columns);
      write_floats(memory, step.output, c);
      return;
    }
    case KernelKind::Transpose: {
      const std::vector<float> in = read_floats(memory, step.operands[0], elements);
      std::vector<float> out(elements);
      for (std::size_t r = 0; r < rows; ++r) {
        // Element (r, c) of the rows × columns input goes to (c, r) of a columns × rows output.
        // For example, with rows 2 and columns 3, input index 1 (r 0, c 1) lands at 1 × 2 + 0 = 2.
        for (std::size_t c = 0; c < columns; ++c) out[c * rows + r] = in[r * columns + c];
      }
      write_floats(memory, step.output, out);
      return;
    }
    case KernelKind::Softmax: {
      // Softmax reads rows × columns × inner floats and hands columns and inner to the kernel
      // unchanged.
      std::vector<float> values = read_floats(memory, step.operands[0], elements * step.inner);
      vc::softmax_lines_in_place(values, columns, step.inner);
      write_floats(memory, step.output, values);
      return;
    }
    case KernelKind::LayerNorm: {
      const std::vector<float> in = read_floats(memory, step.operands[0], elements);
      std::vector<float> out(elements);
      vc::layer_norm_rows(in, out, columns, step.epsilon);
      write_floats(memory, step.output, out);
      return;
    }
    // Every other kind is elementwise over rows × columns floats. With one operand it is gelu, the
    // erf gelu, or otherwise relu; with two it is add, subtract, multiply, or otherwise divide.
    // refusal_of has already matched the operand count to the kernel.
    default: break;
  }
  std::vector<float> out(elements);
  const std::vector<float> left = read_floats(memory, step.operands[0], elements);
  if (step.operands.size() == 1) {
    switch (step.kernel) {
      case KernelKind::Gelu: vc::gelu_elements(left, out); break;
      case KernelKind::GeluErf: vc::gelu_erf_elements(left, out); break;
      default: vc::relu_elements(left, out); break;
    }
  } else {
    const std::vector<float> right = read_floats(memory, step.operands[1], elements);
    switch (step.kernel) {
      case KernelKind::Add: vc::add_elements(left, right, out); break;
      case KernelKind::Sub: vc::subtract_elements(left, right, out); break;
      case KernelKind::Mul: vc::multiply_elements(left, right, out); break;
      default: vc::divide_elements(left, right, out); break;
    }
  }
  write_floats(memory, step.output, out);
}

// Holds the run's state: one memory per tile and, per tile, a cursor into its program's steps.
// Kernel steps advance the cursor up to the next exchange step, and each launch then takes that
// exchange step from every tile. Loads must happen before run(), which consumes the object.
class RunnableRun {
 public:
  RunnableRun(const vc::RunnableProgram& program, const SimulateOptions& options, TileMap tiles)
      : program_(program),
        faults_(result_.simulation.faults, options.collect_all_faults),
        tiles_(std::move(tiles)),
        threads_(options.threads),
        memory_(program.options.tile_count),
        cursor_(program.options.tile_count, 0) {}

  // Copies each block row by row. Row r of a block is tensor element (first_row + r) × tensor
  // columns + first_column, and it is stored block.columns × 4 bytes after the block's previous
  // row, so every block is dense in tile memory.
  void load(const vc::TensorPlacement& placement, std::span<const float> values) {
    for (const vc::TensorBlock& block : placement.blocks) {
      for (std::uint32_t r = 0; r < block.rows; ++r) {
        const std::size_t first = std::size_t{block.first_row + r} * placement.columns + block.first_column;
        write_floats(memory_[block.tile], block.address + std::uint64_t{r} * block.columns * 4,
                     values.subspan(first, block.columns));
      }
    }
  }

  // For each lowered phase and each of its launches, every tile's kernels first run to its next
  // exchange step. That step must belong to this phase and launch, and its row then joins the
  // launch. After the last launch, the remaining kernels run. Totals add up every launch that ran,
  // and outputs are read only on a clean run.
  RunnableSimulation run() && {
    const std::uint16_t tiles = program_.options.tile_count;
    std::vector<const std::vector<std::uint32_t>*> rows(tiles, nullptr);
    for (const vc::LoweredExchangePhase& lowered : program_.exchanges) {
      for (std::size_t e = 0; e < lowered.epochs.size() && !faults_.stopped(); ++e) {
        // Kernels for all tiles run before any result is taken, possibly in parallel. take then
        // applies the results in tile order, so faults are found in the same order on any number
        // of threads.
        const std::vector<TileKernels> kernels = run_all_kernels(lowered.phase);
        for (std::uint16_t t = 0; t < tiles && !faults_.stopped(); ++t) {
          take(kernels[t]);
          if (faults_.stopped()) break;
          const vc::ExchangeStep* step = next_exchange(t);
          // If no step is left, or the next step belongs to another phase or launch, that is a
          // ProgramOrder fault. The tile then sits out the launch with a null row, and its cursor
          // stays where it is.
          if (step == nullptr || step->phase != lowered.phase || step->epoch != e) {
            fault(FaultKind::ProgramOrder, lowered.phase, e, t, "the tile's program has no step for this launch");
            rows[t] = nullptr;
            continue;
          }
          rows[t] = &step->row;
          // The cursor passes the exchange step, so the next run of kernels starts after it.
          ++cursor_[t];
        }
        if (faults_.stopped()) break;
        const LaunchOutcome outcome =
            run_launch(lowered.phase, e, lowered.epochs[e].cost.estimated_cycles, rows, tiles_, memory_, faults_);
        result_.simulation.launches.push_back(outcome.record);
      }
      if (faults_.stopped()) break;
    }
    const std::vector<TileKernels> kernels =
        faults_.stopped() ? std::vector<TileKernels>{} : run_all_kernels(program_.rounds);
    for (std::uint16_t t = 0; t < kernels.size() && !faults_.stopped(); ++t) {
      take(kernels[t]);
      // A tile whose cursor stops short of its program's end after its final kernels has halted at
      // an exchange step that no launch took.
      if (!faults_.stopped() && cursor_[t] < program_.tile_programs[t].steps.size()) {
        fault(FaultKind::ProgramOrder, program_.rounds, 0, t, "the tile's program has a launch no round runs");
      }
    }
    for (const LaunchRecord& launch : result_.simulation.launches) {
      result_.simulation.simulated_cycles += launch.simulated_cycles;
      result_.simulation.planned_cycles += launch.planned_cycles;
    }
    if (result_.simulation.clean()) read_outputs();
    return std::move(result_);
  }

 private:
  // The fault points at the tile's current step index; its cycle is 0, since no word is at fault.
  void fault(FaultKind kind, std::size_t round, std::size_t launch, std::uint16_t tile, std::string detail) {
    faults_.add(Fault{kind, round, launch, tile, static_cast<std::uint32_t>(cursor_[tile]), 0, std::move(detail)});
  }

  // Null at the program's end, or when the step at the cursor is not an exchange step.
  const vc::ExchangeStep* next_exchange(std::uint16_t tile) const {
    const std::vector<vc::RunnableStep>& steps = program_.tile_programs[tile].steps;
    if (cursor_[tile] >= steps.size()) return nullptr;
    return std::get_if<vc::ExchangeStep>(&steps[cursor_[tile]]);
  }

  // What one tile's kernel steps up to its next exchange step did.
  struct TileKernels {
    std::vector<Fault> faults;
    std::uint64_t steps = 0;
  };

  // The tile's kernel steps up to its next exchange step; the first fault ends them unless
  // every fault is collected.
  TileKernels run_kernels(std::uint16_t tile, std::size_t round) {
    TileKernels done;
    const std::vector<vc::RunnableStep>& steps = program_.tile_programs[tile].steps;
    // Unless every fault is collected, the loop ends after this tile's first fault, leaving the
    // cursor just past the refused step. A refused step is skipped, not run.
    while (cursor_[tile] < steps.size() && (faults_.collects_all() || done.faults.empty())) {
      const auto* step = std::get_if<KernelStep>(&steps[cursor_[tile]]);
      if (step == nullptr) break;
      if (std::optional<std::string> refused = refusal_of(*step)) {
        done.faults.push_back(Fault{FaultKind::KernelOutsideMemory, round, 0, tile,
                                    static_cast<std::uint32_t>(cursor_[tile]), 0, *refused});
      } else {
        run_step(*step, memory_[tile]);
        ++done.steps;
      }
      ++cursor_[tile];
    }
    return done;
  }

  // Every tile's kernel steps up to its next exchange step, the tiles spread over the threads:
  // a tile's steps touch its own memory and cursor alone.
  std::vector<TileKernels> run_all_kernels(std::size_t round) {
    const std::uint16_t tiles = program_.options.tile_count;
    std::vector<TileKernels> done(tiles);
    // At least one, and no more than the tiles (of which a program may have none).
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(threads_, tiles));
    const auto run_range = [&](std::size_t part) {
      // Each part takes a contiguous range of tiles; for example, 10 tiles on 3 threads give tiles
      // 0–2, 3–5 and 6–9.
      for (std::size_t t = tiles * part / threads; t < tiles * (part + 1) / threads; ++t) {
        done[t] = run_kernels(static_cast<std::uint16_t>(t), round);
      }
    };
    {
      // The jthreads join when this block ends, so done is complete before it is returned; part 0
      // runs on the calling thread.
      std::vector<std::jthread> helpers;
      for (std::size_t part = 1; part < threads; ++part) helpers.emplace_back(run_range, part);
      run_range(0);
    }
    return done;
  }

  // A tile's kernel results in the run, as if its steps had run just now (its steps ran before
  // any fault of its own ended them); a later tile's are taken only while the run goes on.
  void take(const TileKernels& kernels) {
    result_.kernel_steps += kernels.steps;
    for (const Fault& fault : kernels.faults) {
      // Stops adding once the sink has stopped, so without collect_all only the run's first fault
      // is kept; the tile's step count is still added.
      if (faults_.stopped()) return;
      faults_.add(fault);
    }
  }

  // The inverse of load: each block row is copied back to its place in a rows × columns vector,
  // and elements no block covers stay 0.
  void read_outputs() {
    for (const vc::TensorId output : program_.outputs) {
      const vc::TensorPlacement& placement = program_.placements[output.index];
      std::vector<float> values(std::size_t{placement.rows} * placement.columns);
      for (const vc::TensorBlock& block : placement.blocks) {
        for (std::uint32_t r = 0; r < block.rows; ++r) {
          const std::vector<float> row =
              read_floats(memory_[block.tile], block.address + std::uint64_t{r} * block.columns * 4, block.columns);
          std::memcpy(values.data() + std::size_t{block.first_row + r} * placement.columns + block.first_column,
                      row.data(), row.size() * sizeof(float));
        }
      }
      result_.outputs[placement.name] = std::move(values);
    }
  }

  const vc::RunnableProgram& program_;
  RunnableSimulation result_;
  FaultSink faults_;
  TileMap tiles_;
  std::size_t threads_;
  std::vector<TileMemory> memory_;
  // Per tile, the index of the next step to run. It is shared by the kernel steps and the
  // launches, and each entry is touched by one thread at a time.
  std::vector<std::size_t> cursor_;
};

}  // namespace

// Validates before anything runs. There must be one tile program per tile, and every block must
// sit on a tile of the chip, within tile memory and within its tensor. Every output must be a
// known placement, and every tile must have a place on the fabric. Then each loaded placement
// needs a value of exactly rows × columns floats; a placement not marked loaded is skipped.
vc::Result<RunnableSimulation> simulate_runnable(const vc::RunnableProgram& program,
                                                 const velk_exchange::Topology& topology, const vc::TensorValues& given,
                                                 const SimulateOptions& options) {
  const std::uint16_t tiles = program.options.tile_count;
  if (program.tile_programs.size() != tiles) {
    return std::unexpected(vc::CompileError::graph("the program has " + std::to_string(program.tile_programs.size()) +
                                                   " tile programs for " + std::to_string(tiles) + " tiles"));
  }
  for (const vc::TensorPlacement& placement : program.placements) {
    for (const vc::TensorBlock& block : placement.blocks) {
      // Computed in 64 bits, so an address plus the block's bytes cannot wrap.
      const std::uint64_t end = block.address + std::uint64_t{block.rows} * block.columns * 4;
      if (block.tile >= tiles || end > velk_exchange::TILE_MEMORY_LIMIT ||
          std::uint64_t{block.first_row} + block.rows > placement.rows ||
          std::uint64_t{block.first_column} + block.columns > placement.columns) {
        return std::unexpected(
            vc::CompileError::graph(placement.name + ": a block lies outside its tensor or the chip"));
      }
    }
  }
  for (const vc::TensorId output : program.outputs) {
    if (output.index >= program.placements.size()) {
      return std::unexpected(vc::CompileError::graph("unknown output tensor " + std::to_string(output.index)));
    }
  }
  std::expected<TileMap, std::uint16_t> mapped = map_tiles(topology, tiles);
  if (!mapped) {
    return std::unexpected(
        vc::CompileError::graph("tile " + std::to_string(mapped.error()) + " has no place on the fabric"));
  }
  // The run is built before the loads so that its tile memories exist to receive them; an error
  // while loading returns before anything runs.
  RunnableRun run(program, options, std::move(*mapped));
  for (const vc::TensorPlacement& placement : program.placements) {
    if (!placement.loaded) continue;
    const auto value = given.find(placement.name);
    if (value == given.end()) return std::unexpected(vc::CompileError::graph(placement.name + ": no value given"));
    const std::size_t holds = std::size_t{placement.rows} * placement.columns;
    if (value->second.size() != holds) {
      return std::unexpected(vc::CompileError::graph(placement.name + ": " + std::to_string(value->second.size()) +
                                                     " values given, its blocks hold " + std::to_string(holds)));
    }
    run.load(placement, value->second);
  }
  return std::move(run).run();
}

}  // namespace velk_sim
