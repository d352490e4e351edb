/*
 * Tests ProgressLine as a velk_log subscriber driven by a hand-moved clock. It must stay silent
 * until one second after the first report, then redraw at most once every 100 ms within a stage,
 * but always when the stage changes. finish must clear a drawn line, and events other than
 * progress must be ignored. progress_text must yield text only for a "progress" message whose
 * stage, done, total and unit fields all have their expected types.
 */
#include "velk_views/progress_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace velk_views {
namespace {

using namespace std::chrono_literals;

// A ProgressLine on a clock the test moves by hand.
struct Fixture {
  std::ostringstream out;
  ProgressLine::Clock::time_point now{};
  // The third argument replaces the clock with the fixture's now, so the tests decide exactly when
  // time passes.
  ProgressLine line{out, 1s, 100ms, [this] { return now; }};

  void report(std::string_view stage, std::uint64_t done, std::uint64_t total) {
    // The line subscribes only for the duration of one report.
    const velk_log::ScopedSubscriber scope(line);
    velk_log::report_progress("velk_compiler", stage, done, total, "phases");
  }
};

TEST(ProgressLine, QuietUntilTheDelayThenThrottledBetweenStages) {
  Fixture f;
  f.report("tile programs", 1, 204);
  f.now += 999ms;
  f.report("tile programs", 2, 204);
  EXPECT_EQ(f.out.str(), "");  // quick work shows nothing

  // The first drawing comes once exactly one second has passed since the first report.
  f.now += 1ms;
  f.report("tile programs", 3, 204);
  f.now += 50ms;
  f.report("tile programs", 4, 204);      // too soon after the last drawing
  f.report("tile commands", 1472, 1472);  // a new stage is always drawn
  f.now += 100ms;
  f.report("tile commands", 1472, 1472);
  // Each drawing returns the cursor and erases the line before writing, and never ends with a
  // newline.
  EXPECT_EQ(f.out.str(),
            "\r\x1b[Ktile programs 3/204 phases\r\x1b[Ktile commands 1472/1472 phases\r\x1b[Ktile commands 1472/1472 "
            "phases");
  f.line.finish();
  // finish erases the line it drew, leaving the cursor at the start of a blank line.
  EXPECT_TRUE(f.out.str().ends_with("phases\r\x1b[K"));
}

TEST(ProgressLine, FinishWithoutDrawingLeavesNothing) {
  Fixture f;
  f.report("phases", 1, 2);
  f.line.finish();
  EXPECT_EQ(f.out.str(), "");
}

TEST(ProgressLine, TakesOnlyProgressEvents) {
  Fixture f;
  f.now += 2s;
  const velk_log::ScopedSubscriber scope(f.line);
  // The event's message is "progress" but it lacks the other fields, so nothing is drawn.
  EXPECT_FALSE(velk_log::enabled(velk_log::Level::Error, "velk_compiler"));
  velk_log::emit(velk_log::Level::Error, "velk_compiler", "progress", {{"stage", std::string_view("x")}});
  EXPECT_EQ(f.out.str(), "");
}

// The text of an event is empty unless it is a progress event with all four fields, each of
// its kind.
TEST(ProgressText, NeedsTheProgressMessageAndEveryFieldOfItsKind) {
  using velk_log::Field;
  const Field stage{"stage", std::string_view("tile programs")};
  const Field done{"done", std::uint64_t{3}};
  const Field total{"total", std::uint64_t{204}};
  const Field unit{"unit", std::string_view("phases")};
  const struct {
    std::string_view message;
    std::vector<Field> fields;
    std::string_view text;
  } cases[] = {
      {"progress", {stage, done, total, unit}, "tile programs 3/204 phases"},
      {"compiling graph", {stage, done, total, unit}, ""},
      {"progress", {done, total, unit}, ""},
      {"progress", {stage, Field{"done", std::int64_t{3}}, total, unit}, ""},
      {"progress", {stage, done, unit}, ""},
      {"progress", {stage, done, total}, ""},
      {"progress", {stage, done, total, Field{"unit", std::uint64_t{1}}}, ""},
  };
  for (const auto& c : cases) {
    const velk_log::Event event{velk_log::Level::Info, "velk_compiler", c.message, c.fields};
    EXPECT_EQ(progress_text(event), c.text) << c.message << " with " << c.fields.size() << " fields";
  }
}

}  // namespace
}  // namespace velk_views
