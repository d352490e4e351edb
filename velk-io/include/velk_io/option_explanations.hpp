// What velkc and the Python module say about options and dimensions that the compiler would
// refuse, written once for both. Each front end names the option as its user spells it
// ("--tiles" on the command line, "tiles" in Python); the compiler's own error comes first,
// unchanged, and the explanation is a line of its own: the option and the rule it breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "velk_compiler/compile.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_compiler/error.hpp"

namespace velk_io {

// How a front end spells option names: "--feed-forward" or "feed_forward".
enum class OptionSpelling : std::uint8_t { CommandLine, Python };

struct OptionsRefusal {
  velk_compiler::CompileError error;  // what compiling with the options gives, exactly
  std::string explanation;            // "--tiles: no tiles: give at least 1"
  bool operator==(const OptionsRefusal&) const = default;
};

// The options checked before compiling for the R77 card, the card both front ends build for:
// the options' own rules (velk_compiler::options_problem), then the card's tile count.
[[nodiscard]] std::expected<void, OptionsRefusal> check_compiler_options(const velk_compiler::CompilerOptions& options,
                                                                         OptionSpelling spelling);

// "--heads: 5 does not divide the hidden width 64" for dimensions that encoder_stack
// refuses; empty when it builds them.
[[nodiscard]] std::string encoder_explanation(const velk_compiler::EncoderConfig& config, std::size_t layers,
                                              OptionSpelling spelling);

}  // namespace velk_io
