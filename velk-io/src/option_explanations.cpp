// The explanations of refused options and encoder dimensions.
#include "velk_io/option_explanations.hpp"

#include <optional>
#include <string_view>

#include "velk_exchange/topology.hpp"

namespace velk_io {
namespace {

namespace vc = velk_compiler;

// The name as the front end spells it, from its command-line form.
std::string spelled(std::string_view command_line, OptionSpelling spelling) {
  // With the command-line spelling the name stays as given; otherwise the two leading dashes are
  // dropped and each remaining dash becomes an underscore, so "--exchange-window" becomes
  // "exchange_window".
  if (spelling == OptionSpelling::CommandLine) return std::string(command_line);
  std::string name(command_line.substr(2));
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// Maps the compiler's option to its command-line flag; the return after the switch gives "--tiles"
// for a value outside the listed enumerators.
std::string_view option_name(vc::OptionsProblem::Option option) {
  switch (option) {
    case vc::OptionsProblem::Option::TileCount: return "--tiles";
    case vc::OptionsProblem::Option::ExchangeWindow: return "--exchange-window";
    case vc::OptionsProblem::Option::DataWindow: return "--data-window";
  }
  return "--tiles";
}

// The same mapping for encoder dimensions, with "--sequence" as the fallback.
std::string_view dimension_name(vc::EncoderProblem::Dimension dimension) {
  switch (dimension) {
    case vc::EncoderProblem::Dimension::Sequence: return "--sequence";
    case vc::EncoderProblem::Dimension::Hidden: return "--hidden";
    case vc::EncoderProblem::Dimension::Heads: return "--heads";
    case vc::EncoderProblem::Dimension::FeedForward: return "--feed-forward";
    case vc::EncoderProblem::Dimension::Layers: return "--layers";
  }
  return "--sequence";
}

}  // namespace

// The compiler's own option check comes first, so its message wins; only options it accepts are
// then held against the tile count of the R77 topology. Each refusal pairs a graph compile error
// with a message led by the option's name in the requested spelling.
std::expected<void, OptionsRefusal> check_compiler_options(const vc::CompilerOptions& options,
                                                           OptionSpelling spelling) {
  if (const std::optional<vc::OptionsProblem> problem = vc::options_problem(options)) {
    return std::unexpected(OptionsRefusal{vc::CompileError::graph("invalid compiler options"),
                                          spelled(option_name(problem->option), spelling) + ": " + problem->why});
  }
  const std::size_t card_tiles = velk_exchange::Topology::r77().tile_count();
  if (options.tile_count > card_tiles) {
    return std::unexpected(OptionsRefusal{vc::CompileError::graph("exchange topology has too few tiles"),
                                          spelled("--tiles", spelling) + ": the R77 card has " +
                                              std::to_string(card_tiles) + " tiles, fewer than " +
                                              std::to_string(options.tile_count)});
  }
  return {};
}

// Returns an empty string when the encoder dimensions and layer count raise no problem, and
// otherwise the offending dimension's name followed by the reason.
std::string encoder_explanation(const vc::EncoderConfig& config, std::size_t layers, OptionSpelling spelling) {
  const std::optional<vc::EncoderProblem> problem = vc::encoder_problem(config, layers);
  if (!problem) return "";
  return spelled(dimension_name(problem->dimension), spelling) + ": " + problem->why;
}

}  // namespace velk_io
