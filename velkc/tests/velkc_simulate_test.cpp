// velkc simulate: a compiled graph runs clean, a written schedule runs as written, and a
// receive made one cycle late in the file is caught and named by its tile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "run_velkc.hpp"
#include "velk_exchange/velk_exchange.hpp"
#include "velk_io/velk_io.hpp"

namespace {

using namespace velkc_tests;

TEST(VelkcSimulate, CompiledAndWrittenProgramsRunClean) {
  // simulate --encoder compiles in memory and then simulates. The totals line reports planned and
  // simulated cycles, and these are equal when nothing is late.
  const Outcome compiled = velkc({"simulate", "--encoder", "--tiles", "64"});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_NE(compiled.out.find("total: 2 launches, 664 planned cycles, 664 simulated cycles\n"), std::string::npos)
      << compiled.out;
  // No --tiles is given here, yet the output must match the 64-tile run above, so the default tile
  // count has to be 64.
  ASSERT_EQ(velkc({"compile", "--encoder", "--out", "out", "--quiet"}).status, 0);
  const Outcome written = velkc({"simulate", "--schedule", "out/schedule.json"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, compiled.out);
}

TEST(VelkcSimulate, AReceiveMadeOneCycleLateInTheFileNamesItsTile) {
  ASSERT_EQ(velkc({"compile", "--encoder", "--out", "out", "--quiet"}).status, 0);
  // The written schedule is parsed back into structures so that a single instruction can be edited
  // and the schedule written out again.
  auto compiled = velk_io::read_schedule_json(read_all(test_dir() / "out" / "schedule.json"));
  ASSERT_TRUE(compiled);
  const velk_exchange::Topology r77 = velk_exchange::Topology::r77();
  // late_tile records which tile was edited. Once made_late is set, every later step is skipped,
  // so exactly one receive is altered.
  std::uint16_t late_tile = 0;
  bool made_late = false;
  for (auto& program : compiled->tile_programs) {
    for (auto& step : program.steps) {
      auto* exchange = std::get_if<velk_compiler::ExchangeStep>(&step);
      if (made_late || exchange == nullptr) continue;
      // Decodes the exchange row using the tile's physical place in the topology. Steps whose rows
      // fail to decode, or that have no receives, are passed over.
      const auto runs = velk_exchange::read_exchange_runs(exchange->row, *r77.physical(program.tile));
      if (!runs || runs->receives.empty()) continue;
      // select refers into the row, so the advance set on the next line edits the schedule in
      // place. Raising the advance by 1 is what makes the receive one cycle late.
      std::uint32_t& select = exchange->row[runs->receives[0].word];
      ASSERT_TRUE(velk_exchange::set_instruction_advance(select, velk_exchange::instruction_advance(select) + 1));
      late_tile = program.tile;
      made_late = true;
    }
  }
  // If no tile had a receive, nothing was altered, and the checks below would mean nothing.
  ASSERT_TRUE(made_late);
  std::ofstream(test_dir() / "late.json", std::ios::binary) << velk_io::write_schedule_json(*compiled);
  const Outcome run = velkc({"simulate", "--schedule", "late.json"});
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 is a prefix test: the fault message must begin with the edited tile's
  // number.
  EXPECT_EQ(run.err.rfind("velkc: fault: tile " + std::to_string(late_tile) + ", phase ", 0), 0U) << run.err;
  EXPECT_NE(run.err.find("no matching send"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("so the receive is 1 cycle late"), std::string::npos) << run.err;
}

// The runnable plan's road: compile writes the load map and complete tile files; simulate runs
// the program on the given values and writes outputs equal to velkc run's, byte for byte.
TEST(VelkcSimulate, RunnableProgramsComputeWhatRunComputes) {
  const std::string model = source_file("tests/fixtures/onnx/encoder_block.onnx");
  const std::string input = "input=" + source_file("tests/fixtures/onnx/encoder_block_input.npy");
  // The runnable plan compiles for 16 tiles, so the tile files are numbered 0000 to 0015, and
  // io_map.json records which plan was used.
  const Outcome compiled = velkc({"compile", "--onnx", model, "--tiles", "16", "--plan", "runnable", "--out", "rp"});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_NE(compiled.out.find("runnable plan on 16 tiles: "), std::string::npos) << compiled.out;
  EXPECT_NE(read_all(test_dir() / "rp" / "io_map.json").find("\"plan\": \"runnable\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(test_dir() / "rp" / "tiles" / "0015.bin"));
  // Threads: one, more than tiles, and every core.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"1", {"--threads", "1"}}, {"3", {"--threads", "5"}}, {"64", {}}};
  // Each case gives a tile count and its thread options: 1 tile on 1 thread, 3 tiles on 5 threads,
  // and 64 tiles with the default.
  for (const auto& [tiles, threads] : cases) {
    SCOPED_TRACE(tiles);
    // The golden run is repeated for each case into the same folder, giving the reference file
    // that the simulated output must match.
    const Outcome run = velkc({"run", "--onnx", model, "--input", input, "--out", "golden"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> arguments{"simulate", "--onnx",  model, "--tiles", tiles, "--plan",
                                       "runnable", "--input", input, "--out",   "sim"};
    arguments.insert(arguments.end(), threads.begin(), threads.end());
    const Outcome simulated = velkc(arguments);
    ASSERT_EQ(simulated.status, 0) << simulated.err;
    // Whole files are compared, so the .npy header and every value byte must match, not just the
    // values within a tolerance.
    EXPECT_EQ(read_all(test_dir() / "sim" / "ffn_residual.npy"), read_all(test_dir() / "golden" / "ffn_residual.npy"));
  }
}

TEST(VelkcSimulate, BadInputIsAUsageError) {
  const StatusCase cases[] = {
      {"no such schedule file", {"simulate", "--schedule", "missing.json"}, 2, ""},
      {"a schedule file and a graph", {"simulate", "--schedule", "out.json", "--encoder"}, 2, ""},
      {"a schedule file that is no JSON", {"simulate", "--schedule", "-"}, 2, ""},
      {"no source at all", {"simulate"}, 2, "velkc: give --encoder, --graph FILE, --onnx FILE or --schedule FILE\n"},
      {"values for the shares plan",
       {"simulate", "--encoder", "--deterministic-weights"},
       2,
       "velkc: --input, --deterministic-weights, --out and --threads need --plan runnable: the shares plan's "
       "kernels compute nothing\n"},
      {"no threads",
       {"simulate", "--encoder", "--plan", "runnable", "--deterministic-weights", "--threads", "0"},
       2,
       "velkc: --threads: give at least 1\n"},
      {"an unknown plan", {"simulate", "--encoder", "--plan", "fast"}, 2, ""},
      {"a runnable program without its values", {"simulate", "--encoder", "--plan", "runnable"}, 2, ""},
      {"a trace of the runnable plan",
       {"compile", "--encoder", "--plan", "runnable", "--trace", "t.json"},
       2,
       "velkc: --trace: not available with --plan runnable yet\n"},
  };
  expect_statuses(cases);
}

}  // namespace
