// What velkc tells a user about a simulated run, as text: one line per exchange launch with
// its simulated cycles beside its planned cost, then the totals.
#pragma once

#include <string>

#include "velk_sim/simulator.hpp"

namespace velk_views {

// "launch  phase  planned  simulated  sends  receives  words", a line per launch that ran, and
// "total: N launches, P planned cycles, S simulated cycles". The faults are the caller's.
[[nodiscard]] std::string render_simulation(const velk_sim::Simulation& simulation);

}  // namespace velk_views
