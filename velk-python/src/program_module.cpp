// Compiling from Python: compile() runs the whole road (build_program) without the GIL and
// returns a velk.Program that holds the C++ program itself. Nothing is converted up front:
// each record, list and array is made when it is read, so compiling costs what the C++ call
// costs.
#include <pybind11/numpy.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "errors.hpp"
#include "forwarded_log.hpp"
#include "record_dicts.hpp"
#include "velk_compiler/compile.hpp"
#include "velk_compiler/compile_summary.hpp"
#include "velk_compiler/verifier.hpp"
#include "velk_exchange/topology.hpp"
#include "velk_io/files.hpp"
#include "velk_io/option_explanations.hpp"
#include "velk_io/output_files.hpp"
#include "velk_io/text_format.hpp"
#include "velk_views/report_html.hpp"
#include "velk_views/summary_text.hpp"
#include "velk_views/trace.hpp"

namespace velk_python {

// The topology is built once, on the first call, as a function-local static. C++ guarantees that
// this initialisation is thread-safe. That matters because every compile reaches it from inside a
// released call, where several threads may arrive at once. Every compile then shares this one
// topology.
const velk_exchange::Topology& r77() {
  static const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  return topology;
}

namespace {

namespace vc = velk_compiler;

// A failed compile, explained as velkc explains it.
[[noreturn]] void raise_compile_failure(const vc::Graph& graph, const vc::CompilerOptions& options,
                                        const vc::CompileError& error) {
  // The explanation is rendered from the same graph and options that failed. A single trailing
  // newline is dropped so the Python exception message does not end in an empty line.
  std::string explanation = velk_views::render_compile_failure(graph, options, error);
  if (explanation.ends_with('\n')) explanation.pop_back();
  raise_error(error, explanation);
}

// Options that compiling would refuse, refused before compiling as velkc refuses them: the
// compiler's error, explained with the option at fault as compile() names it.
void check_options(const vc::CompilerOptions& options) {
  // The Python spelling makes the explanation name the options as compile()'s keywords rather than
  // as command-line flags.
  auto checked = velk_io::check_compiler_options(options, velk_io::OptionSpelling::Python);
  if (!checked) {
    // The message is the error's own text, then a newline, then the explanation of the option at
    // fault.
    raise_error(checked.error().error, vc::to_string(checked.error().error) + "\n" + checked.error().explanation);
  }
}

// Start from default-constructed options, so any field not set here keeps the compiler's default.
vc::CompilerOptions compiler_options(const IntArgument& tiles, const WindowArgument& exchange_window,
                                     const WindowArgument& data_window) {
  vc::CompilerOptions options;
  // The tile count must fit an unsigned 16-bit value; the name passed is the parameter's name as
  // compile() spells it.
  options.tile_count = unsigned_argument<std::uint16_t>(tiles, "tiles");
  // window_argument gives a (base, limit) pair, which std::tie unpacks into the two option fields.
  std::tie(options.exchange_base, options.exchange_limit) = window_argument(exchange_window, "exchange_window");
  std::tie(options.data_base, options.data_limit) = window_argument(data_window, "data_window");
  return options;
}

// The graph is copied into the shared object while the GIL is still held. The build then reads
// only that copy. A failure is raised from the error alone, without the rendered explanation that
// the shares plan gets.
std::shared_ptr<RunnableCompiled> compile_runnable(const vc::Graph& graph, const vc::CompilerOptions& options) {
  auto compiled = std::make_shared<RunnableCompiled>();
  compiled->graph = graph;
  vc::Result<vc::RunnableProgram> built =
      released([&] { return vc::build_runnable_program(compiled->graph, options, r77()); });
  if (!built) raise_error(built.error());
  compiled->program = std::move(*built);
  return compiled;
}

py::object compile(const vc::Graph& graph, const IntArgument& tiles, const WindowArgument& exchange_window,
                   const WindowArgument& data_window, const std::string& plan) {
  // Options are built and checked before the plan name is looked at. Bad options therefore raise
  // even when the plan name is also wrong.
  const vc::CompilerOptions options = compiler_options(tiles, exchange_window, data_window);
  check_options(options);
  // "runnable" is tested first; anything that is neither name falls through to the ValueError
  // below.
  if (plan == vc::plan_name(vc::Plan::Runnable)) return py::cast(compile_runnable(graph, options));
  if (plan != vc::plan_name(vc::Plan::Shares)) {
    throw py::value_error("plan: \"" + plan + "\" is neither \"shares\" nor \"runnable\"");
  }
  // The program's own copy, taken with the GIL held: the caller's graph may change afterwards,
  // or on another thread while this one compiles.
  auto compiled = std::make_shared<Compiled>();
  compiled->graph = graph;
  // The lambda touches only the copied graph, the options and the shared topology, never a Python
  // object. That is what lets it run with the GIL released.
  vc::Result<vc::Program> built = released([&] { return vc::build_program(compiled->graph, options, r77()); });
  // The failure is explained against the very copy that was compiled, not against the caller's
  // graph.
  if (!built) raise_compile_failure(compiled->graph, options, built.error());
  compiled->program = std::move(*built);
  // Casting the shared_ptr hands it to the Program class's shared_ptr holder, so Python and any
  // record views share ownership.
  return py::cast(compiled);
}

// The runnable summary needs no graph, unlike the shares summary, and becomes a dict with the GIL
// held.
py::dict runnable_summary(const RunnableCompiled& compiled) {
  return record_dict(vc::summarize_runnable(compiled.program));
}

// The count of files written is dropped, so from Python this returns None, unlike
// Program.write_files.
void write_runnable_files(const RunnableCompiled& compiled, const std::filesystem::path& folder) {
  const velk_io::Result<std::size_t> written =
      released([&] { return velk_io::write_runnable_files(folder, compiled.program); });
  // The folder's path goes into the error so the IoError names where writing failed.
  if (!written) raise_error(written.error(), folder.string());
}

// A RunnableProgram is tested first, and anything that is neither type raises TypeError.
void verify(const py::object& any) {
  if (py::isinstance<RunnableCompiled>(any)) {
    const auto& runnable = any.cast<const RunnableCompiled&>();
    const vc::Result<void> verified = released([&] { return vc::verify_runnable_program(runnable.program); });
    if (!verified) raise_error(verified.error());
    return;
  }
  if (!py::isinstance<Compiled>(any)) throw py::type_error("verify: give a velk.Program or a velk.RunnableProgram");
  const auto& compiled = any.cast<const Compiled&>();
  // The checks run in order: schedule, then exchanges against the schedule, then tile programs
  // against both. The first failure returns at once, so only one broken invariant is ever
  // reported.
  const vc::Result<void> verified = released([&]() -> vc::Result<void> {
    const vc::Program& program = compiled.program;
    if (auto valid = vc::verify_schedule(compiled.graph, program.schedule, program.options); !valid) return valid;
    if (auto valid = vc::verify_lowered_exchanges(program.schedule, program.exchanges); !valid) return valid;
    return vc::verify_tile_programs(program.schedule, program.exchanges, program.tile_programs);
  });
  if (!verified) raise_error(verified.error());
}

// The tile's commands, for a tile number checked against the program.
const std::vector<vc::EncodedTileCommand>& tile_commands(const Compiled& compiled, const IntArgument& tile) {
  const std::vector<std::vector<vc::EncodedTileCommand>>& streams = compiled.program.tile_commands;
  // Without this check, size() - 1 on an empty vector would wrap around to the largest size_t and
  // the bound would accept any index.
  if (streams.empty()) throw py::value_error("tile: the program has no tiles");
  // The tile must lie in 0..size()-1; with 4 streams, tiles 0 to 3 pass and 4 raises.
  return streams[checked_unsigned(tile.object, "tile", streams.size() - 1)];
}

py::array_t<std::uint8_t> tile_command_array(const Compiled& compiled, const IntArgument& tile) {
  // The stream is encoded once into a byte string. The array below gets its own copy of those
  // bytes, so it does not depend on this string outliving the call.
  const std::string bytes = velk_io::command_stream_bytes(tile_commands(compiled, tile));
  constexpr py::ssize_t COMMAND_BYTES = 32;
  // There is one row per 32-byte command: a 160-byte stream gives shape (5, 32).
  py::array_t<std::uint8_t> array({static_cast<py::ssize_t>(bytes.size()) / COMMAND_BYTES, COMMAND_BYTES});
  std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
  return array;
}

py::dict summary_figures(const Compiled& compiled) {
  // The summary is computed without the GIL, and the dict is built only after the GIL is taken
  // back.
  return record_dict(released([&] { return vc::summarize_program(compiled.graph, compiled.program); }));
}

// Tile numbers or phase indices below `count`: ints and (first, last) pairs, both ends included.
std::vector<velk_io::IndexRange> index_ranges(const RangesArgument& value, std::size_t count, const char* what) {
  // An empty result is what None gives, and the trace takes it to mean all tiles or phases.
  std::vector<velk_io::IndexRange> ranges;
  if (value.object.is_none()) return ranges;
  // A str is refused by name because it is iterable and would otherwise be walked character by
  // character.
  if (py::isinstance<py::str>(value.object) || !py::isinstance<py::iterable>(value.object)) {
    throw py::type_error(std::string(what) + " must be a sequence of ints and (first, last) pairs");
  }
  // This check is needed before count - 1 is used as a bound, which would wrap for zero. An empty
  // program accepts only None.
  if (count == 0) throw py::value_error(std::string(what) + ": the program has none to choose");
  for (const py::handle item : value.object) {
    // The place names the item in errors, for example "tiles[2]" for the third entry, or "tiles[2]
    // first" for one end of a pair.
    const std::string place = std::string(what) + "[" + std::to_string(ranges.size()) + "]";
    if (py::isinstance<py::tuple>(item)) {
      const auto pair = py::reinterpret_borrow<py::tuple>(item);
      if (pair.size() != 2) throw py::value_error(place + " must be an int or a (first, last) pair");
      const std::uint64_t first = checked_unsigned(pair[0], place + " first", count - 1);
      const std::uint64_t last = checked_unsigned(pair[1], place + " last", count - 1);
      // Equal ends are allowed, so (3, 3) chooses a single index, the same as a plain 3.
      if (first > last) throw py::value_error(place + ": the range ends before it starts");
      ranges.push_back({first, last});
    } else {
      // Anything that is not a tuple is read as a single index, stored as a range from it to
      // itself.
      const std::uint64_t index = checked_unsigned(item, place, count - 1);
      ranges.push_back({index, index});
    }
  }
  return ranges;
}

std::uint64_t write_trace(const Compiled& compiled, const std::filesystem::path& path, const RangesArgument& tiles,
                          const RangesArgument& phases) {
  // Both selections are checked and converted while the GIL is held, since they read Python
  // objects. Tiles are bounded by the schedule's tile count and phases by its number of phases.
  const velk_views::TraceSelection selection{
      .tiles = index_ranges(tiles, compiled.program.schedule.tile_count, "tiles"),
      .phases = index_ranges(phases, compiled.program.schedule.phases.size(), "phases")};
  // The writer callback returns nothing, so the trace's own result is passed out through this
  // captured variable.
  velk_views::Result<void> made;
  const velk_io::Result<std::uint64_t> written = released([&] {
    return velk_io::write_file_with(path, [&](std::ostream& out) {
      // The trace is streamed straight into the opened file rather than built in memory first.
      made = velk_views::write_trace(out, compiled.graph, compiled.program, selection);
    });
  });
  // A trace failure is checked before the file write's result and takes precedence over it.
  if (!made) {
    // Removal failures go into this error code instead of throwing, so the trace error is the one
    // raised.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // nothing was written to it
    raise_error(made.error(), path.string());
  }
  if (!written) raise_error(written.error(), path.string());
  // Returns the byte count that the file writer reports.
  return *written;
}

void write_report(const Compiled& compiled, const std::filesystem::path& path) {
  // Summary, rendering and writing all run without the GIL. A rendering error is passed through as
  // the same Result type, so nothing is written when the page fails.
  const velk_io::Result<void> written = released([&]() -> velk_io::Result<void> {
    const vc::CompileSummary summary = vc::summarize_program(compiled.graph, compiled.program);
    velk_io::Result<std::string> page = velk_views::report_html(compiled.graph, compiled.program, summary);
    if (!page) return std::unexpected(page.error());
    return velk_io::write_file(path, *page);
  });
  if (!written) raise_error(written.error(), path.string());
}

std::size_t write_files(const Compiled& compiled, const std::filesystem::path& folder) {
  const velk_io::Result<std::size_t> written =
      released([&] { return velk_io::write_program_files(folder, compiled.program); });
  if (!written) raise_error(written.error(), folder.string());
  return *written;
}

// Seconds of each of `repeats` build_program calls made here in C++, each with the destruction
// of its program: the point of comparison of bench/python_compile.py.
std::vector<double> time_build_program(const vc::Graph& graph, const IntArgument& tiles, const IntArgument& repeats) {
  // Only the tile count is set; both windows keep their defaults, unlike compile().
  const vc::CompilerOptions options{.tile_count = unsigned_argument<std::uint16_t>(tiles, "tiles")};
  const auto count = unsigned_argument<std::uint32_t>(repeats, "repeats");
  // The copy is taken with the GIL held, so the timed loop never reads the caller's graph.
  const vc::Graph copy = graph;
  std::optional<vc::CompileError> failure;
  std::vector<double> seconds = released([&] {
    std::vector<double> times;
    // The loop stops after the first failed build. That run's time is still recorded.
    for (std::uint32_t i = 0; i < count && !failure; ++i) {
      const auto start = std::chrono::steady_clock::now();
      {
        const vc::Result<vc::Program> built = vc::build_program(copy, options, r77());
        if (!built) failure = built.error();
      }
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return times;
  });
  // On failure the error is raised once the GIL is held again, and the times gathered are
  // discarded.
  if (failure) raise_error(*failure);
  return seconds;
}

// Windows reach Python as (base, limit) tuples, the same form that compile() accepts.
py::tuple window(std::uint32_t base, std::uint32_t limit) { return py::make_tuple(base, limit); }

}  // namespace

void add_programs(py::module_& module) {
  // The shared_ptr holder matches compile()'s shared_ptr. The schedule, exchanges and
  // tile_programs properties use reference_internal: they return references into the C++ program,
  // and each keeps this Program alive as long as it is held.
  py::class_<Compiled, std::shared_ptr<Compiled>>(
      module, "Program", R"(A compiled program: the whole road from a graph to every tile's command bytes.

Made by velk.compile(). It holds the compiler's own records and its own copy of the graph, and
never changes. Nothing in it becomes Python objects before it is read: each read of a field
builds its list anew (the records in it refer to the program's, which they keep alive), so keep
what you use in a variable.)")
      .def_property_readonly(
          "graph", [](const Compiled& c) { return c.graph; }, "A copy of the graph the program was built from.")
      .def_property_readonly(
          "tiles", [](const Compiled& c) { return c.program.options.tile_count; }, "The tile count it was built for.")
      .def_property_readonly(
          "exchange_window",
          [](const Compiled& c) { return window(c.program.options.exchange_base, c.program.options.exchange_limit); },
          "(base, limit) of every tile's exchange window.")
      .def_property_readonly(
          "data_window",
          [](const Compiled& c) { return window(c.program.options.data_base, c.program.options.data_limit); },
          "(base, limit) of every tile's data window.")
      .def_property_readonly(
          "schedule", [](const Compiled& c) -> const vc::Schedule& { return c.program.schedule; },
          py::return_value_policy::reference_internal,
          "The schedule: layouts, phases, allocations and each tile's peak SRAM.")
      .def_property_readonly(
          vc::field_name(&vc::Program::exchanges).data(),
          [](const Compiled& c) -> const std::vector<vc::LoweredExchangePhase>& { return c.program.exchanges; },
          py::return_value_policy::reference_internal, "Every exchange phase lowered onto the fabric, in phase order.")
      .def_property_readonly(
          "group_slots", [](const Compiled& c) { return c.program.group_slots; },
          "For each entry of exchanges, the colour slot of each group of its launches.")
      .def_property_readonly(
          vc::field_name(&vc::Program::tile_programs).data(),
          [](const Compiled& c) -> const std::vector<vc::LoweredTileProgram>& { return c.program.tile_programs; },
          py::return_value_policy::reference_internal, "One program per tile, in tile order.")
      .def("tile_commands", &tile_command_array, py::arg("tile"),
           R"(The tile's command stream as a uint8 array of shape (commands, 32).

Row i is command i's 32-byte little-endian image (8 words); the last row is the end command.
The bytes are those of tiles/NNNN.bin that write_files() and velkc compile --out write.)")
      .def(
          "tile_commands_bytes",
          [](const Compiled& c, const IntArgument& tile) {
            // These are the same encoded bytes as tile_commands(), as one flat bytes object
            // instead of rows.
            return py::bytes(velk_io::command_stream_bytes(tile_commands(c, tile)));
          },
          py::arg("tile"), "The tile's command stream as bytes: the contents of its tiles/NNNN.bin file.")
      .def("summary", &summary_figures,
           R"(The compile summary: the program's figures beside their lower bounds, as a dict.

    tensors, operations, outputs, compute_phases, exchange_phases: counts
    launches: per exchange launch {phase, launch, slots, groups, cycles, busiest_tile,
        busiest_words}; busiest_words (the words the busiest tile sends plus receives) is the
        launch's lower bound in cycles
    peaks: per tile with regions {tile, peak, live_bytes}: its peak SRAM, counted from the
        lower window base, and its lower bound, the most bytes of its regions live in one phase
    peak_spread: {minimum, median, maximum}, each such a peak record, or None
    data_offset: bytes from the lower window base up to the data window

velkc compile prints the same figures (see summary_text()).)")
      .def(
          "summary_text",
          [](const Compiled& c) { return velk_views::render_summary(vc::summarize_program(c.graph, c.program)); },
          "The summary as velkc compile prints it.")
      .def("write_files", &write_files, py::arg("folder"),
           R"(Writes schedule.json and tiles/NNNN.bin into the folder, as velkc compile --out does.

Creates the folder; replaces files of the same name and removes command stream files that this
program does not have. Returns the number of files written. Raises velk.IoError.)")
      .def("write_trace", &write_trace, py::arg("path"), py::kw_only(), py::arg("tiles") = py::none(),
           py::arg("phases") = py::none(),
           R"(Writes the exchange timeline as a Chrome trace (JSON), as velkc compile --trace does.

tiles and phases choose a part, as --trace-tiles and --trace-phases do: ints and (first, last)
pairs, both ends included (tiles=[(0, 63)], phases=[(10, 40)]); None chooses all. Returns the
bytes written. Raises velk.IoError.)")
      .def("write_report", &write_report, py::arg("path"),
           "Writes the HTML report, as velkc compile --report does. Raises velk.IoError.")
      .def("__repr__", [](const Compiled& c) {
        // The repr reports the schedule's phase count and the tile count the program was compiled
        // for.
        return "<velk.Program: " + velk_io::plural(c.program.schedule.phases.size(), "phase") + " on " +
               velk_io::plural(c.program.options.tile_count, "tile") + ">";
      });

  // The shared_ptr holder matches compile_runnable's result, so the cast in compile() needs no
  // copy.
  py::class_<RunnableCompiled, std::shared_ptr<RunnableCompiled>>(
      module, "RunnableProgram", R"(A program of the runnable plan: every tile's program computes the graph.

Made by velk.compile(..., plan="runnable"); velk.simulate(program, values=...) runs it and
reads its outputs back.)")
      .def_property_readonly("tiles", [](const RunnableCompiled& c) { return c.program.options.tile_count; })
      .def("summary", &runnable_summary,
           "The program's figures: tiles, rounds, launches, exchange_cycles, payload_words, "
           "busiest_receiver_words (the exchange's lower bound), busiest_receiver, kernel_steps, peak_sram, "
           "peak_tile.")
      .def("write_files", &write_runnable_files, py::arg("folder"),
           "Writes io_map.json and every tile's command stream tiles/NNNN.bin, as velkc compile --plan runnable "
           "--out does.")
      .def("__repr__", [](const RunnableCompiled& c) {
        // The runnable repr reports the program's rounds in place of phases.
        return "<velk.RunnableProgram: " + velk_io::plural(c.program.rounds, "round") + " on " +
               velk_io::plural(c.program.options.tile_count, "tile") + ">";
      });

  // compile()'s default tiles and windows are taken from a default-constructed CompilerOptions.
  // The string given to each arg_v is only the text shown in the signature.
  const vc::CompilerOptions defaults;
  module.def(
      "compile", &compile, py::arg("graph"), py::arg("tiles") = defaults.tile_count,
      py::arg_v("exchange_window", window(defaults.exchange_base, defaults.exchange_limit), "(0x50000, 0x58000)"),
      py::arg_v("data_window", window(defaults.data_base, defaults.data_limit), "(0x58000, 0xE0000)"), py::kw_only(),
      py::arg("plan") = "shares",
      R"(Compiles the graph for `tiles` tiles of the R77 card and lowers it all the way.

plan="shares" (the default) gives a velk.Program of the described plan; plan="runnable" gives a
velk.RunnableProgram, whose programs compute the graph.

Runs the compiler's whole road (build_program): layouts, compute and exchange phases, every
tile's memory plan, the exchange phases lowered onto the fabric, one program per tile and every
tile's command stream, and returns them as a velk.Program. exchange_window and data_window are
each tile's (base, limit) addresses: the exchange window must lie inside the fabric's receive
window 0x50000..0x58000, below a non-empty data window.

The GIL is released while the compiler runs, so threads compile several configurations at once.
Raises velk.CompileError for an invalid graph or options, a region that does not fit (kind
"memory"; its explanation lists the regions beside it) or more tiles than the card's 1472;
TypeError or ValueError for arguments of the wrong type or out of range.)");

  // Either program type is accepted: verify() picks the runnable checks or the three shares checks
  // from the object's type.
  module.def("verify", &verify, py::arg("program"),
             R"(Checks every invariant the compiler promises about the program, from its records alone.

The schedule (verify_schedule), the lowered exchanges and the tile programs; for a
velk.RunnableProgram its placements, launches and kernel steps (verify_runnable_program). Raises
velk.CompileError "invariant broken: ..." for the first broken one.)");

  // The leading underscore keeps this out of the documented API; it takes no windows and times
  // builds with default windows.
  module.def("_time_build_program", &time_build_program, py::arg("graph"), py::arg("tiles"), py::arg("repeats"),
             "Seconds of each of `repeats` build_program calls made in C++ (bench/python_compile.py).");
}

}  // namespace velk_python
