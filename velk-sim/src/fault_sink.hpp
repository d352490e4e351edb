// Where a run's faults go: every fault is kept, and the run goes on after one only when the
// caller asked for all of them.
#pragma once

#include <vector>

#include "velk_sim/fault.hpp"

namespace velk_sim {

class FaultSink {
 public:
  FaultSink(std::vector<Fault>& faults, bool collect_all) : faults_(faults), collect_all_(collect_all) {}
  void add(Fault fault) { faults_.push_back(std::move(fault)); }
  // True once a fault ends the run.
  bool stopped() const { return !collect_all_ && !faults_.empty(); }
  bool collects_all() const { return collect_all_; }

 private:
  std::vector<Fault>& faults_;
  bool collect_all_;
};

}  // namespace velk_sim
