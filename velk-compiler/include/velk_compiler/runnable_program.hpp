// The runnable plan: programs that compute their graph. Beside the shares plan (compile,
// build_program), which gives each destination one share of an operand and kernels without
// arithmetic, this plan lays every tensor out in blocks of whole elements and moves to each
// tile every piece of operand data its kernels read, so that running every tile's program
// computes the graph with the golden evaluation's bits.
//
// Tensors. A tensor is viewed as a matrix: its last dimension is the columns and the product of
// the others the rows (a tensor of one dimension is one row). The matrix is cut into rectangular
// blocks, each stored row-major and contiguous on one tile. Where every input, weight and output
// block lives is the program's load and read-back map.
//
// Rounds. The program runs in rounds: each is an exchange (one or more launches on the fabric,
// each carrying pieces of blocks into the receivers' exchange windows) followed by kernel steps
// on every tile. A kernel step reads its operands from staging (the pieces this round's exchange
// delivered) or from the data window, and writes the data window. Within a round the byte ranges
// written into one tile's exchange window are disjoint, and everything a round's exchange sends
// was written in an earlier round.
//
// Matrix products keep the output block on its tile and stream the inner dimension in chunks:
// the first chunk's step starts every sum from +0, each later one continues it, so every element
// sums in ascending order exactly as the evaluation does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <variant>
#include <vector>

#include "velk_compiler/exchange_lowering.hpp"
#include "velk_compiler/fields.hpp"
#include "velk_compiler/graph.hpp"
#include "velk_compiler/schedule.hpp"
#include "velk_compiler/tile_commands.hpp"
#include "velk_compiler/tile_program.hpp"

namespace velk_exchange {
struct Topology;
}

namespace velk_compiler {

// Which plan a compilation follows.
enum class Plan : std::uint8_t { Shares, Runnable };
constexpr std::array<std::string_view, 2> value_names(Plan) { return {"shares", "runnable"}; }

// One rectangle of a tensor's matrix, row-major and contiguous at `address` on `tile`.
struct TensorBlock {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  std::uint32_t first_column = 0;
  std::uint32_t columns = 0;
  bool operator==(const TensorBlock&) const = default;
};
constexpr auto describe(std::type_identity<TensorBlock>) {
  using B = TensorBlock;
  return describe_record<B>({.print = "TensorBlock",
                             .python = "TensorBlock",
                             .doc = "A rectangle of a tensor's matrix, row-major and contiguous at address on tile."},
                            field("tile", &B::tile), field("address", &B::address).shown(Form::Address),
                            field("first_row", &B::first_row), field("rows", &B::rows),
                            field("first_column", &B::first_column), field("columns", &B::columns));
}

// Where a tensor lives: its matrix (rows × columns) and the blocks that cover it, ordered by
// first row, then first column.
struct TensorPlacement {
  TensorId tensor;
  std::string name;
  bool loaded = false;  // an input or weight: its values are loaded into its blocks before the first round
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<TensorBlock> blocks;
  bool operator==(const TensorPlacement&) const = default;
};
constexpr auto describe(std::type_identity<TensorPlacement>) {
  using P = TensorPlacement;
  return describe_record<P>(
      {.print = "TensorPlacement",
       .python = "TensorPlacement",
       .doc = "Where a tensor lives: its matrix (the last dimension its columns) and the blocks covering it."},
      field("tensor", &P::tensor), field("name", &P::name),
      field("loaded", &P::loaded, "An input or weight, loaded into its blocks before the first round."),
      field("rows", &P::rows), field("columns", &P::columns),
      field("blocks", &P::blocks, "Ordered by first row, then first column."));
}

// What a kernel step computes. Every operand and the output are row-major matrices at their
// addresses; `rows`, `columns` and `inner` are their extents as each kind states.
enum class KernelKind : std::uint8_t {
  Copy,       // output (rows × columns, row stride output_stride) = operand 0 (row stride operand_stride)
  MatMul,     // output (rows × columns) = [output +] operand 0 (rows × inner) · operand 1 (inner × columns);
              // operand 0 in panels of panel_columns columns when that is set
  Add,        // output = operand 0 + operand 1, rows × columns elements
  Sub,        // output = operand 0 − operand 1
  Mul,        // output = operand 0 · operand 1
  Div,        // output = operand 0 / operand 1
  Gelu,       // output = gelu(operand 0), tanh form
  GeluErf,    // output = gelu(operand 0), erf form
  Relu,       // output = relu(operand 0)
  LayerNorm,  // output = each of `rows` rows of `columns` normalised (epsilon)
  Softmax,    // output = operand 0 with each line of `columns` elements, `inner` apart, softmaxed;
              // `rows` groups of columns × inner elements
  Transpose,  // output (columns × rows) = operand 0 (rows × columns) transposed
};
constexpr std::array<std::string_view, 12> value_names(KernelKind) {
  return {"copy", "matmul",   "add",  "sub",        "mul",     "div",
          "gelu", "gelu_erf", "relu", "layer_norm", "softmax", "transpose"};
}

// The operands a kernel of the kind reads.
constexpr std::size_t kernel_operands(KernelKind kind) {
  switch (kind) {
    case KernelKind::MatMul:
    case KernelKind::Add:
    case KernelKind::Sub:
    case KernelKind::Mul:
    case KernelKind::Div: return 2;
    default: return 1;
  }
}

// One kernel launch on one tile, with everything it needs.
struct KernelStep {
  OpId op;  // the operation it serves
  KernelKind kernel = KernelKind::Copy;
  std::uint32_t output = 0;
  std::vector<std::uint32_t> operands;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t inner = 0;
  // MatMul: continue the sums the output holds (a later chunk) instead of starting from +0.
  bool accumulate = false;
  float epsilon = 0.0F;
  std::uint32_t output_stride = 0;   // Copy: elements between output rows
  std::uint32_t operand_stride = 0;  // Copy: elements between operand rows
  // MatMul: operand 0's columns come in panels of this many (the last one narrower), each
  // stored rows × its columns, row-major, one after the other; 0: one panel of all `inner`.
  std::uint32_t panel_columns = 0;
  bool operator==(const KernelStep&) const = default;
};
constexpr auto describe(std::type_identity<KernelStep>) {
  using K = KernelStep;
  return describe_record<K>(
      {.print = "Kernel",
       .python = "KernelStep",
       .doc = "One kernel launch with its output and operand addresses and its extents.",
       .tag = "kernel"},
      field("op", &K::op), field("kernel", &K::kernel), field("output", &K::output).shown(Form::Address),
      field("operands", &K::operands).shown(Form::Address), field("rows", &K::rows), field("columns", &K::columns),
      field("inner", &K::inner), field("accumulate", &K::accumulate), field("epsilon", &K::epsilon),
      field("output_stride", &K::output_stride), field("operand_stride", &K::operand_stride),
      field("panel_columns", &K::panel_columns,
            "MatMul: operand 0's columns in panels of this many, each rows × its columns, one after the other; "
            "0: one panel."));
}

// A byte range a kernel step writes or reads.
struct KernelExtent {
  std::uint64_t address = 0;
  std::uint64_t bytes = 0;  // the largest 64-bit value where the true size would not fit
};

// The ranges the step touches, the output's first, then each operand's in order: a copy's
// from its first row to the end of its last, strides between. The step must have the operands
// its kernel reads (kernel_operands).
[[nodiscard]] std::vector<KernelExtent> kernel_extents(const KernelStep& step);

using RunnableStep = std::variant<ExchangeStep, KernelStep>;

// One tile's program: in each round, one exchange step per launch of the round (its row, or the
// idle row), then its kernel steps. ExchangeStep::phase is the round.
struct RunnableTileProgram {
  std::uint16_t tile = 0;
  std::vector<RunnableStep> steps;
  bool operator==(const RunnableTileProgram&) const = default;
};
constexpr auto describe(std::type_identity<RunnableTileProgram>) {
  return describe_record<RunnableTileProgram>(
      {.print = "RunnableTileProgram", .python = "RunnableTileProgram", .doc = "One tile's ordered program."},
      field("tile", &RunnableTileProgram::tile),
      field("steps", &RunnableTileProgram::steps, "ExchangeStep and KernelStep records in order."));
}

struct RunnableProgram {
  CompilerOptions options;
  std::vector<TensorPlacement> placements;  // one per tensor, in tensor order
  std::vector<TensorId> outputs;            // the graph's outputs, read back through their placements
  // One per round with an exchange; phase = the round. Its launches keep their costs and their
  // groups' tiles, bytes and sender rows; every tile's row of a launch is in its program alone
  // (tile_rows and receivers are empty).
  std::vector<LoweredExchangePhase> exchanges;
  std::size_t rounds = 0;
  // One per tile; runnable_tile_commands gives a tile's command stream, encoded when it is
  // written rather than held beside the program.
  std::vector<RunnableTileProgram> tile_programs;
  // Per tile: the highest end of its regions, counted from the lower of the two window bases.
  std::vector<std::uint32_t> peak_sram;
  bool operator==(const RunnableProgram&) const = default;
};

// The fields the load and read-back map (io_map.json) holds.
constexpr auto describe(std::type_identity<RunnableProgram>) {
  return describe_record<RunnableProgram>(
      {.print = "RunnableProgram"},
      field("placements", &RunnableProgram::placements, "One per tensor, in tensor order."),
      field("outputs", &RunnableProgram::outputs, "The graph's outputs, read back through their placements."));
}

// A runnable program's figures.
struct RunnableSummary {
  std::uint16_t tiles = 0;
  std::size_t rounds = 0;
  std::uint64_t launches = 0;
  std::uint64_t exchange_cycles = 0;  // the launches' planned cycles added up
  std::uint64_t payload_words = 0;    // counted once per multicast group
  // The words the tile that receives most receives: it takes one a cycle, so no exchange of
  // these pieces can take fewer cycles.
  std::uint64_t busiest_receiver_words = 0;
  std::uint16_t busiest_receiver = 0;
  std::uint64_t kernel_steps = 0;
  std::uint32_t peak_sram = 0;  // the highest of the tiles' peaks
  std::uint16_t peak_tile = 0;
  bool operator==(const RunnableSummary&) const = default;
};
constexpr auto describe(std::type_identity<RunnableSummary>) {
  using S = RunnableSummary;
  return describe_record<S>(
      {.print = "RunnableSummary", .python = "RunnableSummary"}, field("tiles", &S::tiles), field("rounds", &S::rounds),
      field("launches", &S::launches),
      field("exchange_cycles", &S::exchange_cycles, "The launches' planned cycles added up."),
      field("payload_words", &S::payload_words, "Counted once per multicast group."),
      field("busiest_receiver_words", &S::busiest_receiver_words,
            "The words the tile that receives most receives: the exchange's lower bound in cycles."),
      field("busiest_receiver", &S::busiest_receiver), field("kernel_steps", &S::kernel_steps),
      field("peak_sram", &S::peak_sram, "The highest of the tiles' peaks, from the lower window base."),
      field("peak_tile", &S::peak_tile));
}
[[nodiscard]] RunnableSummary summarize_runnable(const RunnableProgram& program);

// Checks, from the program's records alone, what the runnable plan promises: one program per
// tile, in tile order; placements in tensor order, each block inside its tensor's matrix, on a
// tile of the chip and inside the data window; every tile's exchange steps exactly the rounds'
// launches, in order; every kernel step a known kernel with the operands it reads, its output
// and each operand wholly inside the data window or wholly inside the exchange window. The
// first broken invariant is a Graph error "invariant broken: <what and where>".
[[nodiscard]] Result<void> verify_runnable_program(const RunnableProgram& program);

// Compiles the graph in the runnable plan, all the way to every tile's commands. Refuses a kind
// the plan does not cover by name ("{op}: the runnable plan has no kernel for {kind}"), and a
// graph that does not fit with the tensor, the tile and the bytes missing.
[[nodiscard]] Result<RunnableProgram> build_runnable_program(const Graph& graph, const CompilerOptions& options,
                                                             const velk_exchange::Topology& topology);

// The program's stream of commands (tile_commands.hpp), closed by the end command.
[[nodiscard]] std::vector<EncodedTileCommand> runnable_tile_commands(const RunnableTileProgram& program);

std::string_view plan_name(Plan plan);
std::ostream& operator<<(std::ostream& out, Plan plan);
std::ostream& operator<<(std::ostream& out, KernelKind kind);
std::ostream& operator<<(std::ostream& out, const KernelStep& step);
std::ostream& operator<<(std::ostream& out, const TensorBlock& block);

}  // namespace velk_compiler
