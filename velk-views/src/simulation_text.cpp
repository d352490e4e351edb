/*
 * Renders a simulation as a fixed-width table: a header row, then one row per launch record with
 * seven numbers, each right-aligned in ten columns. A totals line follows, which takes the launch
 * count from the record list and the planned and simulated cycles from the simulation's own totals
 * rather than summing the rows.
 */
#include "velk_views/simulation_text.hpp"

#include <string>

#include "velk_io/text_format.hpp"

namespace velk_views {

std::string render_simulation(const velk_sim::Simulation& simulation) {
  constexpr std::size_t WIDTH = 10;
  std::string text;
  for (const char* heading : {"launch", "phase", "planned", "simulated", "sends", "receives", "words"}) {
    text += velk_io::pad_left(heading, WIDTH);
  }
  text += "\n";
  for (std::size_t i = 0; i < simulation.launches.size(); ++i) {
    const velk_sim::LaunchRecord& launch = simulation.launches[i];
    // The launch number is the row's position in simulation.launches. Every field is widened to
    // uint64 so that one loop formats and pads all seven.
    for (const std::uint64_t value : {std::uint64_t{i}, std::uint64_t{launch.phase}, launch.planned_cycles,
                                      launch.simulated_cycles, launch.sends, launch.receives, launch.words}) {
      text += velk_io::pad_left(std::to_string(value), WIDTH);
    }
    text += "\n";
  }
  text += "total: " + std::to_string(simulation.launches.size()) + " launches, " +
          std::to_string(simulation.planned_cycles) + " planned cycles, " +
          std::to_string(simulation.simulated_cycles) + " simulated cycles\n";
  return text;
}

}  // namespace velk_views
