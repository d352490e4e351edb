/*
 * Connects the velk_log subscriber interface to Python's logging module. The ForwardedLog
 * constructor asks the "velk" logger for the most detailed library level it would accept and asks
 * "velk.progress" whether it takes INFO. It installs a Forwarder through a scoped subscriber only
 * when either logger wants something. Each event then takes the GIL and becomes a logging call,
 * and the first Python error is kept. raise_failure rethrows that error after the library call has
 * returned and the GIL is held again.
 */
#include "forwarded_log.hpp"

#include <array>
#include <string>
#include <variant>

namespace velk_python {
namespace {

// These are logging's numeric levels, ERROR 40 down to DEBUG 10, with trace placed below DEBUG.
int python_level(velk_log::Level level) {
  switch (level) {
    case velk_log::Level::Error: return 40;
    case velk_log::Level::Warn: return 30;
    case velk_log::Level::Info: return 20;
    case velk_log::Level::Debug: return 10;
    case velk_log::Level::Trace: return PYTHON_TRACE_LEVEL;
  }
  return PYTHON_TRACE_LEVEL;
}

py::object python_value(const velk_log::Value& value) {
  // Each alternative of the value goes through pybind11's own conversion for its C++ type.
  return std::visit([](const auto& v) -> py::object { return py::cast(v); }, value);
}

}  // namespace

class ForwardedLog::Forwarder final : public velk_log::Subscriber {
 public:
  Forwarder(py::object events, std::optional<velk_log::Level> most_detailed, py::object progress)
      : events_(std::move(events)), most_detailed_(most_detailed), progress_(std::move(progress)) {}

  bool enabled(velk_log::Level level, std::string_view) const override {
    // An empty most_detailed_ means only progress is wanted, so every level is then off.
    // Otherwise, with most_detailed_ Info, Warn passes and Debug does not.
    return most_detailed_ && level <= *most_detailed_;
  }
  bool wants_progress() const override { return !progress_.is_none(); }

  void on_event(const velk_log::Event& event) override {
    const py::gil_scoped_acquire gil;
    // After the first failure nothing more is forwarded, so a broken handler is not called again
    // for every event.
    if (failure_) return;
    try {
      py::dict fields;
      for (const velk_log::Field& field : event.fields)
        fields[py::str(std::string(field.name))] = python_value(field.value);
      py::dict extra;
      // Each field is set as a top-level attribute of the record and also kept under velk_fields.
      // A field that clashes with a record attribute makes log raise, and the catch below keeps
      // that error.
      for (const auto& [name, value] : fields) extra[name] = value;
      extra["velk_fields"] = fields;
      extra["velk_target"] = event.target;
      // Progress goes to velk.progress only when that logger is enabled; otherwise it reaches
      // "velk" like any other event.
      const bool progress = event.message == velk_log::PROGRESS_MESSAGE && !progress_.is_none();
      (progress ? progress_ : events_).attr("log")(python_level(event.level), event.message, py::arg("extra") = extra);
    } catch (py::error_already_set& error) {
      failure_ = std::move(error);
    }
  }

  const std::optional<py::error_already_set>& failure() const { return failure_; }

 private:
  py::object events_;
  std::optional<velk_log::Level> most_detailed_;
  py::object progress_;  // None when progress is not forwarded
  std::optional<py::error_already_set> failure_;
};

ForwardedLog::ForwardedLog() {
  const py::object get_logger = py::module_::import("logging").attr("getLogger");
  py::object events = get_logger("velk");
  py::object progress = get_logger("velk.progress");
  std::optional<velk_log::Level> most_detailed;
  constexpr std::array levels = {velk_log::Level::Trace, velk_log::Level::Debug, velk_log::Level::Info,
                                 velk_log::Level::Warn, velk_log::Level::Error};
  for (const velk_log::Level level : levels) {
    // The levels are tried from most to least detailed, so the first one accepted is the most
    // detailed the logger takes.
    if (events.attr("isEnabledFor")(python_level(level)).cast<bool>()) {
      most_detailed = level;
      break;
    }
  }
  if (!progress.attr("isEnabledFor")(python_level(velk_log::Level::Info)).cast<bool>()) progress = py::none();
  // When neither logger wants anything, no subscriber is installed, forwarder_ stays null and
  // raise_failure does nothing.
  if (!most_detailed && progress.is_none()) return;
  forwarder_ = std::make_unique<Forwarder>(std::move(events), most_detailed, std::move(progress));
  // scope_ is declared after forwarder_, so it is destroyed first and unsubscribes before the
  // Forwarder is freed.
  scope_.emplace(*forwarder_);
}

ForwardedLog::~ForwardedLog() = default;

void ForwardedLog::raise_failure() const {
  // This throws a copy, so the stored failure stays set.
  if (forwarder_ && forwarder_->failure()) throw *forwarder_->failure();
}

}  // namespace velk_python
