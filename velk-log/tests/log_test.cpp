/*
 * Tests velk_log's routing of events. emit and report_progress go to the subscriber that
 * ScopedSubscriber installed on the current thread; failing that, to the one set by
 * set_global_subscriber; otherwise nowhere. An EventRecorder keeps owned copies of the events that
 * pass its level, and takes progress events only when it asks for them. Scopes nest per thread and
 * restore the enclosing subscriber when they end. Tests that set the global subscriber clear it
 * again before they finish.
 */
#include "velk_log/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velk_log {
namespace {

TEST(Log, CapturedEventArrivesIntact) {
  EventRecorder recorder;
  {
    ScopedSubscriber scope(recorder);
    // The string_view field is stored as an owned std::string, so the recorded event outlives the
    // arguments of emit.
    emit(Level::Info, "velk_compiler", "compiling graph",
         {{"operations", std::uint64_t{15}}, {"delta", std::int64_t{-3}}, {"name", std::string_view("x")}});
  }
  // Read after the scope has ended; the recorder still holds what arrived while it was installed.
  const std::vector<RecordedEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "velk_compiler");
  EXPECT_EQ(events[0].message, "compiling graph");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(*events[0].field("operations"), OwnedValue(std::uint64_t{15}));
  EXPECT_EQ(*events[0].field("delta"), OwnedValue(std::int64_t{-3}));
  EXPECT_EQ(*events[0].field("name"), OwnedValue(std::string("x")));
  // field() returns a null pointer for a name the event does not carry.
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Log, NothingArrivesWithoutSubscriber) {
  EventRecorder recorder;
  { ScopedSubscriber scope(recorder); }
  // With the scope gone and no global subscriber, even Error is disabled and emit drops the event.
  EXPECT_FALSE(enabled(Level::Error, "velk_compiler"));
  emit(Level::Error, "velk_compiler", "dropped");
  EXPECT_TRUE(recorder.events().empty());
}

TEST(Log, RecorderFiltersByLevel) {
  // A threshold of Info accepts Info and Warn and drops Debug.
  EventRecorder recorder(Level::Info);
  ScopedSubscriber scope(recorder);
  EXPECT_TRUE(enabled(Level::Info, "t"));
  EXPECT_FALSE(enabled(Level::Debug, "t"));
  emit(Level::Debug, "t", "hidden");
  emit(Level::Warn, "t", "shown");
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events()[0].message, "shown");
}

TEST(Log, ProgressReachesOnlySubscribersThatAskForIt) {
  EventRecorder plain;
  // Error plus true: this recorder asks for progress, while ordinary events below Error are
  // dropped.
  EventRecorder with_progress(Level::Error, true);
  {
    ScopedSubscriber scope(plain);
    report_progress("velk_compiler", "tile programs", 3, 204, "phases");
  }
  EXPECT_TRUE(plain.events().empty());
  {
    ScopedSubscriber scope(with_progress);
    report_progress("velk_compiler", "tile programs", 3, 204, "phases");
    emit(Level::Info, "velk_compiler", "not progress");  // above the recorder's level
  }
  ASSERT_EQ(with_progress.events().size(), 1u);
  // Progress arrives as an Info event named "progress" with stage, done, total and unit in that
  // order, although the recorder's level is Error.
  EXPECT_EQ(with_progress.events()[0],
            (RecordedEvent{Level::Info,
                           "velk_compiler",
                           "progress",
                           {OwnedField{"stage", std::string("tile programs")}, OwnedField{"done", std::uint64_t{3}},
                            OwnedField{"total", std::uint64_t{204}}, OwnedField{"unit", std::string("phases")}}}));
}

TEST(Log, ScopesNestAndRestore) {
  EventRecorder outer;
  EventRecorder inner;
  ScopedSubscriber outer_scope(outer);
  {
    // The inner scope takes the place of the outer one for this thread until it ends.
    ScopedSubscriber inner_scope(inner);
    emit(Level::Info, "t", "inner");
  }
  // After the inner scope ends, the outer recorder receives events again.
  emit(Level::Info, "t", "outer");
  ASSERT_EQ(inner.events().size(), 1u);
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(Log, EachThreadSeesOnlyItsOwnEvents) {
  auto capture = [](std::string_view message, std::vector<RecordedEvent>& out) {
    EventRecorder recorder;
    ScopedSubscriber scope(recorder);
    // The two threads emit at the same time, yet each recorder receives only the 200 events of its
    // own thread.
    for (int i = 0; i < 200; ++i) emit(Level::Info, "t", message);
    out = recorder.events();
  };
  std::vector<RecordedEvent> a;
  std::vector<RecordedEvent> b;
  std::thread first(capture, "a", std::ref(a));
  std::thread second(capture, "b", std::ref(b));
  first.join();
  second.join();
  ASSERT_EQ(a.size(), 200u);
  ASSERT_EQ(b.size(), 200u);
  for (const RecordedEvent& e : a) EXPECT_EQ(e.message, "a");
  for (const RecordedEvent& e : b) EXPECT_EQ(e.message, "b");
}

TEST(Log, GlobalSubscriberReceivesWhenNoThreadSubscriber) {
  auto recorder = std::make_shared<EventRecorder>();
  set_global_subscriber(recorder);
  emit(Level::Warn, "t", "global");
  {
    EventRecorder local;
    ScopedSubscriber scope(local);
    // A thread's own subscriber comes before the global one, so "local" does not reach the global
    // recorder.
    emit(Level::Warn, "t", "local");
  }
  // Clearing the global subscriber also keeps it from leaking into later tests.
  set_global_subscriber(nullptr);
  emit(Level::Warn, "t", "dropped");
  // Only "global" arrived: "local" went to the scoped recorder, and "dropped" found no subscriber.
  ASSERT_EQ(recorder->events().size(), 1u);
  EXPECT_EQ(recorder->events()[0].message, "global");
}

// The process's subscriber is asked as the thread's is: its level decides `enabled` and
// `emit`, and progress reaches it only when it asks for progress.
TEST(Log, GlobalSubscriberFiltersByLevelAndTakesProgressOnlyWhenAsked) {
  auto plain = std::make_shared<EventRecorder>(Level::Warn);
  set_global_subscriber(plain);
  EXPECT_TRUE(enabled(Level::Warn, "t"));
  EXPECT_FALSE(enabled(Level::Info, "t"));
  emit(Level::Info, "t", "hidden");
  emit(Level::Error, "t", "shown");
  // The plain global recorder does not ask for progress, so this report is dropped.
  report_progress("velk_compiler", "tile programs", 3, 204, "phases");
  auto with_progress = std::make_shared<EventRecorder>(Level::Error, true);
  set_global_subscriber(with_progress);
  report_progress("velk_compiler", "tile programs", 4, 204, "phases");
  set_global_subscriber(nullptr);
  ASSERT_EQ(plain->events().size(), 1u);
  EXPECT_EQ(plain->events()[0].message, "shown");
  ASSERT_EQ(with_progress->events().size(), 1u);
  EXPECT_EQ(with_progress->events()[0].message, PROGRESS_MESSAGE);
  // Only the second report arrived, so done is 4.
  EXPECT_EQ(*with_progress->events()[0].field("done"), OwnedValue(std::uint64_t{4}));
}

// Every level has the name events print and the lower-case name VELK_LOG takes; only the
// lower-case names parse.
TEST(Log, NamesAndParsesEveryLevel) {
  const struct {
    Level level;
    std::string_view name;
    std::string_view parsed;
  } cases[] = {{Level::Error, "ERROR", "error"},
               {Level::Warn, "WARN", "warn"},
               {Level::Info, "INFO", "info"},
               {Level::Debug, "DEBUG", "debug"},
               {Level::Trace, "TRACE", "trace"}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(parse_level(c.parsed), c.level);
    // Only the lower-case names parse, so the upper-case display names are refused.
    EXPECT_EQ(parse_level(c.name), std::nullopt);
  }
  // The empty string is not a level.
  EXPECT_EQ(parse_level(""), std::nullopt);
}

}  // namespace
}  // namespace velk_log
