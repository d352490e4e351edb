// velkc, the command-line compiler. This file only wires options to library calls: CLI11
// parses the command line, the compiler builds the program, velk-io reads and writes files,
// velk-onnx reads ONNX models, and velk-views decodes, summarises and draws. Exit status: 0 on
// success, 1 when compilation fails, 2 for a usage error or an input that cannot be read or is
// not supported.
//
// A graph comes from the encoder (--encoder [dims] [--layers N]), a graph file (--graph FILE)
// or an ONNX model (--onnx FILE [--drop-batch] [--gelu-erf-as-tanh]):
//   velkc graph   GRAPH [--out FILE]                                write a graph file
//   velkc compile GRAPH [compiler options] [--quiet]
//                 [--out DIR] [--trace FILE [--trace-tiles RANGES] [--trace-phases RANGES]]
//                 [--report FILE.html]
//   velkc sweep   GRAPH (dimensions as lists) [--tiles LIST] [windows] [--report FILE.html]
//                 [--no-times]                                      tabulate configurations, on every core
//   velkc run     GRAPH [--input NAME=FILE.npy ...] --out DIR [--threads N] [--quiet]
//                                                                   evaluate on the host: DIR/<output>.npy
//   velkc disasm  [WORD ...] | --schedule FILE --tile N              decode instruction words
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "velk_compiler/compile.hpp"
#include "velk_compiler/compile_summary.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/evaluate.hpp"
#include "velk_compiler/program.hpp"
#include "velk_compiler/reference.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_exchange/topology.hpp"
#include "velk_io/velk_io.hpp"
#include "velk_log/stderr_subscriber.hpp"
#include "velk_onnx/onnx_import.hpp"
#include "velk_sim/runnable_simulator.hpp"
#include "velk_sim/simulator.hpp"
#include "velk_views/velk_views.hpp"

namespace {

// Exit statuses carried by Failure. main returns 0 itself on success and maps a command-line parse
// error to EXIT_USAGE.
constexpr int EXIT_COMPILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Beyond this size the trace viewers slow down badly; velkc then says how to write a part.
constexpr std::uint64_t LARGE_TRACE_BYTES = std::uint64_t{16} << 20;

// The windows of the default compiler options, as the help text shows them.
const std::string DEFAULT_EXCHANGE_WINDOW = velk_io::hex(velk_compiler::CompilerOptions{}.exchange_base) + ":" +
                                            velk_io::hex(velk_compiler::CompilerOptions{}.exchange_limit);
const std::string DEFAULT_DATA_WINDOW = velk_io::hex(velk_compiler::CompilerOptions{}.data_base) + ":" +
                                        velk_io::hex(velk_compiler::CompilerOptions{}.data_limit);

// A failed step: what to print on standard error and the exit status it calls for.
struct Failure {
  // main returns status as the exit code and prints message after "velkc: ", adding a newline
  // unless the message already ends in one.
  int status;
  std::string message;
};

// Every step of a command returns a Step. A caller passes the first Failure up unchanged, so the
// step that failed decides the status and the text.
template <class T>
using Step = std::expected<T, Failure>;

// Files that cannot be read, parsed or written, and bad option values, become exit status 2 with
// velk_io's message.
Failure usage(const velk_io::IoError& error) { return Failure{EXIT_USAGE, velk_io::to_string(error)}; }

Failure compile_failed(const velk_compiler::CompileError& error) {
  return Failure{EXIT_COMPILE_FAILED, velk_compiler::to_string(error)};
}

// "-" for a file to read or write is standard input or output, as command-line tools have it.
constexpr std::string_view STANDARD_STREAM = "-";

// The whole text of the file, or of standard input for "-".
[[nodiscard]] velk_io::Result<std::string> read_input(const std::string& path) {
  // A named file is read whole with velk_io; "-" reads standard input to its end.
  if (path != STANDARD_STREAM) return velk_io::read_file(path);
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Where the messages of a run go: standard output, unless a file is written there.
std::ostream& messages_stream(std::initializer_list<std::string_view> outputs) {
  // If any output goes to "-", messages go to standard error so they do not mix with the file's
  // bytes. For example, --trace - sends the "wrote" lines and the summary to std::cerr.
  const bool to_stdout = std::find(outputs.begin(), outputs.end(), STANDARD_STREAM) != outputs.end();
  return to_stdout ? std::cerr : std::cout;
}

// Where the graph comes from: the built-in encoder block, a graph file or an ONNX model.
struct GraphSource {
  // The encoder dimensions stay text until used. load_graph_and_weights and
  // add_deterministic_weights read one number each; sweep_graphs reads a list. The defaults appear
  // in the help through capture_default_str.
  bool encoder = false;
  std::string file;
  std::string onnx;
  velk_onnx::ImportOptions import;
  std::string sequence = "32";
  std::string hidden = "64";
  std::string heads = "4";
  std::string feed_forward = "256";
  std::string layers = "1";
};

// With `lists`, each encoder dimension takes a comma-separated list of values (velkc sweep).
void add_graph_options(CLI::App& command, GraphSource& source, bool lists = false) {
  // --encoder, --graph and --onnx exclude one another, so CLI11 refuses any two together before
  // any step runs.
  CLI::Option* encoder = command.add_flag("--encoder", source.encoder, "use the built-in encoder block");
  CLI::Option* file =
      command.add_option("--graph", source.file, "read the graph from a graph file (JSON)")->type_name("FILE");
  CLI::Option* onnx = command.add_option("--onnx", source.onnx, "import the graph and its weights from an ONNX model")
                          ->type_name("FILE");
  encoder->excludes(file);
  onnx->excludes(encoder)->excludes(file);
  // The ONNX import flags need --onnx and fill source.import, which import_model hands to the
  // importer.
  command.add_flag("--drop-batch", source.import.drop_batch, "onnx: drop a leading dimension of 1 from every input")
      ->needs(onnx);
  command
      .add_flag("--gelu-erf-as-tanh", source.import.gelu_erf_as_tanh,
                "onnx: import GELU in the erf form (nn.GELU()) as the tanh form, which differs by under 5e-4")
      ->needs(onnx);
  const std::tuple<const char*, std::string*, const char*> dimensions[] = {
      {"--sequence", &source.sequence, "encoder: token rows of the input"},
      {"--hidden", &source.hidden, "encoder: model width"},
      {"--heads", &source.heads, "encoder: attention heads"},
      {"--feed-forward", &source.feed_forward, "encoder: inner width of the feed-forward network"},
      {"--layers", &source.layers, "encoder: blocks in a row, each feeding the next"}};
  // `lists` changes only the help text and type name; whoever reads the text decides whether it is
  // parsed as one value or as a list.
  for (const auto& [name, value, description] : dimensions) {
    command.add_option(name, *value, std::string(description) + (lists ? ", one value or a list N,N,..." : ""))
        ->type_name(lists ? "N[,N...]" : "N")
        ->needs(encoder)
        ->capture_default_str();
  }
}

[[nodiscard]] Step<std::size_t> dimension(const std::string& text, std::string_view option) {
  // Any value up to the largest size_t is accepted; a bad value becomes a usage failure that names
  // the option.
  auto value = velk_io::parse_unsigned(text, std::numeric_limits<std::size_t>::max(), option);
  if (!value) return std::unexpected(usage(value.error()));
  return static_cast<std::size_t>(*value);
}

// A graph and the values of its weights where the source holds them (an ONNX model).
struct LoadedGraph {
  velk_compiler::Graph graph;
  velk_compiler::TensorValues weights;
};

[[nodiscard]] Step<LoadedGraph> import_model(const GraphSource& source) {
  auto model = velk_onnx::import_onnx_file(source.onnx, source.import);
  if (!model) {
    // The importer's message may already begin with "FILE: ". The path is prefixed only otherwise,
    // so the file is named once.
    const bool file_named = model.error().message.starts_with(source.onnx + ": ");
    return std::unexpected(Failure{EXIT_USAGE, (file_named ? "" : source.onnx + ": ") + model.error().message});
  }
  // Import notes are printed to standard error even on success, each prefixed with the model's
  // path.
  for (const std::string& note : model->notes) std::cerr << "velkc: " << source.onnx << ": " << note << "\n";
  return LoadedGraph{std::move(model->graph), std::move(model->weights)};
}

[[nodiscard]] Step<LoadedGraph> load_graph_and_weights(const GraphSource& source) {
  // An ONNX model is the only source that brings weights; the graph file and the encoder return an
  // empty TensorValues.
  if (!source.onnx.empty()) return import_model(source);
  // Subcommands do not require a source on the command line, so giving none is refused here as a
  // usage error.
  if (!source.encoder && source.file.empty()) {
    return std::unexpected(Failure{EXIT_USAGE, "give --encoder, --graph FILE or --onnx FILE"});
  }
  if (!source.encoder) {
    // The graph file may be "-" for standard input, and a parse error is prefixed with the path
    // given.
    auto text = read_input(source.file);
    if (!text) return std::unexpected(usage(text.error()));
    auto graph = velk_io::read_graph_json(*text);
    if (!graph) return std::unexpected(Failure{EXIT_USAGE, source.file + ": " + velk_io::to_string(graph.error())});
    return LoadedGraph{std::move(*graph), {}};
  }
  velk_compiler::EncoderConfig config;
  std::size_t layers = 1;
  // Dimensions are parsed in this order and the first bad one fails the run. --layers goes to a
  // local count, because encoder_stack takes it apart from the config.
  for (auto [text, option, field] :
       {std::tuple{&source.sequence, "--sequence", &config.sequence},
        std::tuple{&source.hidden, "--hidden", &config.hidden}, std::tuple{&source.heads, "--heads", &config.heads},
        std::tuple{&source.feed_forward, "--feed-forward", &config.feed_forward},
        std::tuple{&source.layers, "--layers", &layers}}) {
    auto value = dimension(*text, option);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  // Sizes that the encoder cannot build count as a compile failure (status 1), followed by an
  // explanation of the config in command-line spelling.
  auto graph = velk_compiler::encoder_stack(config, layers);
  if (!graph) {
    return std::unexpected(Failure{
        EXIT_COMPILE_FAILED, velk_compiler::to_string(graph.error()) + "\n" +
                                 velk_io::encoder_explanation(config, layers, velk_io::OptionSpelling::CommandLine)});
  }
  return LoadedGraph{std::move(*graph), {}};
}

// Drops any weights the source brought, for commands that only need the graph: graph, compile,
// sweep and the shares simulation.
[[nodiscard]] Step<velk_compiler::Graph> load_graph(const GraphSource& source) {
  auto loaded = load_graph_and_weights(source);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->graph);
}

// An empty string means the option was not given and the default applies. --trace-tiles and
// --trace-phases are optional so that "not given" differs from an empty text.
struct CompileArguments {
  GraphSource source;
  std::string tiles;
  std::string exchange_window;
  std::string data_window;
  std::string out;
  std::string trace;
  std::optional<std::string> trace_tiles;
  std::optional<std::string> trace_phases;
  std::string report;
  std::string plan = "shares";
  bool quiet = false;
};

// Compares the --plan text with the compiler's name for Plan::Runnable; add_plan_option lets only
// "shares" or "runnable" through.
bool runnable_plan(const CompileArguments& arguments) {
  return arguments.plan == velk_compiler::plan_name(velk_compiler::Plan::Runnable);
}

// The progress line on standard error while it lives, when that is a terminal.
class ShownProgress {
 public:
  // Nothing is shown when quiet, or when standard error is not a terminal. Otherwise a
  // ProgressLine becomes the global log subscriber and draws the events logged while this object
  // lives.
  explicit ShownProgress(bool quiet) {
    if (quiet || isatty(STDERR_FILENO) == 0) return;
    line_ = std::make_shared<velk_views::ProgressLine>(std::cerr);
    velk_log::set_global_subscriber(line_);
  }
  // The subscriber is cleared before finish(), so no log event reaches the line after it is
  // finished.
  ~ShownProgress() {
    if (!line_) return;
    velk_log::set_global_subscriber(nullptr);
    line_->finish();
  }
  // Copying is deleted: each copy would clear the global subscriber and finish the same line again
  // in its destructor.
  ShownProgress(const ShownProgress&) = delete;
  ShownProgress& operator=(const ShownProgress&) = delete;

 private:
  // Null when no line is shown; the destructor uses that to do nothing.
  std::shared_ptr<velk_views::ProgressLine> line_;
};

[[nodiscard]] Step<velk_compiler::CompilerOptions> compiler_options(const CompileArguments& arguments) {
  velk_compiler::CompilerOptions options;
  // An empty --tiles keeps the default count. The parse is bounded at the uint16_t maximum, so the
  // cast cannot wrap.
  if (!arguments.tiles.empty()) {
    auto tiles = velk_io::parse_unsigned(arguments.tiles, std::numeric_limits<std::uint16_t>::max(), "--tiles");
    if (!tiles) return std::unexpected(usage(tiles.error()));
    options.tile_count = static_cast<std::uint16_t>(*tiles);
  }
  if (!arguments.exchange_window.empty()) {
    // A window is parsed as BASE:LIMIT and both ends are set together; a window not given keeps
    // both default ends.
    auto window = velk_io::parse_window(arguments.exchange_window, "--exchange-window");
    if (!window) return std::unexpected(usage(window.error()));
    options.exchange_base = window->base;
    options.exchange_limit = window->limit;
  }
  if (!arguments.data_window.empty()) {
    auto window = velk_io::parse_window(arguments.data_window, "--data-window");
    if (!window) return std::unexpected(usage(window.error()));
    options.data_base = window->base;
    options.data_limit = window->limit;
  }
  return options;
}

[[nodiscard]] Step<void> run_graph(const GraphSource& source, const std::string& out) {
  auto graph = load_graph(source);
  if (!graph) return std::unexpected(graph.error());
  auto text = velk_io::write_graph_json(*graph);
  if (!text) return std::unexpected(usage(text.error()));
  // Without --out, or with "-", the graph goes to standard output and no "wrote" line is printed.
  if (out.empty() || out == STANDARD_STREAM) {
    std::cout << *text;
    return {};
  }
  auto written = velk_io::write_file(out, *text);
  if (!written) return std::unexpected(usage(written.error()));
  return {};
}

// Writes `text` to `path` (standard output for "-"), or fails with the error of whatever made it.
[[nodiscard]] Step<void> write_made_file(const std::string& path, const velk_io::Result<std::string>& text,
                                         std::ostream& messages) {
  // A text that could not be made is a compile failure (status 1); a file that cannot be written
  // is a usage failure (status 2).
  if (!text) return std::unexpected(Failure{EXIT_COMPILE_FAILED, velk_io::to_string(text.error())});
  if (path == STANDARD_STREAM) {
    // Flushed at once, so the bytes are out before any message on standard error that follows.
    std::cout << *text << std::flush;
    return {};
  }
  auto written = velk_io::write_file(path, *text);
  if (!written) return std::unexpected(usage(written.error()));
  messages << "wrote " << path << "\n";
  return {};
}

// The part of the trace that --trace-tiles and --trace-phases choose (ranges within the program).
[[nodiscard]] Step<velk_views::TraceSelection> trace_selection(const CompileArguments& arguments,
                                                               const velk_compiler::Program& program) {
  // Each range list is checked against its highest index, count − 1; max(count, 1) keeps a count
  // of zero from wrapping below zero. An option not given leaves its ranges empty, which means
  // all.
  velk_views::TraceSelection selection;
  for (auto [text, option, count, ranges] :
       {std::tuple{&arguments.trace_tiles, "--trace-tiles", std::size_t{program.schedule.tile_count}, &selection.tiles},
        std::tuple{&arguments.trace_phases, "--trace-phases", program.schedule.phases.size(), &selection.phases}}) {
    if (!*text) continue;
    auto parsed = velk_io::parse_ranges(**text, std::max<std::size_t>(count, 1) - 1, option);
    if (!parsed) return std::unexpected(usage(parsed.error()));
    *ranges = std::move(*parsed);
  }
  return selection;
}

// How many of 0 … total-1 the ranges choose (all when there are none).
std::size_t chosen_count(const std::vector<velk_io::IndexRange>& ranges, std::size_t total) {
  std::size_t count = 0;
  // The bool adds 0 or 1. For example, ranges 0-3,8 out of 64 tiles count 5; empty ranges count
  // all 64.
  for (std::size_t index = 0; index < total; ++index) count += ranges.empty() || velk_io::in_ranges(ranges, index);
  return count;
}

// Writes the trace as it is made; a large one comes with a hint to write a part.
[[nodiscard]] Step<void> write_trace_file(const std::string& path, const velk_compiler::Graph& graph,
                                          const velk_compiler::Program& program,
                                          const velk_views::TraceSelection& selection, std::ostream& messages) {
  // Written to standard output, the trace is streamed and flushed before its result is checked.
  // That path prints no "wrote" line and no size hint.
  if (path == STANDARD_STREAM) {
    auto made = velk_views::write_trace(std::cout, graph, program, selection);
    std::cout.flush();
    if (!made) return std::unexpected(Failure{EXIT_COMPILE_FAILED, velk_io::to_string(made.error())});
    return {};
  }
  velk_views::Result<void> made;
  // write_file_with hands the open file stream to the lambda. `made` holds the trace writer's
  // result and `written` the file's, so a failed trace is reported before a failed write.
  auto written = velk_io::write_file_with(
      path, [&](std::ostream& out) { made = velk_views::write_trace(out, graph, program, selection); });
  if (!made) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // nothing was written to it
    return std::unexpected(Failure{EXIT_COMPILE_FAILED, velk_io::to_string(made.error())});
  }
  if (!written) return std::unexpected(usage(written.error()));
  messages << "wrote " << path << "\n";
  // The size is rounded to the nearest MB by adding half a MB before dividing: 17.5 MiB, or
  // 18350080 bytes, prints as 18.
  if (*written >= LARGE_TRACE_BYTES) {
    messages << "trace " << path << ": " << (*written + (1U << 19)) / (1U << 20) << " MB for "
             << chosen_count(selection.tiles, program.schedule.tile_count) << " tiles and "
             << chosen_count(selection.phases, program.schedule.phases.size())
             << " phases; --trace-tiles and --trace-phases write a part\n";
  }
  return {};
}

// The paths a run writes that were not there before it, so that a failed run removes them.
struct MadeOutputs {
  // Filled by note_if_new before each output is written; remove_made deletes exactly these when a
  // later step fails.
  std::vector<std::filesystem::path> paths;
};

// Notes `path` as made by this run when nothing is there yet.
void note_if_new(MadeOutputs& made, const std::string& path) {
  std::error_code error;
  // Only paths that do not exist yet are recorded, so a failed run never removes a file or folder
  // that was there before it. Empty paths and "-" are never recorded. A path must be noted before
  // it is written, or it would already exist.
  if (!path.empty() && path != STANDARD_STREAM && !std::filesystem::exists(path, error)) made.paths.emplace_back(path);
}

void remove_made(const MadeOutputs& made) {
  for (const std::filesystem::path& path : made.paths) {
    std::error_code ignored;
    // remove_all, because --out names a folder with files inside; failures to remove are ignored.
    std::filesystem::remove_all(path, ignored);
  }
}

// The options as compiling them would judge them, judged before compiling: a usage error with
// the compiler's own message, then the option at fault and why.
[[nodiscard]] Step<velk_compiler::CompilerOptions> checked_compiler_options(const CompileArguments& arguments) {
  auto options = compiler_options(arguments);
  if (!options) return options;
  // Bad options are caught here as a usage error, spelled as command-line options, instead of
  // failing during the compile.
  auto checked = velk_io::check_compiler_options(*options, velk_io::OptionSpelling::CommandLine);
  if (!checked) {
    return std::unexpected(
        Failure{EXIT_USAGE, velk_compiler::to_string(checked.error().error) + "\n" + checked.error().explanation});
  }
  return options;
}

// Every output path of a compile, checked before compiling: a path that cannot be written
// fails the run before any work or any file.
[[nodiscard]] Step<void> check_outputs(const CompileArguments& arguments) {
  // The --out folder and the --trace and --report files are checked before the graph is compiled;
  // "-" and options not given are skipped.
  if (!arguments.out.empty()) {
    if (auto writable = velk_io::check_writable_folder(arguments.out); !writable) {
      return std::unexpected(usage(writable.error()));
    }
  }
  for (const std::string* file : {&arguments.trace, &arguments.report}) {
    if (file->empty() || *file == STANDARD_STREAM) continue;
    if (auto writable = velk_io::check_writable_file(*file); !writable) return std::unexpected(usage(writable.error()));
  }
  return {};
}

[[nodiscard]] Step<void> write_compile_outputs(const CompileArguments& arguments, const velk_compiler::Graph& graph,
                                               const velk_compiler::Program& program, MadeOutputs& made) {
  // Only --trace and --report can go to standard output; --out always names a folder.
  std::ostream& messages = messages_stream({arguments.trace, arguments.report});
  // The summary is made once and feeds both the HTML report and the summary printed last.
  const velk_compiler::CompileSummary summary = velk_compiler::summarize_program(graph, program);
  // Trace ranges are parsed before any output is written, so a bad range leaves no files behind.
  auto selection = trace_selection(arguments, program);
  if (!selection) return std::unexpected(selection.error());
  if (!arguments.out.empty()) {
    note_if_new(made, arguments.out);
    auto written = velk_io::write_program_files(arguments.out, program);
    if (!written) return std::unexpected(usage(written.error()));
    messages << "wrote " << *written << " files to " << arguments.out << "\n";
  }
  if (!arguments.trace.empty()) {
    note_if_new(made, arguments.trace);
    if (auto written = write_trace_file(arguments.trace, graph, program, *selection, messages); !written) {
      return written;
    }
  }
  if (!arguments.report.empty()) {
    note_if_new(made, arguments.report);
    if (auto written = write_made_file(arguments.report, velk_views::report_html(graph, program, summary), messages);
        !written) {
      return written;
    }
  }
  // The summary is printed after every file is written, to the same stream as the "wrote" lines.
  messages << velk_views::render_summary(summary);
  return {};
}

// The whole road for the graph, with the progress line; a failure as velkc prints it.
[[nodiscard]] Step<velk_compiler::Program> built_program(const velk_compiler::Graph& graph,
                                                         const velk_compiler::CompilerOptions& options, bool quiet) {
  // The progress line lives only for the build and is finished when this function returns, before
  // any output is written.
  const ShownProgress progress(quiet);
  auto program = velk_compiler::build_program(graph, options, velk_exchange::Topology::r77());
  if (!program) {
    // render_compile_failure shows the error together with the graph and options it came from, so
    // the message can point at the cause.
    return std::unexpected(
        Failure{EXIT_COMPILE_FAILED, velk_views::render_compile_failure(graph, options, program.error())});
  }
  return std::move(*program);
}

// The runnable plan's program, with the progress line; a failure as velkc prints it.
[[nodiscard]] Step<velk_compiler::RunnableProgram> built_runnable_program(const velk_compiler::Graph& graph,
                                                                          const velk_compiler::CompilerOptions& options,
                                                                          bool quiet) {
  const ShownProgress progress(quiet);
  auto program = velk_compiler::build_runnable_program(graph, options, velk_exchange::Topology::r77());
  // Runnable-plan failures are printed as the compiler's own message, not through
  // render_compile_failure.
  if (!program) return std::unexpected(compile_failed(program.error()));
  return std::move(*program);
}

// compile --plan runnable: the program's figures, and with --out its load map and tile files.
[[nodiscard]] Step<void> run_compile_runnable(const CompileArguments& arguments, const velk_compiler::Graph& graph,
                                              const velk_compiler::CompilerOptions& options) {
  // --trace and --report are refused before outputs are checked or anything is built.
  for (const std::string* view : {&arguments.trace, &arguments.report}) {
    if (!view->empty()) {
      return std::unexpected(Failure{EXIT_USAGE, std::string(view == &arguments.trace ? "--trace" : "--report") +
                                                     ": not available with --plan runnable yet"});
    }
  }
  if (auto writable = check_outputs(arguments); !writable) return writable;
  auto program = built_runnable_program(graph, options, arguments.quiet);
  if (!program) return std::unexpected(program.error());
  if (!arguments.out.empty()) {
    // Only the --out folder is tracked here, because the runnable plan writes nothing else.
    MadeOutputs made;
    note_if_new(made, arguments.out);
    auto written = velk_io::write_runnable_files(arguments.out, *program);
    if (!written) {
      remove_made(made);
      return std::unexpected(usage(written.error()));
    }
    // Messages go to standard output directly: with --trace and --report refused, nothing else can
    // be written there.
    std::cout << "wrote " << *written << " files to " << arguments.out << "\n";
  }
  std::cout << velk_views::render_runnable_summary(graph, velk_compiler::summarize_runnable(*program));
  return {};
}

// Order: load the graph, check the options, take the runnable branch, check the outputs, build,
// then write. Every refusal that needs no compile comes before the build.
[[nodiscard]] Step<void> run_compile(const CompileArguments& arguments) {
  auto graph = load_graph(arguments.source);
  if (!graph) return std::unexpected(graph.error());
  auto options = checked_compiler_options(arguments);
  if (!options) return std::unexpected(options.error());
  // The runnable branch comes before the check below because it refuses --trace and --report
  // itself.
  if (runnable_plan(arguments)) return run_compile_runnable(arguments, *graph, *options);
  // Two files on one standard output would mix their bytes.
  if (arguments.trace == STANDARD_STREAM && arguments.report == STANDARD_STREAM) {
    return std::unexpected(Failure{EXIT_USAGE, "--trace and --report cannot both write to standard output"});
  }
  if (auto writable = check_outputs(arguments); !writable) return writable;
  auto program = built_program(*graph, *options, arguments.quiet);
  if (!program) return std::unexpected(program.error());
  // A run that fails part way leaves none of the outputs it made.
  MadeOutputs made;
  auto written = write_compile_outputs(arguments, *graph, *program, made);
  // A write that fails part way removes every path this run created; paths that existed before are
  // kept.
  if (!written) remove_made(made);
  return written;
}

struct SweepArguments {
  GraphSource source;
  CompileArguments windows;  // only its two windows and its plan are read
  // Default tile counts; each is compiled for every graph the sweep makes.
  std::string tiles = "8,16,32,64";
  std::string report;
  bool no_times = false;
};

[[nodiscard]] Step<std::vector<std::size_t>> dimension_list(const std::string& text, std::string_view option) {
  // Each value may be up to the largest size_t; a bad list is a usage failure naming its option.
  auto values = velk_io::parse_unsigned_list(text, std::numeric_limits<std::size_t>::max(), option);
  if (!values) return std::unexpected(usage(values.error()));
  return std::vector<std::size_t>(values->begin(), values->end());
}

// The graph file's or model's graph under its file name, or the encoder block at every size listed.
[[nodiscard]] Step<std::vector<velk_views::SweepGraph>> sweep_graphs(const GraphSource& source) {
  // A graph file or ONNX model gives one graph, named by the path as given.
  if (!source.encoder) {
    auto graph = load_graph(source);
    if (!graph) return std::unexpected(graph.error());
    const std::string& name = source.onnx.empty() ? source.file : source.onnx;
    return std::vector<velk_views::SweepGraph>{velk_views::SweepGraph{name, std::move(*graph), ""}};
  }
  std::vector<std::vector<std::size_t>> dimensions;
  // The order is fixed: dimensions[0] to [4] go to encoder_sweep_graphs by position as sequence,
  // hidden, heads, feed-forward and layers.
  for (auto [text, option] : {std::pair{&source.sequence, "--sequence"}, std::pair{&source.hidden, "--hidden"},
                              std::pair{&source.heads, "--heads"}, std::pair{&source.feed_forward, "--feed-forward"},
                              std::pair{&source.layers, "--layers"}}) {
    auto values = dimension_list(*text, option);
    if (!values) return std::unexpected(values.error());
    dimensions.push_back(std::move(*values));
  }
  auto graphs =
      velk_views::encoder_sweep_graphs(dimensions[0], dimensions[1], dimensions[2], dimensions[3], dimensions[4]);
  // Sizes that the encoder cannot build are a compile failure, as in load_graph_and_weights.
  if (!graphs) return std::unexpected(compile_failed(graphs.error()));
  return std::move(*graphs);
}

[[nodiscard]] Step<void> run_sweep(const SweepArguments& arguments) {
  auto graphs = sweep_graphs(arguments.source);
  if (!graphs) return std::unexpected(graphs.error());
  // The windows are checked once, before any configuration compiles; each tile count is
  // judged in its own row.
  auto options = checked_compiler_options(arguments.windows);
  if (!options) return std::unexpected(options.error());
  // Each count is at most 65535, so the cast is exact; whether a count works is judged per
  // configuration by run_sweep.
  auto counts = velk_io::parse_unsigned_list(arguments.tiles, std::numeric_limits<std::uint16_t>::max(), "--tiles");
  if (!counts) return std::unexpected(usage(counts.error()));
  std::vector<std::uint16_t> tile_counts;
  for (const std::uint64_t count : *counts) tile_counts.push_back(static_cast<std::uint16_t>(count));

  const bool times = !arguments.no_times;
  // `times` decides whether compile times appear in both the table and the HTML page.
  const std::vector<velk_views::SweepPoint> points = velk_views::run_sweep(
      *graphs, tile_counts, *options, velk_exchange::Topology::r77(), times, 0,
      runnable_plan(arguments.windows) ? velk_compiler::Plan::Runnable : velk_compiler::Plan::Shares);
  // With --report -, the table goes to standard error and the HTML alone goes to standard output.
  std::ostream& messages = messages_stream({arguments.report});
  if (!arguments.report.empty()) {
    auto written = write_made_file(arguments.report, velk_views::sweep_report_html(*graphs, points, times), messages);
    if (!written) return written;
  }
  messages << velk_views::render_sweep_table(*graphs, points, times);
  return {};
}

struct RunArguments {
  GraphSource source;
  std::vector<std::string> inputs;  // NAME=FILE.npy
  std::string out;
  std::string threads;  // empty: every core
  bool quiet = false;
  bool deterministic_weights = false;
};

// The most threads --threads takes: far above any machine's cores, low enough to start.
constexpr std::uint64_t MAX_THREADS = 1024;

// --threads as given, or every core the machine reports.
[[nodiscard]] Step<std::size_t> evaluation_threads(const std::string& text) {
  // hardware_concurrency may report 0 when the count is unknown; max makes that 1.
  if (text.empty()) return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // Values above MAX_THREADS are refused by the parse; 0 passes it and is refused on the next
  // line.
  auto threads = velk_io::parse_unsigned(text, MAX_THREADS, "--threads");
  if (!threads) return std::unexpected(usage(threads.error()));
  if (*threads == 0) return std::unexpected(Failure{EXIT_USAGE, "--threads: give at least 1"});
  return static_cast<std::size_t>(*threads);
}

// The declared tensor (input or weight) of this name, or nothing.
const velk_compiler::Tensor* declared_tensor(const velk_compiler::Graph& graph, std::string_view name) {
  // A tensor without a producer is declared: an input or a weight. The first one with the name is
  // returned.
  for (const velk_compiler::Tensor& tensor : graph.tensors) {
    if (!tensor.producer && tensor.name == name) return &tensor;
  }
  return nullptr;
}

// Adds each --input NAME=FILE.npy to the values, checking that it names a declared tensor of its shape.
[[nodiscard]] Step<void> add_input_values(const velk_compiler::Graph& graph, const std::vector<std::string>& inputs,
                                          velk_compiler::TensorValues& values) {
  // Holds the names seen so far, so that a name given twice is refused instead of silently
  // replaced.
  std::set<std::string, std::less<>> given;
  for (const std::string& input : inputs) {
    // The input is split at the first '=': "x=in.npy" gives name "x" and path "in.npy". "=in.npy"
    // (empty name) and "x=" (empty path) are refused.
    const std::size_t equals = input.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == input.size()) {
      return std::unexpected(Failure{EXIT_USAGE, "--input: \"" + input + "\" is not NAME=FILE.npy"});
    }
    const std::string name = input.substr(0, equals);
    const std::string path = input.substr(equals + 1);
    const std::string place = "--input " + name;
    if (!given.insert(name).second) return std::unexpected(Failure{EXIT_USAGE, place + ": given twice"});
    const velk_compiler::Tensor* tensor = declared_tensor(graph, name);
    if (tensor == nullptr) {
      return std::unexpected(Failure{EXIT_USAGE, place + ": the graph has no input or weight of this name"});
    }
    // The path may be "-" for standard input.
    auto bytes = read_input(path);
    if (!bytes) return std::unexpected(usage(bytes.error()));
    auto array = velk_io::read_npy(*bytes);
    if (!array) return std::unexpected(Failure{EXIT_USAGE, path + ": " + velk_io::to_string(array.error())});
    // Shapes must match exactly; the message shows both.
    if (array->shape != tensor->shape) {
      return std::unexpected(Failure{EXIT_USAGE, place + ": " + path + " holds an array of shape " +
                                                     velk_compiler::shape_text(array->shape) + ", the tensor's is " +
                                                     velk_compiler::shape_text(tensor->shape)});
    }
    // insert_or_assign lets an --input replace a value that the ONNX model brought under the same
    // name.
    values.insert_or_assign(name, std::move(array->values));
  }
  return {};
}

// The file an output's values go to: its name, with every character that is not a letter, a
// digit, '.', '-' or '_' made '_' (so no name leaves the folder), and ".npy".
std::string output_file_name(std::string_view name) {
  std::string file;
  // Each character outside the plain set becomes '_': "attn/out:0" becomes "attn_out_0.npy".
  for (const char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    file += plain ? c : '_';
  }
  // An empty name, or one starting with '.', gets a leading '_': "" gives "_.npy" and "..x" gives
  // "_..x.npy".
  if (file.empty() || file.starts_with('.')) file.insert(0, "_");
  return file + ".npy";
}

// The encoder's deterministic weights (EncoderWeights::deterministic) for every weight of
// the stack that the values do not hold yet, under each layer's names.
[[nodiscard]] Step<void> add_deterministic_weights(const GraphSource& source, const velk_compiler::Graph& graph,
                                                   velk_compiler::TensorValues& values) {
  // Only the four dimensions of one block are parsed; values_for(graph) supplies names for every
  // layer found in the graph.
  velk_compiler::EncoderConfig config;
  for (auto [text, option, field] :
       {std::tuple{&source.sequence, "--sequence", &config.sequence},
        std::tuple{&source.hidden, "--hidden", &config.hidden}, std::tuple{&source.heads, "--heads", &config.heads},
        std::tuple{&source.feed_forward, "--feed-forward", &config.feed_forward}}) {
    auto value = dimension(*text, option);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  // Values given already stay: emplacing never replaces.
  for (auto& [name, matrix] : velk_compiler::EncoderWeights::deterministic(config).values_for(graph)) {
    values.emplace(name, std::move(matrix));
  }
  return {};
}

// Every declared tensor without a value, named at once: the evaluator's own message for the
// first, then the whole list and how to give them.
[[nodiscard]] Step<void> check_every_value_given(const velk_compiler::Graph& graph,
                                                 const velk_compiler::TensorValues& values, bool encoder) {
  // An invalid graph is passed through, so the evaluator's own refusal is what gets printed.
  if (!graph.validate()) return {};  // the evaluator's refusal of the graph comes first
  std::vector<std::string> missing;
  bool weights_missing = false;
  // Every declared tensor without a value is gathered, in the graph's order, so that one message
  // can name them all.
  for (const velk_compiler::Tensor& tensor : graph.tensors) {
    if (tensor.producer || values.contains(tensor.name)) continue;
    missing.push_back(tensor.name);
    weights_missing = weights_missing || tensor.kind == velk_compiler::TensorKind::Weight;
  }
  if (missing.empty()) return {};
  // The first missing tensor is reported in the form the evaluator would use for it.
  std::string message = velk_compiler::to_string(velk_compiler::CompileError::graph(missing[0] + ": no value given"));
  if (missing.size() == 1) {
    message += "\ngive it with --input NAME=FILE.npy";
  } else {
    message += "\nno values for " + std::to_string(missing.size()) + " tensors:";
    // Names are separated by commas, with a semicolon after the last: "no values for 2 tensors:
    // w1, w2; give each with …".
    for (const std::string& name : missing) message += " " + name + (&name == &missing.back() ? ";" : ",");
    message += " give each with --input NAME=FILE.npy";
  }
  // The --deterministic-weights hint appears only when the encoder is the source and at least one
  // missing tensor is a weight.
  if (encoder && weights_missing) message += ", or the encoder's deterministic weights with --deterministic-weights";
  return std::unexpected(Failure{EXIT_USAGE, message});
}

// "velkc: warning: input \"x\": ..." on standard error for each tensor with values that are
// not finite.
void warn_non_finite(const velk_compiler::Graph& graph, std::span<const velk_compiler::TensorId> tensors,
                     std::string_view role, const velk_compiler::TensorValues& values) {
  // Each name is warned about at most once, even if a tensor appears twice in `tensors`; a tensor
  // with no value is skipped.
  std::set<std::string, std::less<>> warned;
  for (const velk_compiler::TensorId id : tensors) {
    const velk_compiler::Tensor& tensor = graph.tensors[id.index];
    const auto found = values.find(tensor.name);
    if (found == values.end() || !warned.insert(tensor.name).second) continue;
    if (auto warning = velk_io::non_finite_warning(role, tensor.name, tensor.shape, found->second)) {
      std::cerr << "velkc: warning: " << *warning << "\n";
    }
  }
}

// The values of every declared tensor: the model's weights, --input files and, with
// --deterministic-weights, the encoder's; every one missing is named at once.
[[nodiscard]] Step<velk_compiler::TensorValues> given_values(const GraphSource& source, LoadedGraph& loaded,
                                                             const std::vector<std::string>& inputs,
                                                             bool deterministic_weights) {
  // The same rule as in run_run, repeated here because run_simulate_runnable reaches this function
  // without that earlier check.
  if (deterministic_weights && !source.encoder) {
    return std::unexpected(Failure{EXIT_USAGE, "--deterministic-weights: the encoder's weights need --encoder"});
  }
  const velk_compiler::Graph& graph = loaded.graph;
  // The model's weights are moved out, leaving loaded.weights empty; the graph stays in `loaded`
  // and is read through the reference.
  velk_compiler::TensorValues values = std::move(loaded.weights);
  // Values are layered in order: model weights, then --input files (which may replace them), then
  // deterministic weights (which only fill gaps), then the check that nothing is missing.
  if (auto added = add_input_values(graph, inputs, values); !added) return std::unexpected(added.error());
  if (deterministic_weights) {
    if (auto added = add_deterministic_weights(source, graph, values); !added) return std::unexpected(added.error());
  }
  if (auto given = check_every_value_given(graph, values, source.encoder); !given) {
    return std::unexpected(given.error());
  }
  // Non-finite warnings cover every declared tensor, including the model's own weights.
  std::vector<velk_compiler::TensorId> declared;
  for (const velk_compiler::Tensor& tensor : graph.tensors) {
    if (!tensor.producer) declared.push_back(tensor.id);
  }
  warn_non_finite(graph, declared, "input", values);
  return values;
}

// Every output as DIR/<output name>.npy; "wrote N files to DIR".
[[nodiscard]] Step<void> write_output_arrays(const velk_compiler::Graph& graph,
                                             const velk_compiler::TensorValues& outputs, const std::string& out) {
  // Output files are gathered before the folder is made, so a name clash or a failed encoding
  // writes no file at all.
  warn_non_finite(graph, graph.outputs, "output", outputs);
  std::vector<velk_io::OutputFile> files;
  std::map<std::string, std::string, std::less<>> written_by;  // file → output
  for (const velk_compiler::TensorId id : graph.outputs) {
    const velk_compiler::Tensor& tensor = graph.tensors[id.index];
    const std::string file = output_file_name(tensor.name);
    // The map goes from file name to output. The same output listed twice is skipped; two
    // different outputs that map to one file, such as "a/b" and "a:b" both giving "a_b.npy", are
    // refused.
    const auto [previous, fresh] = written_by.emplace(file, tensor.name);
    if (!fresh) {
      if (previous->second == tensor.name) continue;  // an output marked twice
      return std::unexpected(Failure{EXIT_USAGE, "outputs \"" + previous->second + "\" and \"" + tensor.name +
                                                     "\" would both be written to " + file});
    }
    auto bytes = velk_io::npy_bytes(velk_io::NpyArray{tensor.shape, outputs.at(tensor.name)});
    if (!bytes) return std::unexpected(Failure{EXIT_COMPILE_FAILED, velk_io::to_string(bytes.error())});
    files.push_back(velk_io::OutputFile{file, std::move(*bytes)});
  }
  // A failure to create the folder is ignored here and shows up as a failed write_file below.
  std::error_code error;
  std::filesystem::create_directories(out, error);
  for (const velk_io::OutputFile& file : files) {
    auto written = velk_io::write_file(std::filesystem::path(out) / file.path, file.contents);
    if (!written) return std::unexpected(usage(written.error()));
  }
  // "1 file", otherwise "N files".
  std::cout << "wrote " << files.size() << (files.size() == 1 ? " file" : " files") << " to " << out << "\n";
  return {};
}

[[nodiscard]] Step<void> run_run(const RunArguments& arguments) {
  // Checked before the graph is loaded, so this mistake costs no import.
  if (arguments.deterministic_weights && !arguments.source.encoder) {
    return std::unexpected(Failure{EXIT_USAGE, "--deterministic-weights: the encoder's weights need --encoder"});
  }
  // The folder is checked before loading and evaluating, so an unwritable --out fails before any
  // work.
  if (auto writable = velk_io::check_writable_folder(arguments.out); !writable) {
    return std::unexpected(usage(writable.error()));
  }
  auto loaded = load_graph_and_weights(arguments.source);
  if (!loaded) return std::unexpected(loaded.error());
  auto values = given_values(arguments.source, *loaded, arguments.inputs, arguments.deterministic_weights);
  if (!values) return std::unexpected(values.error());
  auto threads = evaluation_threads(arguments.threads);
  if (!threads) return std::unexpected(threads.error());
  const velk_compiler::Graph& graph = loaded->graph;
  // The lambda limits the progress line to the evaluation, so the line is finished before the
  // outputs are written and the "wrote" line is printed.
  auto outputs = [&] {
    const ShownProgress progress(arguments.quiet);
    return velk_compiler::evaluate(graph, *values,
                                   velk_compiler::KernelOptions{.path = std::nullopt, .threads = *threads});
  }();
  // An evaluation failure exits with the usage status, not the compile one.
  if (!outputs) return std::unexpected(Failure{EXIT_USAGE, velk_compiler::to_string(outputs.error())});
  return write_output_arrays(graph, *outputs, arguments.out);
}

struct DisasmArguments {
  std::vector<std::string> words;
  std::string schedule;
  std::string tile;
};

[[nodiscard]] Step<void> run_disasm(const DisasmArguments& arguments) {
  if (!arguments.schedule.empty()) {
    // CLI11 makes --schedule and --tile need each other, so both are given here.
    auto tile = velk_io::parse_unsigned(arguments.tile, std::numeric_limits<std::uint16_t>::max(), "--tile");
    if (!tile) return std::unexpected(usage(tile.error()));
    auto text = read_input(arguments.schedule);
    if (!text) return std::unexpected(usage(text.error()));
    auto compiled = velk_io::read_schedule_json(*text);
    if (!compiled) {
      return std::unexpected(Failure{EXIT_USAGE, arguments.schedule + ": " + velk_io::to_string(compiled.error())});
    }
    // Yields a pointer to the tile's program; a tile that the schedule does not hold is a usage
    // failure.
    auto program = velk_io::tile_program(*compiled, static_cast<std::uint16_t>(*tile));
    if (!program) return std::unexpected(usage(program.error()));
    std::cout << velk_views::render_tile_program(**program);
    return {};
  }
  std::string text;
  // Standard input is read only when no words are given; argument words are joined with spaces, so
  // parse_hex_words sees one text either way.
  if (arguments.words.empty()) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  for (const std::string& word : arguments.words) text += word + " ";
  auto words = velk_views::parse_hex_words(text);
  if (!words) return std::unexpected(usage(words.error()));
  std::cout << velk_views::render_words(velk_views::decode_words(*words));
  return {};
}

}  // namespace

struct SimulateArguments {
  // Holds the graph source, tile count, windows, plan and quiet flag, which compile and simulate
  // share.
  CompileArguments compile;
  std::string schedule;
  bool all_faults = false;
  std::vector<std::string> inputs;  // NAME=FILE.npy, the runnable plan's values
  bool deterministic_weights = false;
  std::string out;
  std::string threads;  // empty: every core
};

// simulate --plan runnable: the program compiled, run on the given values, its launches shown
// and, with --out, its outputs written as velkc run writes them.
[[nodiscard]] Step<void> run_simulate_runnable(const SimulateArguments& arguments) {
  // The thread count and the --out folder are checked before the graph is loaded or compiled.
  auto threads = evaluation_threads(arguments.threads);
  if (!threads) return std::unexpected(threads.error());
  if (!arguments.out.empty()) {
    if (auto writable = velk_io::check_writable_folder(arguments.out); !writable) {
      return std::unexpected(usage(writable.error()));
    }
  }
  auto loaded = load_graph_and_weights(arguments.compile.source);
  if (!loaded) return std::unexpected(loaded.error());
  auto compiler = checked_compiler_options(arguments.compile);
  if (!compiler) return std::unexpected(compiler.error());
  auto values = given_values(arguments.compile.source, *loaded, arguments.inputs, arguments.deterministic_weights);
  if (!values) return std::unexpected(values.error());
  auto program = built_runnable_program(loaded->graph, *compiler, arguments.compile.quiet);
  if (!program) return std::unexpected(program.error());
  auto run = velk_sim::simulate_runnable(*program, velk_exchange::Topology::r77(), *values,
                                         velk_sim::SimulateOptions{arguments.all_faults, *threads});
  if (!run) return std::unexpected(Failure{EXIT_USAGE, velk_compiler::to_string(run.error())});
  std::cout << velk_views::render_simulation(run->simulation);
  // The launches are printed first. With any fault, every fault is listed and no output is
  // written.
  if (!run->simulation.clean()) {
    std::string message;
    for (const velk_sim::Fault& fault : run->simulation.faults) {
      message += "fault: " + velk_sim::to_string(fault) + "\n";
    }
    return std::unexpected(Failure{EXIT_COMPILE_FAILED, message});
  }
  if (arguments.out.empty()) return {};
  return write_output_arrays(loaded->graph, run->outputs, arguments.out);
}

// Runs a program compiled from the graph source, or the schedule file as written, and prints
// every launch's cycles; a fault fails the run with its place and kind.
[[nodiscard]] Step<void> run_simulate(const SimulateArguments& arguments) {
  const bool runnable = runnable_plan(arguments.compile);
  // These options feed only the runnable plan, so with shares they are refused rather than
  // ignored.
  if (!runnable && (!arguments.inputs.empty() || arguments.deterministic_weights || !arguments.out.empty() ||
                    !arguments.threads.empty())) {
    return std::unexpected(Failure{EXIT_USAGE,
                                   "--input, --deterministic-weights, --out and --threads need --plan runnable: the "
                                   "shares plan's kernels compute nothing"});
  }
  if (runnable) return run_simulate_runnable(arguments);
  const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  // Only all_faults is set; the thread count keeps its default.
  const velk_sim::SimulateOptions options{arguments.all_faults};
  velk_sim::Simulation simulation;
  // The schedule file runs as written. CLI11 refuses --schedule together with any graph source or
  // compile option, including --plan, so a schedule run always takes this shares path.
  if (!arguments.schedule.empty()) {
    auto text = read_input(arguments.schedule);
    if (!text) return std::unexpected(usage(text.error()));
    auto compiled = velk_io::read_schedule_json(*text);
    if (!compiled) {
      return std::unexpected(Failure{EXIT_USAGE, arguments.schedule + ": " + velk_io::to_string(compiled.error())});
    }
    simulation = velk_sim::simulate(*compiled, topology, options);
  } else {
    const GraphSource& source = arguments.compile.source;
    // Checked here rather than in load_graph_and_weights, so that the message also lists
    // --schedule.
    if (!source.encoder && source.file.empty() && source.onnx.empty()) {
      return std::unexpected(Failure{EXIT_USAGE, "give --encoder, --graph FILE, --onnx FILE or --schedule FILE"});
    }
    auto graph = load_graph(source);
    if (!graph) return std::unexpected(graph.error());
    auto compiler = checked_compiler_options(arguments.compile);
    if (!compiler) return std::unexpected(compiler.error());
    auto program = built_program(*graph, *compiler, arguments.compile.quiet);
    if (!program) return std::unexpected(program.error());
    simulation = velk_sim::simulate(*program, topology, options);
  }
  std::cout << velk_views::render_simulation(simulation);
  if (simulation.clean()) return {};
  std::string message;
  for (const velk_sim::Fault& fault : simulation.faults) message += "fault: " + velk_sim::to_string(fault) + "\n";
  return std::unexpected(Failure{EXIT_COMPILE_FAILED, message});
}

// Which plan compile, sweep and simulate follow.
void add_plan_option(CLI::App& command, CompileArguments& arguments) {
  command
      .add_option("--plan", arguments.plan,
                  "shares: each destination gets one share of an operand, kernels compute nothing; runnable: programs "
                  "that compute the graph")
      ->check(CLI::IsMember({"shares", "runnable"}))
      ->capture_default_str();
}

// The exchange and data windows, as compile, sweep and simulate take them.
void add_window_options(CLI::App& command, CompileArguments& arguments) {
  command
      .add_option("--exchange-window", arguments.exchange_window,
                  "exchange (staging) window, decimal or 0x-hex (default " + DEFAULT_EXCHANGE_WINDOW + ")")
      ->type_name("BASE:LIMIT");
  command
      .add_option("--data-window", arguments.data_window,
                  "data window, decimal or 0x-hex (default " + DEFAULT_DATA_WINDOW + ")")
      ->type_name("BASE:LIMIT");
}

int main(int argc, char** argv) {
  CLI::App app{"velkc: the ahead-of-time compiler for the Velk tiled accelerator", "velkc"};
  // Exactly one subcommand, so exactly one of the parsed() branches below runs.
  app.require_subcommand(1);
  app.set_version_flag("--version", "velkc " VELK_VERSION);

  GraphSource graph_source;
  std::string graph_out;
  CLI::App* graph = app.add_subcommand("graph", "write a graph file: the encoder block, or a graph file rewritten");
  add_graph_options(*graph, graph_source);
  graph->add_option("--out", graph_out, "write to this file instead of standard output")->type_name("FILE");

  CompileArguments compile_arguments;
  CLI::App* compile = app.add_subcommand("compile", "compile a graph and summarise the result");
  add_graph_options(*compile, compile_arguments.source);
  compile->add_option("--tiles", compile_arguments.tiles, "number of tiles (default 64)")->type_name("N");
  add_window_options(*compile, compile_arguments);
  add_plan_option(*compile, compile_arguments);
  compile->add_option("--out", compile_arguments.out, "write schedule.json and tiles/NNNN.bin into this folder")
      ->type_name("DIR");
  compile
      ->add_option("--trace", compile_arguments.trace,
                   "write the exchange timeline as a Chrome trace (JSON; open in Perfetto or chrome://tracing)")
      ->type_name("FILE");
  for (auto [name, value, description] :
       {std::tuple{"--trace-tiles", &compile_arguments.trace_tiles,
                   "trace only these tiles' tracks, e.g. 0-63 or 0-3,8"},
        std::tuple{"--trace-phases", &compile_arguments.trace_phases, "trace only these phases, e.g. 10-40"}}) {
    // Each range option needs --trace; CLI11 refuses it without one.
    compile->add_option(name, *value, description)->type_name("RANGES")->needs("--trace");
  }
  compile
      ->add_option("--report", compile_arguments.report,
                   "write a self-contained HTML report: summary, phases, peak SRAM, memory maps, launch charts")
      ->type_name("FILE.html");
  compile->add_flag("--quiet", compile_arguments.quiet,
                    "show no progress line (shown on a terminal once a compile takes over a second)");

  SweepArguments sweep_arguments;
  CLI::App* sweep = app.add_subcommand(
      "sweep", "compile a graph, or the encoder block at several sizes, for several tile counts and tabulate");
  add_graph_options(*sweep, sweep_arguments.source, true);
  sweep->add_option("--tiles", sweep_arguments.tiles, "tile counts, a list N,N,...")
      ->type_name("N[,N...]")
      ->capture_default_str();
  add_window_options(*sweep, sweep_arguments.windows);
  add_plan_option(*sweep, sweep_arguments.windows);
  sweep->add_option("--report", sweep_arguments.report, "also write the table and line charts as an HTML page")
      ->type_name("FILE.html");
  sweep->add_flag("--no-times", sweep_arguments.no_times,
                  "leave out the compile times, the one figure that differs from run to run");

  SimulateArguments simulate_arguments;
  CLI::App* simulate = app.add_subcommand(
      "simulate", "run a compiled program on the simulated chip from its words and check every launch");
  add_graph_options(*simulate, simulate_arguments.compile.source);
  simulate->add_option("--tiles", simulate_arguments.compile.tiles, "number of tiles (default 64)")->type_name("N");
  add_window_options(*simulate, simulate_arguments.compile);
  add_plan_option(*simulate, simulate_arguments.compile);
  CLI::Option* simulated_schedule = simulate
                                        ->add_option("--schedule", simulate_arguments.schedule,
                                                     "run the schedule file that velkc compile --out wrote, as written")
                                        ->type_name("FILE");
  // These options only shape compiling, so with --schedule, which runs an already written
  // schedule, they are refused.
  for (const char* source :
       {"--encoder", "--graph", "--onnx", "--tiles", "--exchange-window", "--data-window", "--plan"}) {
    simulated_schedule->excludes(source);
  }
  simulate->add_flag("--all-faults", simulate_arguments.all_faults, "go on after a fault and report every one");
  simulate
      ->add_option("--input", simulate_arguments.inputs,
                   "runnable plan: the values of an input or weight, as velkc run takes them")
      ->type_name("NAME=FILE.npy");
  simulate->add_flag("--deterministic-weights", simulate_arguments.deterministic_weights,
                     "runnable plan, encoder: the encoder's deterministic weights for every weight not given");
  simulate->add_option("--out", simulate_arguments.out, "runnable plan: write <output name>.npy into this folder")
      ->type_name("DIR");
  simulate
      ->add_option("--threads", simulate_arguments.threads,
                   "runnable plan: run the tiles' kernel steps on N threads (default: every core); the run is the "
                   "same on any number")
      ->type_name("N");
  simulate->add_flag("--quiet", simulate_arguments.compile.quiet, "show no progress line");

  RunArguments run_arguments;
  CLI::App* run = app.add_subcommand("run", "evaluate a graph on the host in fp32 and write each output as .npy");
  add_graph_options(*run, run_arguments.source);
  run->add_option("--input", run_arguments.inputs,
                  "the values of an input or weight, a NumPy .npy file of float32 in C order (ONNX models bring "
                  "their weights)")
      ->type_name("NAME=FILE.npy");
  // run always writes files, so --out is required.
  run->add_option("--out", run_arguments.out, "write <output name>.npy into this folder")->type_name("DIR")->required();
  run->add_flag("--deterministic-weights", run_arguments.deterministic_weights,
                "encoder: the encoder's deterministic weights for every weight not given with --input");
  run->add_option("--threads", run_arguments.threads,
                  "evaluate on N threads (default: every core); the values are the same bits on any number")
      ->type_name("N");
  run->add_flag("--quiet", run_arguments.quiet,
                "show no progress line (shown on a terminal once an evaluation takes over a second)");

  DisasmArguments disasm_arguments;
  CLI::App* disasm = app.add_subcommand(
      "disasm", "decode exchange instruction words (arguments, standard input, or a tile's program)");
  CLI::Option* words =
      disasm->add_option("words", disasm_arguments.words, "hexadecimal words; none: read standard input")
          ->type_name("WORD");
  CLI::Option* schedule =
      disasm->add_option("--schedule", disasm_arguments.schedule, "a schedule.json of velkc compile")
          ->type_name("FILE");
  CLI::Option* tile =
      disasm->add_option("--tile", disasm_arguments.tile, "the tile whose program to decode")->type_name("N");
  // Words and --schedule are two ways to give the input; --schedule and --tile need each other.
  words->excludes(schedule);
  schedule->needs(tile);
  tile->needs(schedule);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help, version or error and returns its code; 0 (for --help or --version)
    // stays 0 and anything else becomes EXIT_USAGE.
    return app.exit(error) == 0 ? 0 : EXIT_USAGE;
  }

  // Log lines and a redrawn progress line would tear each other apart: with logging on, no
  // progress line.
  if (velk_log::log_to_stderr_as_environment_asks()) {
    compile_arguments.quiet = true;
    simulate_arguments.compile.quiet = true;
    run_arguments.quiet = true;
  }

  // A default-constructed Step<void> holds success; the one parsed subcommand below overwrites it.
  Step<void> result;
  if (graph->parsed()) result = run_graph(graph_source, graph_out);
  if (compile->parsed()) result = run_compile(compile_arguments);
  if (sweep->parsed()) result = run_sweep(sweep_arguments);
  if (run->parsed()) result = run_run(run_arguments);
  if (simulate->parsed()) result = run_simulate(simulate_arguments);
  if (disasm->parsed()) result = run_disasm(disasm_arguments);
  if (!result) {
    // Fault messages already end in a newline, so none is added; other messages get one.
    std::cerr << "velkc: " << result.error().message << (result.error().message.ends_with('\n') ? "" : "\n");
    return result.error().status;
  }
  return 0;
}
