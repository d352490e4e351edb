// What velkc refuses and warns about: each refusal names its rule after the system's own
// message, a refused run leaves no file behind, and suspicious values are reported.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "run_velkc.hpp"
#include "velk_io/npy.hpp"

namespace {

using namespace velkc_tests;

void write_text(const std::string& name, const std::string& text) {
  std::ofstream(test_dir() / name, std::ios::binary) << text;
}

void write_npy(const std::string& name, const velk_compiler::Shape& shape, const std::vector<float>& values) {
  write_text(name, velk_io::npy_bytes(velk_io::NpyArray{shape, values}).value());
}

// A graph file of one input "x" of the shape and its GELU, named as given.
std::string gelu_graph(const std::string& shape, const std::string& operation_name = "g") {
  return R"({"version": 1, "tensors": [{"name": "x", "shape": )" + shape +
         R"(, "kind": "input"}], "operations": [{"name": ")" + operation_name +
         R"(", "kind": "gelu", "inputs": [0]}], "outputs": [1]})";
}

// Every output path is checked before compiling; a path that cannot be written refuses the
// run, and nothing of it is left behind.
TEST(VelkcRefusals, OutputPathsAreCheckedBeforeCompilingAndNothingIsLeft) {
  std::filesystem::remove_all(test_dir());  // what an earlier run of the test left
  std::ofstream(test_dir() / "a-file") << "x";
  const StatusCase cases[] = {
      {"report in a missing folder",
       {"compile", "--encoder", "--out", "d", "--report", "missing/r.html"},
       2,
       "velkc: missing/r.html: cannot open for writing: No such file or directory\n"},
      {"trace in a missing folder",
       {"compile", "--encoder", "--out", "d", "--trace", "missing/t.json"},
       2,
       "velkc: missing/t.json: cannot open for writing: No such file or directory\n"},
      {"report that is a folder",
       {"compile", "--encoder", "--out", "d", "--report", "."},
       2,
       "velkc: .: cannot open for writing: Is a directory\n"},
      {"output folder below a file",
       {"compile", "--encoder", "--out", "a-file/d", "--report", "r.html"},
       2,
       "velkc: a-file: cannot create folder: Not a directory\n"},
      {"run into a folder below a file",
       {"run", "--encoder", "--deterministic-weights", "--out", "a-file/d"},
       2,
       "velkc: a-file: cannot create folder: Not a directory\n"},
  };
  expect_statuses(cases);
  for (const char* left : {"d", "r.html", "missing", ".r.html.partial"}) {
    EXPECT_FALSE(std::filesystem::exists(test_dir() / left)) << left;
  }
  // Written under temporary names: a successful run leaves none of them.
  ASSERT_EQ(velkc({"compile", "--encoder", "--out", "d", "--report", "r.html", "--trace", "t.json"}).status, 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test_dir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
  }
  EXPECT_TRUE(std::filesystem::exists(test_dir() / "d/tiles/0063.bin"));
}

// A graph file velkc cannot read is described in the project's words, at its line and column.
TEST(VelkcRefusals, TruncatedAndInvalidGraphFilesNameLineAndColumn) {
  write_text("cut.json", "{\"version\": 1,\n \"tensors\": [{\"name\"");
  write_text("bad.json", "{\"version\": 1,\n \"tensors\": [}");
  const StatusCase cases[] = {
      {"cut short",
       {"compile", "--graph", "cut.json"},
       2,
       "velkc: cut.json: line 2, column 21: not JSON: the text ends before the document does (is the file cut "
       "short?)\n"},
      {"a stray bracket",
       {"compile", "--graph", "bad.json"},
       2,
       "velkc: bad.json: line 2, column 14: not JSON: unexpected '}'\n"},
  };
  expect_statuses(cases);
}

// A tensor the graph cannot hold: the system's message, then why.
TEST(VelkcRefusals, AnInvalidTensorSaysWhy) {
  write_text("huge.json", gelu_graph("[4294967296, 4294967296]"));
  const Outcome run = velkc({"compile", "--graph", "huge.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "velkc: graph: invalid tensor x\nwhy: its element count (the product of [4294967296, 4294967296]) does "
            "not fit in 64 bits\n");
}

// Values that are not finite are reported, for inputs and for outputs, with their count and
// the first one's place; the run still writes its outputs.
TEST(VelkcRefusals, RunWarnsOfValuesThatAreNotFinite) {
  write_text("g.json", gelu_graph("[2, 3]"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  write_npy("x.npy", {2, 3}, {0.0F, 1.0F, 2.0F, 3.0F, nan, -infinity});
  const Outcome run = velkc({"run", "--graph", "g.json", "--input", "x=x.npy", "--out", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "velkc: warning: input \"x\": 2 of 6 values are not finite (NaN or infinity), the first at [1, 1]\n"
            "velkc: warning: output \"g\": 2 of 6 values are not finite (NaN or infinity), the first at [1, 1]\n");
  EXPECT_EQ(run.out, "wrote 1 file to out\n");

  write_npy("finite.npy", {2, 3}, {0.0F, 1.0F, 2.0F, 3.0F, 4.0F, 5.0F});
  const Outcome clean = velkc({"run", "--graph", "g.json", "--input", "x=finite.npy", "--out", "clean"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
}

// --threads takes 1 to 1024: the bounds themselves run, one beyond is refused.
TEST(VelkcRefusals, RunThreadsAtTheirBounds) {
  write_text("g.json", gelu_graph("[2, 3]"));
  write_npy("x.npy", {2, 3}, {0.0F, 1.0F, 2.0F, 3.0F, 4.0F, 5.0F});
  for (const char* threads : {"1", "1024"}) {
    const Outcome run = velkc({"run", "--graph", "g.json", "--input", "x=x.npy", "--out", "out", "--threads", threads});
    EXPECT_EQ(run.status, 0) << threads << ": " << run.err;
  }
  const Outcome beyond = velkc({"run", "--graph", "g.json", "--input", "x=x.npy", "--out", "out", "--threads", "1025"});
  EXPECT_EQ(beyond.status, 2);
  EXPECT_EQ(beyond.err, "velkc: --threads: 1025 is too large (at most 1024)\n");
}

// Every missing value is named at once; the encoder's deterministic weights are there for
// the asking.
TEST(VelkcRefusals, RunNamesEveryMissingValue) {
  const StatusCase cases[] = {
      {"the encoder without values",
       {"run", "--encoder", "--out", "out"},
       2,
       "velkc: graph: input: no value given\nno values for 7 tensors: input, wq, wk, wv, wo, w1, w2; give each with "
       "--input NAME=FILE.npy, or the encoder's deterministic weights with --deterministic-weights\n"},
      {"two layers with their weights",
       {"run", "--encoder", "--layers", "2", "--deterministic-weights", "--out", "out"},
       2,
       "velkc: graph: l0_input: no value given\ngive it with --input NAME=FILE.npy\n"},
      {"the weights without the encoder",
       {"run", "--graph", "g.json", "--deterministic-weights", "--out", "out"},
       2,
       "velkc: --deterministic-weights: the encoder's weights need --encoder\n"},
  };
  expect_statuses(cases);
  write_npy("input.npy", {8, 16}, std::vector<float>(8 * 16, 0.5F));
  const Outcome run = velkc({"run", "--encoder", "--sequence", "8", "--hidden", "16", "--heads", "2", "--layers", "2",
                             "--deterministic-weights", "--input", "l0_input=input.npy", "--out", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote 1 file to out\n");
}

// Names holding control characters reach the report as visible characters, never raw.
TEST(VelkcRefusals, ReportShowsControlCharactersInNames) {
  write_text("g.json", gelu_graph("[8, 64]", "g\\u0000\\u001b[31m"));
  const Outcome run = velkc({"compile", "--graph", "g.json", "--tiles", "4", "--report", "r.html"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = read_all(test_dir() / "r.html");
  EXPECT_EQ(page.find('\0'), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  EXPECT_NE(page.find("g&#x2400;&#x241B;[31m"), std::string::npos);
}

}  // namespace
