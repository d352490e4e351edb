/*
 * Checks that check_compiler_options refuses options exactly as build_program would, with the same
 * CompileError. Each refusal comes with an explanation that names the option as the command line
 * or Python spells it. encoder_explanation is checked the same way for encoder dimensions, and it
 * returns empty text when the configuration is valid.
 */
#include "velk_io/option_explanations.hpp"

#include <gtest/gtest.h>

#include "velk_compiler/program.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_io {
namespace {

namespace vc = velk_compiler;

OptionsRefusal refusal(std::string_view message, std::string explanation) {
  // The expected refusal pairs the compiler's graph error message with the explanation text.
  return OptionsRefusal{vc::CompileError::graph(std::string(message)), std::move(explanation)};
}

// Each rule at its boundary: the error compiling would give, and the option as each front end
// spells it.
TEST(CheckCompilerOptions, RefusesWhatCompilingWouldWithTheOptionAndItsRule) {
  // Each case starts from default options and changes one field, so exactly one rule is broken.
  const auto with = [](auto change) {
    vc::CompilerOptions options;
    change(options);
    return options;
  };
  const struct {
    vc::CompilerOptions options;
    OptionsRefusal command_line;
    std::string python;
  } cases[] = {
      {with([](auto& o) { o.tile_count = 0; }),
       refusal("invalid compiler options", "--tiles: no tiles: give at least 1"), "tiles: no tiles: give at least 1"},
      {with([](auto& o) { o.tile_count = 1473; }),
       refusal("exchange topology has too few tiles", "--tiles: the R77 card has 1472 tiles, fewer than 1473"),
       "tiles: the R77 card has 1472 tiles, fewer than 1473"},
      {with([](auto& o) { std::swap(o.exchange_base, o.exchange_limit); }),
       refusal("invalid compiler options", "--exchange-window: the window (0x58000:0x50000) is empty"),
       "exchange_window: the window (0x58000:0x50000) is empty"},
      {with([](auto& o) { o.data_base = o.data_limit; }),
       refusal("invalid compiler options", "--data-window: the window (0xE0000:0xE0000) is empty"),
       "data_window: the window (0xE0000:0xE0000) is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_compiler_options(c.options, OptionSpelling::CommandLine), std::unexpected(c.command_line))
        << c.options;
    EXPECT_EQ(check_compiler_options(c.options, OptionSpelling::Python).error().explanation, c.python);
    // Compiling a default encoder graph with the same options must give the very error the checker
    // predicts, so the checker and the compiler cannot drift apart.
    EXPECT_EQ(vc::build_program(vc::encoder_graph({}).value(), c.options, velk_exchange::Topology::r77()).error(),
              c.command_line.error)
        << "compiling gives another error";
  }
  // One tile and all 1472 tiles are the accepted ends of the tile range.
  for (const std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{1472}}) {
    EXPECT_TRUE(check_compiler_options(vc::CompilerOptions{tiles}, OptionSpelling::CommandLine)) << tiles;
  }
}

TEST(EncoderExplanation, NamesTheDimensionAndTheRule) {
  const struct {
    vc::EncoderConfig config;
    std::size_t layers;
    std::string command_line;
    std::string python;
  } cases[] = {
      {{32, 64, 5, 256},
       1,
       "--heads: 5 does not divide the hidden width 64",
       "heads: 5 does not divide the hidden width 64"},
      {{32, 64, 0, 256}, 1, "--heads: 0: give at least 1", "heads: 0: give at least 1"},
      {{0, 64, 4, 256}, 1, "--sequence: 0: give at least 1", "sequence: 0: give at least 1"},
      {{32, 0, 4, 256}, 1, "--hidden: 0: give at least 1", "hidden: 0: give at least 1"},
      {{32, 64, 4, 256}, 0, "--layers: 0: give at least 1", "layers: 0: give at least 1"},
      {{32, 64, 4, 256},
       vc::MAX_ENCODER_LAYERS + 1,
       "--layers: 1025 is more than 1024",
       "layers: 1025 is more than 1024"},
      {{32, 64, 64, 256}, vc::MAX_ENCODER_LAYERS, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_explanation(c.config, c.layers, OptionSpelling::CommandLine), c.command_line);
    EXPECT_EQ(encoder_explanation(c.config, c.layers, OptionSpelling::Python), c.python);
  }
}

}  // namespace
}  // namespace velk_io
