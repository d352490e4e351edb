// The libraries' log events and progress, forwarded to Python's logging while a library call
// runs without the GIL: events to the logger "velk" at the matching level (velk's trace level
// is 5, below DEBUG), progress to its child "velk.progress" at INFO. The event's message is the
// record's message; its fields are the record's attributes (`extra`), all of them also as the
// dict `velk_fields`, and its target (the emitting library) as `velk_target`.
//
// Nothing is installed when neither logger is enabled, which is the case unless the program
// configures logging: a call then costs a few attribute lookups. Otherwise the events of the
// calls made on this thread while a ForwardedLog lives reach the loggers, each taking the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <utility>

#include "velk_log/log.hpp"

namespace velk_python {

namespace py = pybind11;

inline constexpr int PYTHON_TRACE_LEVEL = 5;

class ForwardedLog {
 public:
  // With the GIL held.
  ForwardedLog();
  ~ForwardedLog();
  ForwardedLog(const ForwardedLog&) = delete;
  ForwardedLog& operator=(const ForwardedLog&) = delete;

  // With the GIL held: raises the first error a logging call raised (a failing filter, an
  // attribute the record already has), after which nothing more was forwarded.
  void raise_failure() const;

 private:
  class Forwarder;
  std::unique_ptr<Forwarder> forwarder_;
  std::optional<velk_log::ScopedSubscriber> scope_;
};

// Runs `work` without the GIL, its events forwarded, and gives its result.
template <class Work>
auto released(Work&& work) {
  const ForwardedLog log;
  std::optional<decltype(work())> result;
  {
    const py::gil_scoped_release release;
    result.emplace(std::forward<Work>(work)());
  }
  log.raise_failure();
  return std::move(*result);
}

}  // namespace velk_python
