// Reading input files and writing an output folder. Filesystem failures come back as
// IoError values placed at the file's path, with the system's reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "velk_compiler/program.hpp"
#include "velk_compiler/runnable_program.hpp"
#include "velk_io/error.hpp"
#include "velk_io/output_files.hpp"

namespace velk_io {

// The whole file.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Where a file is written before it takes its name: ".NAME.partial" in its folder.
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& path);

// Writes the file, replacing one of the same name; its folder must exist.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view contents);

// Opens the file (replacing one of the same name; its folder must exist), lets `write` fill
// it, and reports a file that cannot be opened or whose writing failed (a full disk, ...) at
// its path. Gives the bytes written. A regular file is written under its partial name and
// renamed when complete, so a failure leaves the file as it was; a device or a pipe
// (/dev/stdout) is written directly.
[[nodiscard]] Result<std::uint64_t> write_file_with(const std::filesystem::path& path,
                                                    const std::function<void(std::ostream&)>& write);

// Whether write_file_with could write `path`, checked before the work that makes its
// contents: not a folder, in a folder that exists and may be written. The error is the one
// writing would give.
[[nodiscard]] Result<void> check_writable_file(const std::filesystem::path& path);

// Whether a folder of files could be written at `path`: a writable folder, or a name whose
// nearest existing parent is a writable folder.
[[nodiscard]] Result<void> check_writable_folder(const std::filesystem::path& path);

// Writes every file under `folder`, creating the folder and its subfolders, replacing files
// of the same name. Command stream files (tiles/<digits>.bin) that this output does not
// contain are removed, so a folder written twice with different tile counts holds exactly the
// second output's files; nothing else in the folder is touched. Every file is written under
// its partial name first and renamed once all are written: when a step fails, the folder is
// as it was (or not there, when this call would have made it).
[[nodiscard]] Result<void> write_output_files(const std::filesystem::path& folder, std::span<const OutputFile> files);

// The files of output_files(program), written as write_output_files does but each as it is
// produced: schedule.json streamed, then one tile file after the other straight from the
// program's command streams. Gives the number of files written.
[[nodiscard]] Result<std::size_t> write_program_files(const std::filesystem::path& folder,
                                                      const velk_compiler::Program& program);

// A program of the runnable plan: io_map.json (where every tensor's blocks live, the map that
// loads inputs and weights and reads outputs back), then every tile's complete command stream
// (tiles/NNNN.bin), written as write_program_files writes. Gives the number of files written.
[[nodiscard]] Result<std::size_t> write_runnable_files(const std::filesystem::path& folder,
                                                       const velk_compiler::RunnableProgram& program);

}  // namespace velk_io
