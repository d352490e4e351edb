// The runnable plan's records shown and encoded.
#include "velk_compiler/runnable_program.hpp"

#include <bit>

#include "text.hpp"

namespace velk_compiler {
namespace {

std::uint32_t low_word(std::size_t value) { return static_cast<std::uint32_t>(value & 0xFFFFFFFFu); }

void append_row(std::vector<EncodedTileCommand>& commands, const ExchangeStep& step) {
  commands.push_back(
      {{TILE_COMMAND_EXCHANGE_ROW, low_word(step.phase), low_word(step.epoch), low_word(step.row.size()), 0, 0, 0, 0}});
  for (std::size_t i = 0; i < step.row.size(); i += 8) {
    EncodedTileCommand words{};
    for (std::size_t w = 0; w < 8 && i + w < step.row.size(); ++w) words.words[w] = step.row[i + w];
    commands.push_back(words);
  }
}

void append_kernel(std::vector<EncodedTileCommand>& commands, const KernelStep& step) {
  commands.push_back({{TILE_COMMAND_KERNEL_STEP, low_word(step.op.index), static_cast<std::uint32_t>(step.kernel),
                       step.output, step.rows, step.columns, step.inner, step.accumulate ? 1u : 0u}});
  EncodedTileCommand arguments{{TILE_COMMAND_KERNEL_ARGUMENTS, std::bit_cast<std::uint32_t>(step.epsilon),
                                step.output_stride, step.operand_stride, low_word(step.operands.size()), 0, 0,
                                step.panel_columns}};
  for (std::size_t i = 0; i < step.operands.size() && i < 2; ++i) arguments.words[5 + i] = step.operands[i];
  commands.push_back(arguments);
}

}  // namespace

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
    if (program.peak_sram[t] > summary.peak_sram) {
      summary.peak_sram = program.peak_sram[t];
      summary.peak_tile = t;
    }
  }
  return summary;
}

std::string_view plan_name(Plan plan) { return value_names(plan)[static_cast<std::size_t>(plan)]; }
std::ostream& operator<<(std::ostream& out, Plan plan) { return out << plan_name(plan); }
std::ostream& operator<<(std::ostream& out, KernelKind kind) {
  return out << value_names(kind)[static_cast<std::size_t>(kind)];
}
std::ostream& operator<<(std::ostream& out, const KernelStep& step) { return print_record(out, step); }
std::ostream& operator<<(std::ostream& out, const TensorBlock& block) { return print_record(out, block); }

}  // namespace velk_compiler
