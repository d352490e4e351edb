// The runnable plan's records shown and encoded.
#include "velk_compiler/runnable_program.hpp"

#include <bit>
#include <initializer_list>
#include <limits>
#include <string>

#include "text.hpp"

namespace velk_compiler {
namespace {

std::uint32_t low_word(std::size_t value) { return static_cast<std::uint32_t>(value & 0xFFFFFFFFu); }

// Writes a header command with the phase, epoch and row length, then packs the row's words eight
// to a command; the last command is zero-padded. For example, a 10-word row gives the header plus
// two commands, and the second holds words 8 and 9 followed by six zeros.
void append_row(std::vector<EncodedTileCommand>& commands, const ExchangeStep& step) {
  commands.push_back(
      {{TILE_COMMAND_EXCHANGE_ROW, low_word(step.phase), low_word(step.epoch), low_word(step.row.size()), 0, 0, 0, 0}});
  for (std::size_t i = 0; i < step.row.size(); i += 8) {
    EncodedTileCommand words{};
    for (std::size_t w = 0; w < 8 && i + w < step.row.size(); ++w) words.words[w] = step.row[i + w];
    commands.push_back(words);
  }
}

// Each kernel step takes two commands. The first carries the op, kernel, output address, rows,
// columns, inner and the accumulate flag. The second carries epsilon's bit pattern, both strides,
// the operand count, up to two operand addresses and panel_columns.
void append_kernel(std::vector<EncodedTileCommand>& commands, const KernelStep& step) {
  commands.push_back({{TILE_COMMAND_KERNEL_STEP, low_word(step.op.index), static_cast<std::uint32_t>(step.kernel),
                       step.output, step.rows, step.columns, step.inner, step.accumulate ? 1u : 0u}});
  EncodedTileCommand arguments{{TILE_COMMAND_KERNEL_ARGUMENTS, std::bit_cast<std::uint32_t>(step.epsilon),
                                step.output_stride, step.operand_stride, low_word(step.operands.size()), 0, 0,
                                step.panel_columns}};
  // Words 5 and 6 take the first two operand addresses; with a single operand, word 6 stays 0.
  // Word 4 still holds the full operand count.
  for (std::size_t i = 0; i < step.operands.size() && i < 2; ++i) arguments.words[5 + i] = step.operands[i];
  commands.push_back(arguments);
}

// a · b · ..., or the largest 64-bit value where the product would not fit.
std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
  // The product is checked before each multiplication: product > max / factor means product ·
  // factor would pass the 64-bit maximum. For example, 2^33 then 2^32 saturates, because 2^33 >
  // 2^32 − 1. A zero factor skips the check and makes the result 0. An empty list gives 1.
  std::uint64_t product = 1;
  for (const std::uint64_t factor : factors) {
    if (factor != 0 && product > std::numeric_limits<std::uint64_t>::max() / factor) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    product *= factor;
  }
  return product;
}

// Where a strided copy's rows reach: (rows − 1) row strides and one row, in bytes.
std::uint64_t strided_bytes(std::uint64_t rows, std::uint64_t stride, std::uint64_t columns) {
  // With no rows the copy reaches nothing. For example, 3 rows with stride 10 and 4 columns give
  // 2·10 + 4 = 24 words, or 96 bytes.
  if (rows == 0) return 0;
  const std::uint64_t words = saturating_product({rows - 1, stride});
  // If adding the columns would wrap, the already huge word count is kept as it is, and the final
  // ×4 then saturates.
  return saturating_product({words > std::numeric_limits<std::uint64_t>::max() - columns ? words : words + columns, 4});
}

// Every message states the rule that should have held, after the "invariant broken: " prefix.
std::unexpected<CompileError> broken(const std::string& what) {
  return std::unexpected(CompileError::graph("invariant broken: " + what));
}

// Whether [address, address + bytes) lies inside [base, limit).
bool inside(const KernelExtent& extent, std::uint32_t base, std::uint32_t limit) {
  // address ≤ limit is tested before limit − address is taken, so the 32-bit subtraction never
  // wraps. An extent may end exactly at limit. A saturated byte count never fits.
  return extent.address >= base && extent.address <= limit && extent.bytes <= limit - extent.address;
}

// Checks each placement in turn: that it sits at its tensor's index, then each block's tile, its
// bounds in the matrix, and its rows · columns · 4 bytes within the data window. The first broken
// rule is returned.
Result<void> verify_placements(const RunnableProgram& program) {
  const CompilerOptions& options = program.options;
  for (std::size_t p = 0; p < program.placements.size(); ++p) {
    const TensorPlacement& placement = program.placements[p];
    if (placement.tensor.index != p) return broken("placement " + std::to_string(p) + " is of its own tensor");
    for (std::size_t b = 0; b < placement.blocks.size(); ++b) {
      const TensorBlock& block = placement.blocks[b];
      const std::string where = " (block " + std::to_string(b) + " of " + placement.name + ")";
      if (block.tile >= options.tile_count) return broken("a block lies on a tile of the chip" + where);
      // The row and column sums are done in 64 bits, so a block near the 32-bit range cannot wrap
      // and pass.
      if (std::uint64_t{block.first_row} + block.rows > placement.rows ||
          std::uint64_t{block.first_column} + block.columns > placement.columns) {
        return broken("a block lies inside its tensor's matrix" + where);
      }
      const KernelExtent extent{block.address, saturating_product({block.rows, block.columns, 4})};
      if (!inside(extent, options.data_base, options.data_limit)) {
        return broken("a block lies inside the data window" + where);
      }
    }
  }
  return {};
}

// Walks one tile's steps against a cursor over the program's launches, given as (exchange index,
// epoch). Each exchange step must match the next launch, and kernel steps may fall between them.
// For example, if the exchanges are phase 2 with two epochs, phase 5 with none and phase 7 with
// one, the tile's exchange steps must be (2,0), (2,1), (7,0).
Result<void> verify_tile_program(const RunnableProgram& program, const RunnableTileProgram& tile_program) {
  const CompilerOptions& options = program.options;
  std::size_t phase = 0;
  std::size_t epoch = 0;
  // Moves the cursor past exhausted phases and phases with no epochs, so it always rests on a real
  // launch or past the end.
  const auto next_launch = [&]() {
    while (phase < program.exchanges.size() && epoch >= program.exchanges[phase].epochs.size()) {
      ++phase;
      epoch = 0;
    }
  };
  next_launch();
  for (std::size_t s = 0; s < tile_program.steps.size(); ++s) {
    const std::string where = " (tile " + std::to_string(tile_program.tile) + ", step " + std::to_string(s) + ")";
    if (const auto* exchange = std::get_if<ExchangeStep>(&tile_program.steps[s])) {
      if (phase >= program.exchanges.size() || exchange->phase != program.exchanges[phase].phase ||
          exchange->epoch != epoch) {
        return broken("a tile's exchange steps are the rounds' launches in order" + where);
      }
      ++epoch;
      next_launch();
      continue;
    }
    const KernelStep& step = std::get<KernelStep>(tile_program.steps[s]);
    // The kind is range-checked and the operand count matched before kernel_extents runs, because
    // kernel_extents indexes the operands by position.
    if (static_cast<std::size_t>(step.kernel) >= value_names(step.kernel).size() ||
        step.operands.size() != kernel_operands(step.kernel)) {
      return broken("a kernel step is a known kernel with the operands it reads" + where);
    }
    for (const KernelExtent& extent : kernel_extents(step)) {
      // Each extent must lie wholly in one window. An extent that straddles the data and exchange
      // windows fails both tests.
      if (!inside(extent, options.data_base, options.data_limit) &&
          !inside(extent, options.exchange_base, options.exchange_limit)) {
        return broken("a kernel step's output and operands lie inside one window" + where);
      }
    }
  }
  // Stopping early is also refused, so every tile takes part in every launch.
  if (phase < program.exchanges.size()) {
    return broken("a tile's exchange steps are the rounds' launches in order (tile " +
                  std::to_string(tile_program.tile) + " stops before round " +
                  std::to_string(program.exchanges[phase].phase) + ")");
  }
  return {};
}

}  // namespace

// Byte extents for the output and each operand. For a MatMul with rows 4, columns 8 and inner 16,
// the output is 128 bytes, the left operand 256 and the right operand 512. Softmax uses inner as a
// third dimension. Kinds not named here size every operand like the output.
std::vector<KernelExtent> kernel_extents(const KernelStep& step) {
  const std::uint64_t rows = step.rows;
  const std::uint64_t columns = step.columns;
  switch (step.kernel) {
    case KernelKind::Copy:
      return {{step.output, strided_bytes(rows, step.output_stride, columns)},
              {step.operands[0], strided_bytes(rows, step.operand_stride, columns)}};
    case KernelKind::MatMul:
      return {{step.output, saturating_product({rows, columns, 4})},
              {step.operands[0], saturating_product({rows, step.inner, 4})},
              {step.operands[1], saturating_product({step.inner, columns, 4})}};
    case KernelKind::Softmax: {
      const std::uint64_t bytes = saturating_product({rows, columns, step.inner, 4});
      return {{step.output, bytes}, {step.operands[0], bytes}};
    }
    default: break;
  }
  const std::uint64_t bytes = saturating_product({rows, columns, 4});
  std::vector<KernelExtent> extents{{step.output, bytes}};
  for (const std::uint32_t operand : step.operands) extents.push_back({operand, bytes});
  return extents;
}

Result<void> verify_runnable_program(const RunnableProgram& program) {
  // The checks run in this order: tile count, program order, placements, then each tile's steps.
  // The first failure is returned.
  if (program.tile_programs.size() != program.options.tile_count) return broken("one program per tile");
  for (std::size_t t = 0; t < program.tile_programs.size(); ++t) {
    if (program.tile_programs[t].tile != t) return broken("tile program " + std::to_string(t) + " is of its own tile");
  }
  if (auto placed = verify_placements(program); !placed) return placed;
  for (const RunnableTileProgram& tile_program : program.tile_programs) {
    if (auto verified = verify_tile_program(program, tile_program); !verified) return verified;
  }
  return {};
}

// Produces one command plus one per started group of eight row words for each exchange, two for
// each kernel, and one end marker.
std::vector<EncodedTileCommand> runnable_tile_commands(const RunnableTileProgram& program) {
  std::vector<EncodedTileCommand> commands;
  for (const RunnableStep& step : program.steps) {
    if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
      append_row(commands, *exchange);
    } else {
      append_kernel(commands, std::get<KernelStep>(step));
    }
  }
  commands.push_back({{TILE_COMMAND_END, 0, 0, 0, 0, 0, 0, 0}});
  return commands;
}

// Totals the exchange cost over every lowered phase. Each destination tile of a group is credited
// group.bytes / 4 received words, and destination tiles outside the chip are skipped.
RunnableSummary summarize_runnable(const RunnableProgram& program) {
  RunnableSummary summary;
  summary.tiles = program.options.tile_count;
  summary.rounds = program.rounds;
  std::vector<std::uint64_t> received(program.options.tile_count, 0);
  for (const LoweredExchangePhase& lowered : program.exchanges) {
    summary.launches += lowered.cost.launches;
    summary.exchange_cycles += lowered.cost.estimated_cycles;
    summary.payload_words += lowered.cost.payload_words;
    for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
      for (const LoweredExchangeGroup& group : epoch.groups) {
        for (const std::uint16_t tile : group.destination_tiles) {
          if (tile < received.size()) received[tile] += group.bytes / 4;
        }
      }
    }
  }
  for (std::uint16_t t = 0; t < received.size(); ++t) {
    // The strict comparison keeps the lowest tile on ties. A receiver with zero words never
    // replaces the summary's starting value.
    if (received[t] > summary.busiest_receiver_words) {
      summary.busiest_receiver_words = received[t];
      summary.busiest_receiver = t;
    }
  }
  for (const RunnableTileProgram& tile_program : program.tile_programs) {
    for (const RunnableStep& step : tile_program.steps)
      summary.kernel_steps += std::holds_alternative<KernelStep>(step);
  }
  for (std::uint16_t t = 0; t < program.peak_sram.size(); ++t) {
    // As with receivers, ties in peak SRAM keep the lowest tile.
    if (program.peak_sram[t] > summary.peak_sram) {
      summary.peak_sram = program.peak_sram[t];
      summary.peak_tile = t;
    }
  }
  return summary;
}

// Takes the name from value_names at the enum's numeric position.
std::string_view plan_name(Plan plan) { return value_names(plan)[static_cast<std::size_t>(plan)]; }
std::ostream& operator<<(std::ostream& out, Plan plan) { return out << plan_name(plan); }
std::ostream& operator<<(std::ostream& out, KernelKind kind) {
  return out << value_names(kind)[static_cast<std::size_t>(kind)];
}
std::ostream& operator<<(std::ostream& out, const KernelStep& step) { return print_record(out, step); }
std::ostream& operator<<(std::ostream& out, const TensorBlock& block) { return print_record(out, block); }

}  // namespace velk_compiler
