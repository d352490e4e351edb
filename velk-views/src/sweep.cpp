// The sweep: configurations compiled one after another, their summaries' figures tabulated
// and drawn.
#include "velk_views/sweep.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <utility>

#include "html_support.hpp"
#include "velk_io/text_format.hpp"
#include "velk_views/summary_text.hpp"

namespace velk_views {

using velk_io::pad_left;
using velk_io::pad_right;
namespace {

namespace vc = velk_compiler;
using velk_compiler::LaunchFigures;
using velk_compiler::peak_spread;
using velk_compiler::PeakSpread;

// Returns "?" when a point's graph index lies past the given graphs, so a table built from points
// and a graph list that do not match still renders instead of reading out of range.
std::string graph_name(std::span<const SweepGraph> graphs, std::size_t index) {
  return index < graphs.size() ? graphs[index].name : "?";
}

// A point without a measured time shows "-"; otherwise the time goes through coordinate, which
// writes one decimal (12.26 becomes "12.3").
std::string milliseconds_text(const SweepPoint& point) {
  return point.compile_milliseconds ? coordinate(*point.compile_milliseconds) : "-";
}

// The figure columns of a compiled point, in table order.
std::vector<std::string> figure_cells(const SweepFigures& f) {
  // The order here must match FIGURE_HEADERS, because both tables pair the two lists cell by cell.
  return {std::to_string(f.peak_maximum), std::to_string(f.peak_median), std::to_string(f.phases),
          std::to_string(f.launches), std::to_string(f.exchange_cycles)};
}

// Both tables use the size of this list: the HTML table for the colspan of a failed row, and the
// text table for its column widths.
const std::vector<std::string> FIGURE_HEADERS = {"peak max (bytes)", "peak median (bytes)", "phases", "launches",
                                                 "exchange cycles"};

// The tile counts of the points, each once, in the order they first appear.
std::vector<std::uint16_t> tile_counts_of(std::span<const SweepPoint> points) {
  // The search is linear, which keeps the order in which the counts first appear. For points at
  // tiles 8, 16, 8, 32 the result is {8, 16, 32}, and these become the chart's x labels.
  std::vector<std::uint16_t> counts;
  for (const SweepPoint& point : points) {
    if (std::find(counts.begin(), counts.end(), point.tile_count) == counts.end()) counts.push_back(point.tile_count);
  }
  return counts;
}

// One series per graph of one figure; the first point of a graph and tile count gives its value.
std::vector<ChartSeries> chart_series(std::span<const SweepGraph> graphs, std::span<const SweepPoint> points,
                                      const std::vector<std::uint16_t>& counts,
                                      const std::function<std::optional<double>(const SweepPoint&)>& figure) {
  // The points are scanned once per graph, so the cost is graphs times points.
  std::vector<ChartSeries> series;
  for (std::size_t g = 0; g < graphs.size(); ++g) {
    // Each slot starts at 0 and marked absent, so a tile count with no usable point becomes a gap
    // in the chart rather than a zero.
    ChartSeries line{graphs[g].name, std::vector<double>(counts.size(), 0), std::vector<bool>(counts.size(), false)};
    for (const SweepPoint& point : points) {
      // The graph field of a point is the graph's index in graphs. run_sweep assigns it this way,
      // so graph g's points are picked by index.
      if (point.graph != g) continue;
      const auto at =
          static_cast<std::size_t>(std::find(counts.begin(), counts.end(), point.tile_count) - counts.begin());
      const std::optional<double> value = figure(point);
      // The slot is skipped when the tile count is not in counts, when the slot is already filled
      // (so the first point wins over duplicates), or when the figure is missing for a failed
      // point. Example: graph 0 at tiles {8, 16}, where 16 failed, gives values {v, 0} and present
      // {true, false}.
      if (at >= counts.size() || line.present[at] || !value) continue;
      line.values[at] = *value;
      line.present[at] = true;
    }
    series.push_back(std::move(line));
  }
  return series;
}

// Builds one row per point in the order given. A failed point spans all figure columns with its
// error, but still gets its own time cell, so every row has the header's column count.
std::string html_table(std::span<const SweepGraph> graphs, std::span<const SweepPoint> points, bool with_times) {
  std::string html = "<table class=\"sweep\">\n<tr><th class=\"text\">graph</th><th>tiles</th>";
  for (const std::string& header : FIGURE_HEADERS) html += "<th>" + escape_html(header) + "</th>";
  if (with_times) html += "<th>compile ms</th>";
  html += "</tr>\n";
  for (const SweepPoint& point : points) {
    html += "<tr><td class=\"text\">" + escape_html(graph_name(graphs, point.graph)) + "</td><td>" +
            std::to_string(point.tile_count) + "</td>";
    if (point.figures) {
      for (const std::string& value : figure_cells(*point.figures)) html += "<td>" + value + "</td>";
    } else {
      html += "<td class=\"text\" colspan=\"" + std::to_string(FIGURE_HEADERS.size()) +
              "\">failed: " + escape_html(point.failure) + "</td>";
    }
    if (with_times) html += "<td>" + milliseconds_text(point) + "</td>";
    html += "</tr>\n";
  }
  return html + "</table>\n";
}

}  // namespace

// Example: sequence 128, hidden 256, heads 4, feed-forward 1024 gives "s128 h256 n4 f1024". With 2
// layers it gives "s128 h256 n4 f1024 l2". A single layer adds no suffix.
std::string encoder_sweep_name(const vc::EncoderConfig& config, std::size_t layers) {
  return "s" + std::to_string(config.sequence) + " h" + std::to_string(config.hidden) + " n" +
         std::to_string(config.heads) + " f" + std::to_string(config.feed_forward) +
         (layers == 1 ? std::string() : " l" + std::to_string(layers));
}

// Builds every combination of the five lists, with sequences outermost and layers innermost, so
// the graph count is the product of the list sizes. Any empty list yields no graphs. A
// configuration that fails to build is kept as an entry carrying its error text, so the sweep
// reports it as a failed row rather than dropping it.
vc::Result<std::vector<SweepGraph>> encoder_sweep_graphs(std::span<const std::size_t> sequences,
                                                         std::span<const std::size_t> hiddens,
                                                         std::span<const std::size_t> heads,
                                                         std::span<const std::size_t> feed_forwards,
                                                         std::span<const std::size_t> layers) {
  std::vector<SweepGraph> graphs;
  for (const std::size_t sequence : sequences) {
    for (const std::size_t hidden : hiddens) {
      for (const std::size_t head : heads) {
        for (const std::size_t feed_forward : feed_forwards) {
          const vc::EncoderConfig config{sequence, hidden, head, feed_forward};
          for (const std::size_t layer_count : layers) {
            vc::Result<vc::Graph> graph = vc::encoder_stack(config, layer_count);
            // The graph stays default-constructed when building fails; sweep_point checks the
            // failure text before touching it.
            SweepGraph swept{encoder_sweep_name(config, layer_count), {}, ""};
            if (graph) {
              swept.graph = std::move(*graph);
            } else {
              const std::optional<vc::EncoderProblem> problem = vc::encoder_problem(config, layer_count);
              // When encoder_problem can explain the configuration, its reason is appended in
              // parentheses after the build error.
              swept.failure = vc::to_string(graph.error()) + (problem ? " (" + problem->why + ")" : "");
            }
            graphs.push_back(std::move(swept));
          }
        }
      }
    }
  }
  return graphs;
}

// Reduces a compile summary to the five table figures.
SweepFigures sweep_figures(const vc::CompileSummary& summary) {
  SweepFigures figures;
  // When peak_spread yields nothing, the two peak fields keep their initial values.
  if (const std::optional<PeakSpread> spread = peak_spread(summary.peaks)) {
    figures.peak_maximum = spread->maximum.peak;
    figures.peak_median = spread->median.peak;
  }
  // Compute and exchange phases are counted together in one column. exchange_cycles accumulates
  // the cycles of every launch.
  figures.phases = summary.compute_phases + summary.exchange_phases;
  figures.launches = summary.launches.size();
  for (const LaunchFigures& launch : summary.launches) figures.exchange_cycles += launch.cycles;
  return figures;
}

namespace {

// The runnable plan's figures: its rounds in the phases' column.
SweepFigures runnable_figures(const vc::RunnableProgram& program) {
  const vc::RunnableSummary summary = vc::summarize_runnable(program);
  std::vector<std::uint32_t> peaks = program.peak_sram;
  std::sort(peaks.begin(), peaks.end());
  return SweepFigures{summary.peak_sram, peaks.empty() ? 0 : peaks[(peaks.size() - 1) / 2], summary.rounds,
                      static_cast<std::size_t>(summary.launches), summary.exchange_cycles};
}

// Compiles one graph at one tile count and records its figures, its failure text and, if asked,
// its elapsed time. A graph that already failed to build returns at once with no time.
SweepPoint sweep_point(const SweepGraph& graph, std::size_t position, std::uint16_t tile_count,
                       const vc::CompilerOptions& options, const velk_exchange::Topology& topology, bool measure_time,
                       vc::Plan plan) {
  if (!graph.failure.empty()) return SweepPoint{position, tile_count, std::nullopt, graph.failure, std::nullopt};
  // The shared options are copied so that each call, possibly on a different thread, sets its own
  // tile count.
  vc::CompilerOptions configuration = options;
  configuration.tile_count = tile_count;
  const auto start = std::chrono::steady_clock::now();
  if (plan == vc::Plan::Runnable) {
    const vc::Result<vc::RunnableProgram> program = vc::build_runnable_program(graph.graph, configuration, topology);
    // On this path only the build is timed. On the other path the clock also covers
    // summarize_program, so compile times from the two plans measure slightly different work.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    // The failure stays empty on success, and the figures stay empty on failure; the renderers
    // branch on whether figures are present.
    SweepPoint point{position, tile_count, std::nullopt, "", std::nullopt};
    if (program) point.figures = runnable_figures(*program);
    if (!program) point.failure = vc::to_string(program.error());
    if (measure_time) point.compile_milliseconds = elapsed.count();
    return point;
  }
  const vc::Result<vc::Program> program = vc::build_program(graph.graph, configuration, topology);
  // A summary is made only when the build succeeded.
  const std::optional<vc::CompileSummary> summary =
      program ? std::optional(vc::summarize_program(graph.graph, *program)) : std::nullopt;
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  SweepPoint point{position, tile_count, std::nullopt, "", std::nullopt};
  if (summary) point.figures = sweep_figures(*summary);
  if (!program) point.failure = vc::to_string(program.error());
  if (measure_time) point.compile_milliseconds = elapsed.count();
  return point;
}

}  // namespace

// Compiles every graph at every tile count. Point i holds graph i / T at tile_counts[i % T], where
// T is the number of tile counts. Example: with 3 graphs and 2 counts there are 6 points, and i =
// 3 is graph 1 at tile_counts[1].
std::vector<SweepPoint> run_sweep(std::span<const SweepGraph> graphs, std::span<const std::uint16_t> tile_counts,
                                  const vc::CompilerOptions& options, const velk_exchange::Topology& topology,
                                  bool measure_time, unsigned workers, vc::Plan plan) {
  // Each configuration is compiled on its own and written to its own place, so the points
  // come out in the same order whichever worker took which.
  std::vector<SweepPoint> points(graphs.size() * tile_counts.size());
  // Workers draw indices with an atomic post-increment, so each index is taken by exactly one
  // worker. A worker stops as soon as it draws an index at or past the end.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // With no tile counts there are no points, so the loop condition fails before the division by
    // zero inside it could run.
    for (std::size_t i = next++; i < points.size(); i = next++) {
      const std::size_t g = i / tile_counts.size();
      points[i] = sweep_point(graphs[g], g, tile_counts[i % tile_counts.size()], options, topology, measure_time, plan);
    }
  };
  // Zero workers means one per hardware thread. Since hardware_concurrency may report 0, at least
  // one worker is kept.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> helpers;
  // The calling thread is one of the workers, so only min(workers, points) - 1 helper threads
  // start. Zero points starts none.
  for (std::size_t w = 1; w < std::min<std::size_t>(workers, points.size()); ++w) helpers.emplace_back(work);
  work();
  return points;
}

// Renders a plain-text table. The graph column is padded with pad_right and the other columns with
// pad_left, each to the widest of its header and cells.
std::string render_sweep_table(std::span<const SweepGraph> graphs, std::span<const SweepPoint> points,
                               bool with_times) {
  std::vector<std::string> headers = {"graph", "tiles"};
  headers.insert(headers.end(), FIGURE_HEADERS.begin(), FIGURE_HEADERS.end());
  if (with_times) headers.push_back("compile ms");
  // Rows of cells; a failed point has its error as its third and last cell, not aligned.
  std::vector<std::vector<std::string>> rows;
  for (const SweepPoint& point : points) {
    std::vector<std::string> row = {graph_name(graphs, point.graph), std::to_string(point.tile_count)};
    if (!point.figures) {
      // A failed row carries no time cell even when times are shown.
      row.push_back("failed: " + point.failure);
      rows.push_back(std::move(row));
      continue;
    }
    for (std::string& value : figure_cells(*point.figures)) row.push_back(std::move(value));
    if (with_times) row.push_back(milliseconds_text(point));
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> widths;
  for (const std::string& header : headers) widths.push_back(header.size());
  for (const std::vector<std::string>& row : rows) {
    // Failed rows are shorter than the header, so they widen only the graph and tile columns;
    // their message does not stretch any figure column.
    if (row.size() != headers.size()) {
      widths[0] = std::max(widths[0], row[0].size());
      widths[1] = std::max(widths[1], row[1].size());
      continue;
    }
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  const auto line = [&widths](const std::vector<std::string>& cells) {
    std::string text = pad_right(cells[0], widths[0]);
    for (std::size_t c = 1; c < cells.size(); ++c) {
      // A failure's message takes the rest of the line as it is.
      const bool message = cells.size() != widths.size() && c == cells.size() - 1;
      text += "  " + (message ? cells[c] : pad_left(cells[c], widths[c]));
    }
    return text + "\n";
  };
  std::string text = line(headers);
  for (const std::vector<std::string>& row : rows) text += line(row);
  return text;
}

std::string sweep_report_html(std::span<const SweepGraph> graphs, std::span<const SweepPoint> points, bool with_times) {
  // The chart's x labels are the distinct tile counts, in the order they first appear among the
  // points.
  const std::vector<std::uint16_t> counts = tile_counts_of(points);
  std::vector<std::string> labels;
  for (const std::uint16_t count : counts) labels.push_back(std::to_string(count));
  using Figure = std::function<std::optional<double>(const SweepPoint&)>;
  // Turns a getter of one SweepFigures field into a chart figure. Failed points give no value,
  // which chart_series leaves as a gap.
  const auto from_figures = [](auto field) -> Figure {
    return [field](const SweepPoint& p) -> std::optional<double> {
      if (!p.figures) return std::nullopt;
      return static_cast<double>(field(*p.figures));
    };
  };
  std::vector<std::tuple<std::string, std::string, AxisKind, Figure>> charts = {
      {"peak SRAM, maximum over tiles", "bytes", AxisKind::Bytes,
       from_figures([](const SweepFigures& f) { return f.peak_maximum; })},
      {"peak SRAM, median over tiles", "bytes", AxisKind::Bytes,
       from_figures([](const SweepFigures& f) { return f.peak_median; })},
      {"exchange cycles, all launches", "cycles", AxisKind::Count,
       from_figures([](const SweepFigures& f) { return f.exchange_cycles; })},
      {"exchange launches", "launches", AxisKind::Count,
       from_figures([](const SweepFigures& f) { return f.launches; })},
      {"phases", "phases", AxisKind::Count, from_figures([](const SweepFigures& f) { return f.phases; })},
  };
  if (with_times) {
    // A failed point gives no time value even if its time was measured, and a point without a
    // measurement gives none either.
    charts.emplace_back("compile time", "ms", AxisKind::Count, [](const SweepPoint& p) -> std::optional<double> {
      if (!p.figures) return std::nullopt;
      return p.compile_milliseconds;
    });
  }
  std::string body =
      "<h1>Velk sweep</h1>\n<p class=\"note\">Each graph compiled for each tile count. Encoder blocks are named by "
      "their dimensions: s sequence, h hidden, n heads, f feed-forward. A configuration that did not compile is a "
      "row with its error and a gap in the charts. Peaks count bytes from the lower window base.</p>\n";
  // The page is laid out as the note, then the table, then one line chart per entry of charts in
  // list order, wrapped by html_page.
  body += html_table(graphs, points, with_times);
  body += "<div class=\"charts\">\n";
  for (const auto& [title, unit, axis, figure] : charts) {
    body += line_chart(title, unit, axis, labels, chart_series(graphs, points, counts, figure));
  }
  body += "</div>\n";
  return html_page("Velk sweep", body);
}

}  // namespace velk_views
