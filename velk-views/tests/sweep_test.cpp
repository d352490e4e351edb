/*
 * Checks sweeps over encoder sizes and tile counts. encoder_sweep_graphs builds one named graph
 * per combination of sizes. run_sweep compiles each graph at each tile count into a SweepPoint. A
 * point refers to its graph by index and holds either figures or a failure, plus an optional
 * compile time. sweep_figures reduces a compile summary to five figures. render_sweep_table and
 * sweep_report_html then turn the points into a text table and a single page with charts.
 */
#include "velk_views/sweep.hpp"

#include <gtest/gtest.h>

#include "velk_compiler/compile.hpp"

namespace velk_views {
namespace {

namespace vc = velk_compiler;

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // Overlapping matches count, as each search resumes one character after the last match.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(EncoderSweepName, SequenceHiddenHeadsFeedForward) {
  EXPECT_EQ(encoder_sweep_name({}), "s32 h64 n4 f256");
  EXPECT_EQ(encoder_sweep_name({.sequence = 1, .hidden = 2, .heads = 1, .feed_forward = 3}), "s1 h2 n1 f3");
  // The l suffix appears only when a layer count is passed.
  EXPECT_EQ(encoder_sweep_name({}, 12), "s32 h64 n4 f256 l12");
}

TEST(EncoderSweepGraphs, EveryCombinationSequenceOutermost) {
  const std::vector<std::size_t> sequences = {16, 32};
  const std::vector<std::size_t> hiddens = {32};
  const std::vector<std::size_t> heads = {2, 4};
  const std::vector<std::size_t> feed_forwards = {64};
  const std::vector<std::size_t> layers = {1, 2};
  // 2 x 1 x 2 x 1 x 2 = 8 graphs.
  const vc::Result<std::vector<SweepGraph>> graphs =
      encoder_sweep_graphs(sequences, hiddens, heads, feed_forwards, layers);
  ASSERT_TRUE(graphs);
  std::vector<std::string> names;
  for (const SweepGraph& graph : *graphs) names.push_back(graph.name);
  // Sequence varies slowest, then heads; the layer count varies fastest.
  EXPECT_EQ(names,
            (std::vector<std::string>{"s16 h32 n2 f64", "s16 h32 n2 f64 l2", "s16 h32 n4 f64", "s16 h32 n4 f64 l2",
                                      "s32 h32 n2 f64", "s32 h32 n2 f64 l2", "s32 h32 n4 f64", "s32 h32 n4 f64 l2"}));
  EXPECT_EQ((*graphs)[2].graph, vc::encoder_graph({16, 32, 4, 64}).value());
  // A two-layer entry is built with encoder_stack and a one-layer entry with encoder_graph.
  EXPECT_EQ((*graphs)[3].graph, vc::encoder_stack({16, 32, 4, 64}, 2).value());

  // A size that does not build stays in its place with the compiler's error and the rule.
  const std::vector<std::size_t> three_and_four = {3, 4};
  const std::vector<std::size_t> one_sequence = {16};
  const std::vector<std::size_t> one_layer = {1};
  // 3 heads do not divide the hidden width 32, so the first entry keeps its name with an empty
  // graph and the error text, while the second entry builds.
  const auto refused = encoder_sweep_graphs(one_sequence, hiddens, three_and_four, feed_forwards, one_layer);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 2u);
  EXPECT_EQ(
      (*refused)[0],
      (SweepGraph{"s16 h32 n3 f64", {}, "graph: invalid encoder dimensions (3 does not divide the hidden width 32)"}));
  EXPECT_EQ((*refused)[1].graph, vc::encoder_graph({16, 32, 4, 64}).value());
  EXPECT_EQ((*refused)[1].failure, "");
  const std::vector<std::size_t> no_layers = {0};
  EXPECT_EQ(encoder_sweep_graphs(sequences, hiddens, heads, feed_forwards, no_layers).value()[0].failure,
            "graph: invalid encoder layer count (0: give at least 1)");
  // An empty size list gives no combinations at all.
  EXPECT_TRUE(encoder_sweep_graphs({}, hiddens, heads, feed_forwards, layers).value().empty());
}

TEST(SweepFigures, EncoderOnSixtyFourTiles) {
  const vc::Graph graph = vc::encoder_graph({}).value();
  const vc::Program program = vc::build_program(graph, {}, velk_exchange::Topology::r77()).value();
  // The figures are peak max, peak median, phases, launches and exchange cycles; for the encoder
  // they agree with the report's summary. An empty summary gives all zeros.
  EXPECT_EQ(sweep_figures(vc::summarize_program(graph, program)), (SweepFigures{41984, 34816, 17, 2, 664}));
  EXPECT_EQ(sweep_figures(vc::CompileSummary{}), (SweepFigures{0, 0, 0, 0, 0}));
}

TEST(RunSweep, KeepsEachConfigurationsFiguresOrError) {
  const std::vector<SweepGraph> graphs = {SweepGraph{"encoder", vc::encoder_graph({}).value(), ""}};
  // A tile count of 0 is refused as invalid compiler options, while 64 compiles.
  const std::vector<std::uint16_t> tiles = {0, 64};
  const std::vector<SweepPoint> points = run_sweep(graphs, tiles, {}, velk_exchange::Topology::r77(), false);
  ASSERT_EQ(points.size(), 2u);
  // The fields are graph index, tile count, figures, failure text and compile milliseconds;
  // without timing the last field is empty.
  EXPECT_EQ(points[0], (SweepPoint{0, 0, std::nullopt, "graph: invalid compiler options", std::nullopt}));
  EXPECT_EQ(points[1], (SweepPoint{0, 64, SweepFigures{41984, 34816, 17, 2, 664}, "", std::nullopt}));

  const std::vector<SweepGraph> unbuilt = {SweepGraph{"s32 h64 n5 f256", {}, "graph: invalid encoder dimensions"}};
  // A graph that never built has its failure copied to every tile count and gets no compile time,
  // even when timing is asked for.
  EXPECT_EQ(run_sweep(unbuilt, tiles, {}, velk_exchange::Topology::r77(), true),
            (std::vector<SweepPoint>{{0, 0, std::nullopt, "graph: invalid encoder dimensions", std::nullopt},
                                     {0, 64, std::nullopt, "graph: invalid encoder dimensions", std::nullopt}}));

  const std::vector<SweepPoint> timed = run_sweep(graphs, tiles, {}, velk_exchange::Topology::r77(), true);
  ASSERT_EQ(timed.size(), 2u);
  for (const SweepPoint& point : timed) {
    ASSERT_TRUE(point.compile_milliseconds);
    EXPECT_GE(*point.compile_milliseconds, 0.0);
  }
  // Timing changes none of the figures.
  EXPECT_EQ(timed[1].figures, points[1].figures);
}

// Any number of workers gives the same points in the same order as one.
TEST(RunSweep, WorkersChangeNothingButTheTime) {
  const std::vector<std::size_t> sequences = {8, 16};
  const std::vector<std::size_t> hiddens = {16, 32};
  const std::vector<std::size_t> heads = {2};
  const std::vector<std::size_t> feed_forwards = {32};
  const std::vector<std::size_t> layers = {1, 2};
  const std::vector<SweepGraph> graphs = encoder_sweep_graphs(sequences, hiddens, heads, feed_forwards, layers).value();
  // 8 graphs times 5 tile counts gives 40 points, and the tile counts include 0, which fails.
  const std::vector<std::uint16_t> tiles = {1, 3, 8, 0, 64};
  const velk_exchange::Topology topology = velk_exchange::Topology::r77();
  const std::vector<SweepPoint> alone = run_sweep(graphs, tiles, {}, topology, false, 1);
  ASSERT_EQ(alone.size(), graphs.size() * tiles.size());
  // Each worker count, 0 included, must give exactly the single-worker result, in the same order.
  for (const unsigned workers : {2u, 3u, 64u, 0u}) {
    EXPECT_EQ(run_sweep(graphs, tiles, {}, topology, false, workers), alone) << workers << " workers";
  }
  EXPECT_TRUE(run_sweep({}, tiles, {}, topology, false, 4).empty());
}

// The renderers read only the names here, so the graphs are left empty.
const std::vector<SweepGraph> TABLE_GRAPHS = {SweepGraph{"s32 h64 n4 f256", {}, ""}, SweepGraph{"g", {}, ""}};
const std::vector<SweepPoint> TABLE_POINTS = {
    SweepPoint{0, 8, SweepFigures{60416, 60416, 16, 1, 320}, "", 1.25},
    SweepPoint{0, 64, SweepFigures{41984, 34816, 17, 2, 664}, "", std::nullopt},
    SweepPoint{1, 1, std::nullopt, "memory: tile 0 exceeds data limit allocating wk", 0.5},
};

TEST(RenderSweepTable, AlignsColumnsAndPutsEachFailureInPlaceOfItsFigures) {
  // Columns are right-aligned to their headers. A failure takes the place of the five figure
  // columns, 1.25 ms prints as 1.2, and a missing time prints as "-".
  EXPECT_EQ(render_sweep_table(TABLE_GRAPHS, TABLE_POINTS, false),
            "graph            tiles  peak max (bytes)  peak median (bytes)  phases  launches  exchange cycles\n"
            "s32 h64 n4 f256      8             60416                60416      16         1              320\n"
            "s32 h64 n4 f256     64             41984                34816      17         2              664\n"
            "g                    1  failed: memory: tile 0 exceeds data limit allocating wk\n");
  EXPECT_EQ(render_sweep_table(TABLE_GRAPHS, TABLE_POINTS, true),
            "graph            tiles  peak max (bytes)  peak median (bytes)  phases  launches  exchange cycles  compile "
            "ms\n"
            "s32 h64 n4 f256      8             60416                60416      16         1              320         "
            "1.2\n"
            "s32 h64 n4 f256     64             41984                34816      17         2              664          "
            " -\n"
            "g                    1  failed: memory: tile 0 exceeds data limit allocating wk\n");
  // With no points only the header is printed, and the graph column narrows to the width of its
  // heading.
  EXPECT_EQ(render_sweep_table(TABLE_GRAPHS, {}, false),
            "graph  tiles  peak max (bytes)  peak median (bytes)  phases  launches  exchange cycles\n");
}

TEST(SweepReportHtml, TableAndOneChartPerFigureTimesOnlyWhenAsked) {
  const std::string page = sweep_report_html(TABLE_GRAPHS, TABLE_POINTS, false);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const std::string_view outside : {"http:", "https:", "<script", "<link", "src="}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // One chart per figure; with timing a sixth chart, for compile time, is added.
  EXPECT_EQ(count(page, "<svg class=\"chart\""), 5u);
  EXPECT_EQ(page.find("compile ms"), std::string::npos);
  EXPECT_EQ(page.find("compile time"), std::string::npos);
  EXPECT_EQ(count(page, "<tr>"), 1 + TABLE_POINTS.size());
  // The failure cell spans the five figure columns.
  EXPECT_NE(page.find("<td class=\"text\" colspan=\"5\">failed: memory: tile 0 exceeds data limit allocating wk</td>"),
            std::string::npos);
  // One line per graph in each chart; "g" has no compiled point, so its line is empty.
  EXPECT_EQ(count(page, "<polyline"), 5 * TABLE_GRAPHS.size());
  // Each plotted point has a title giving its value with one decimal place.
  EXPECT_NE(page.find("<title>s32 h64 n4 f256, 64 tiles: 664.0 cycles</title>"), std::string::npos);

  const std::string timed = sweep_report_html(TABLE_GRAPHS, TABLE_POINTS, true);
  EXPECT_EQ(count(timed, "<svg class=\"chart\""), 6u);
  EXPECT_NE(timed.find("<th>compile ms</th>"), std::string::npos);
  EXPECT_NE(timed.find("<td>1.2</td>"), std::string::npos);
  // The same inputs produce the same page.
  EXPECT_EQ(sweep_report_html(TABLE_GRAPHS, TABLE_POINTS, false), page);
}

// Points made by hand: a point of no listed graph is named "?" and drawn in no chart, and of
// two points of one graph and tile count the chart shows the first.
TEST(SweepReportHtml, AnUnknownGraphIsAQuestionMarkAndTheFirstPointOfAConfigurationIsCharted) {
  const std::vector<SweepPoint> points = {
      SweepPoint{0, 8, SweepFigures{60416, 60416, 16, 1, 320}, "", std::nullopt},
      SweepPoint{0, 8, SweepFigures{1024, 1024, 3, 1, 999}, "", std::nullopt},
      SweepPoint{7, 8, SweepFigures{2048, 2048, 4, 1, 777}, "", std::nullopt},
  };
  // Graph index 7 is beyond the two listed graphs, so it prints as "?"; both points of graph 0 at
  // 8 tiles stay in the table.
  EXPECT_EQ(render_sweep_table(TABLE_GRAPHS, points, false),
            "graph            tiles  peak max (bytes)  peak median (bytes)  phases  launches  exchange cycles\n"
            "s32 h64 n4 f256      8             60416                60416      16         1              320\n"
            "s32 h64 n4 f256      8              1024                 1024       3         1              999\n"
            "?                    8              2048                 2048       4         1              777\n");
  const std::string page = sweep_report_html(TABLE_GRAPHS, points, false);
  // Only 320, from the first point of graph 0 at 8 tiles, is charted; 999 and 777 appear nowhere
  // on the page.
  EXPECT_NE(page.find("<title>s32 h64 n4 f256, 8 tiles: 320.0 cycles</title>"), std::string::npos);
  EXPECT_EQ(page.find("999.0 cycles"), std::string::npos);
  EXPECT_EQ(page.find("777.0 cycles"), std::string::npos);
  EXPECT_EQ(count(page, "<polyline"), 5 * TABLE_GRAPHS.size());
}

}  // namespace
}  // namespace velk_views
