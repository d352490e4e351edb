/*
 * Exercises the file helpers against real folders under the test temp directory, each test in its
 * own fresh folder. write_output_files places relative paths under a root and makes subfolders. It
 * also deletes leftover tile streams whose names before .bin are digits only. write_file and
 * write_file_with write through a partial file beside the target, so a failed write leaves the
 * target as it was. Errors are IoError values that pair a place with a reason, compared as exact
 * text, including the system's wording.
 */
#include "velk_io/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "velk_compiler/compile.hpp"
#include "velk_compiler/encoder.hpp"
#include "velk_exchange/topology.hpp"

namespace velk_io {
namespace {

// Removes whatever a previous run left but does not create the folder, so tests that need the
// folder present create it themselves.
std::filesystem::path fresh_folder(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / ("velk_io_files_" + name);
  std::filesystem::remove_all(folder);
  return folder;
}

TEST(WriteOutputFiles, CreatesFoldersAndReadsBack) {
  const std::filesystem::path folder = fresh_folder("creates");
  // The tile stream holds NUL bytes, so it is built with an explicit length of 4; a plain literal
  // would stop at the first NUL.
  const std::vector<OutputFile> files = {{"schedule.json", "{}\n"}, {"tiles/0000.bin", std::string("\xFF\0\0\0", 4)}};
  ASSERT_TRUE(write_output_files(folder, files));
  EXPECT_EQ(read_file(folder / "schedule.json"), "{}\n");
  EXPECT_EQ(read_file(folder / "tiles/0000.bin"), std::string("\xFF\0\0\0", 4));
}

TEST(WriteOutputFiles, RemovesStaleTileStreamsOnly) {
  const std::filesystem::path folder = fresh_folder("stale");
  ASSERT_TRUE(write_output_files(folder, std::vector<OutputFile>{{"tiles/0000.bin", "a"}, {"tiles/0001.bin", "b"}}));
  std::ofstream(folder / "tiles/notes.txt") << "mine";
  std::ofstream(folder / "tiles/x1.bin") << "mine too";
  std::ofstream(folder / "tiles/00a1.bin") << "not a tile's";
  std::ofstream(folder / "tiles/.bin") << "nor this";
  std::ofstream(folder / "tiles/-001.bin") << "nor this";
  // Lists only 0000.bin, which makes 0001.bin from the first call stale; the hand-made files have
  // names that are not digits only, so they stay.
  ASSERT_TRUE(write_output_files(folder, std::vector<OutputFile>{{"tiles/0000.bin", "c"}}));
  EXPECT_EQ(read_file(folder / "tiles/0000.bin"), "c");
  EXPECT_FALSE(std::filesystem::exists(folder / "tiles/0001.bin"));
  EXPECT_TRUE(std::filesystem::exists(folder / "tiles/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / "tiles/x1.bin"));
  EXPECT_TRUE(std::filesystem::exists(folder / "tiles/00a1.bin"));
  EXPECT_TRUE(std::filesystem::exists(folder / "tiles/.bin"));
  EXPECT_TRUE(std::filesystem::exists(folder / "tiles/-001.bin"));
}

// A stale tile stream's name held by a folder with files in it cannot be removed: nothing is
// written, and the error names it.
TEST(WriteOutputFiles, ReportsAStaleNameThatCannotBeRemoved) {
  const std::filesystem::path folder = fresh_folder("stale_folder");
  // A non-empty folder stands under a stale name; the expected reason is the system's own text for
  // that error.
  std::filesystem::create_directories(folder / "tiles/0002.bin");
  std::ofstream(folder / "tiles/0002.bin/inside") << "x";
  EXPECT_EQ(write_output_files(folder, std::vector<OutputFile>{{"tiles/0000.bin", "a"}}),
            std::unexpected(IoError{(folder / "tiles/0002.bin").string(), "Directory not empty"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "tiles/0000.bin"));
}

TEST(ReadFile, NamesTheFileAndTheReason) {
  const std::filesystem::path folder = fresh_folder("missing");
  // The reason carries the system's error text after "cannot open: ".
  EXPECT_EQ(read_file(folder / "none.json"),
            std::unexpected(IoError{(folder / "none.json").string(), "cannot open: No such file or directory"}));
  std::filesystem::create_directories(folder);
  EXPECT_EQ(read_file(folder), std::unexpected(IoError{folder.string(), "is a folder, not a file"}));
}

TEST(WriteOutputFiles, ReportsAFolderThatCannotBeMade) {
  const std::filesystem::path folder = fresh_folder("blocked");
  std::filesystem::create_directories(folder);
  // A regular file stands where the output folder should be; only the error's place is compared,
  // not its reason.
  std::ofstream(folder / "file") << "x";
  const Result<void> written = write_output_files(folder / "file", std::vector<OutputFile>{{"schedule.json", "{}"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().place, (folder / "file").string());
}

TEST(WriteFileWith, GivesTheBytesWrittenAndNamesThePathOfAFailure) {
  const std::filesystem::path folder = fresh_folder("with");
  std::filesystem::create_directories(folder);
  const auto hello = [](std::ostream& out) { out << "hello"; };
  // The result is the number of bytes written: 5 for "hello".
  EXPECT_EQ(write_file_with(folder / "a.txt", hello), 5u);
  EXPECT_EQ(read_file(folder / "a.txt"), "hello");
  // The parent folder is not created here, so a missing folder gives an open failure.
  EXPECT_EQ(write_file_with(folder / "missing/a.txt", hello),
            std::unexpected(
                IoError{(folder / "missing/a.txt").string(), "cannot open for writing: No such file or directory"}));
  EXPECT_EQ(write_file(folder / "missing/b.txt", "x"),
            std::unexpected(
                IoError{(folder / "missing/b.txt").string(), "cannot open for writing: No such file or directory"}));
  // A device that refuses every byte, as a full disk does.
  if (std::filesystem::exists("/dev/full")) {
    const auto much = [](std::ostream& out) { out << std::string(std::size_t{1} << 20, 'x'); };
    // A failure after opening reports "cannot write" with no system text, from both
    // write_file_with and write_file.
    EXPECT_EQ(write_file_with("/dev/full", much), std::unexpected(IoError{"/dev/full", "cannot write"}));
    EXPECT_EQ(write_file("/dev/full", "x"), std::unexpected(IoError{"/dev/full", "cannot write"}));
  }
}

TEST(WriteProgramFiles, WritesWhatOutputFilesHoldAndNothingStale) {
  namespace vc = velk_compiler;
  const vc::Graph graph = vc::encoder_graph(vc::EncoderConfig{}).value();
  vc::CompilerOptions options;
  options.tile_count = 16;
  // A default encoder built for 16 tiles gives a real program to write.
  const vc::Program program = vc::build_program(graph, options, velk_exchange::Topology::r77()).value();
  const std::filesystem::path folder = fresh_folder("program");
  // Seeds tiles/0031.bin, which the next write is expected to remove.
  ASSERT_TRUE(write_output_files(folder, std::vector<OutputFile>{{"tiles/0031.bin", "stale"}}));

  // 17 is the count write_program_files returns for this program. The files on disk must then
  // match output_files(program) entry for entry.
  EXPECT_EQ(write_program_files(folder, program), 17u);
  const std::vector<OutputFile> files = output_files(program);
  for (const OutputFile& file : files) EXPECT_EQ(read_file(folder / file.path), file.contents) << file.path;
  EXPECT_FALSE(std::filesystem::exists(folder / "tiles/0031.bin"));

  std::ofstream(folder / "blocked") << "x";
  // A file standing where the folder should be is named as the error's place.
  EXPECT_EQ(write_program_files(folder / "blocked", program).error().place, (folder / "blocked").string());

  // A non-empty folder at a stale name stops write_program_files just as it stops
  // write_output_files.
  std::filesystem::create_directories(folder / "tiles/0099.bin");
  std::ofstream(folder / "tiles/0099.bin/inside") << "x";
  EXPECT_EQ(write_program_files(folder, program),
            std::unexpected(IoError{(folder / "tiles/0099.bin").string(), "Directory not empty"}));
}

// A folder writing that fails part way leaves the folder as it was: no partial file, and no
// folder at all when the call would have made it.
TEST(WriteOutputFiles, LeavesNothingBehindWhenAFileCannotBeWritten) {
  const std::filesystem::path folder = fresh_folder("nothing_left");
  // The third entry names tiles as a file while the second needs tiles as a folder, so the list
  // cannot be written in full.
  const std::vector<OutputFile> files = {{"schedule.json", "{}"}, {"tiles/0000.bin", "a"}, {"tiles", "no"}};
  EXPECT_FALSE(write_output_files(folder, files));
  // The folder did not exist before the call, so none may exist after it.
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder);
  std::ofstream(folder / "schedule.json") << "before";
  EXPECT_FALSE(write_output_files(folder, files));
  // The first entry's target keeps its earlier contents, even though its new contents came first
  // in the list.
  EXPECT_EQ(read_file(folder / "schedule.json"), "before");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    left.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(left.begin(), left.end());
  // Besides the earlier file, only tiles remains: there is no tile stream and no partial file.
  EXPECT_EQ(left, (std::vector<std::string>{"schedule.json", "tiles"}));
}

TEST(WriteFileWith, LeavesTheFileAsItWasWhenWritingFails) {
  const std::filesystem::path folder = fresh_folder("unchanged");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.txt") << "before";
  // The partial file is a hidden sibling: a.txt becomes .a.txt.partial in the same folder.
  EXPECT_EQ(partial_path(folder / "a.txt"), folder / ".a.txt.partial");
  std::filesystem::create_directories(partial_path(folder / "a.txt"));  // the partial file cannot be made
  EXPECT_FALSE(write_file(folder / "a.txt", "after"));
  EXPECT_EQ(read_file(folder / "a.txt"), "before");
  std::filesystem::remove(partial_path(folder / "a.txt"));
  EXPECT_TRUE(write_file(folder / "a.txt", "after"));
  EXPECT_EQ(read_file(folder / "a.txt"), "after");
  EXPECT_FALSE(std::filesystem::exists(partial_path(folder / "a.txt")));
}

TEST(CheckWritable, GivesTheErrorWritingWouldGive) {
  const std::filesystem::path folder = fresh_folder("checks");
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "file") << "x";
  EXPECT_TRUE(check_writable_file(folder / "new.txt"));
  EXPECT_TRUE(check_writable_file(folder / "file"));
  EXPECT_EQ(check_writable_file(folder / "missing/a.txt"),
            std::unexpected(
                IoError{(folder / "missing/a.txt").string(), "cannot open for writing: No such file or directory"}));
  EXPECT_EQ(check_writable_file(folder / "file/a.txt"),
            std::unexpected(IoError{(folder / "file/a.txt").string(), "cannot open for writing: Not a directory"}));
  EXPECT_EQ(check_writable_file(folder / "sub"),
            std::unexpected(IoError{(folder / "sub").string(), "cannot open for writing: Is a directory"}));

  EXPECT_TRUE(check_writable_folder(folder / "sub"));
  // A folder that does not exist yet, two levels deep, counts as writable.
  EXPECT_TRUE(check_writable_folder(folder / "new/deeper"));
  // The error names the blocking component, folder/file, not the path that was asked for.
  EXPECT_EQ(check_writable_folder(folder / "file/d"),
            std::unexpected(IoError{(folder / "file").string(), "cannot create folder: Not a directory"}));
  EXPECT_EQ(check_writable_folder(folder / "file"),
            std::unexpected(IoError{(folder / "file").string(), "cannot create folder: Not a directory"}));
}

}  // namespace
}  // namespace velk_io
