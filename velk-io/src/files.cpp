// File access for velkc. Uses the error_code overloads of std::filesystem, so no exception
// leaves this file.
#include "velk_io/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "velk_io/schedule_json.hpp"

namespace velk_io {
namespace {

// Pairs the path as the place of the error with the reason as its message, so every failure of
// this file names the file it concerns.
IoError file_error(const std::filesystem::path& path, const std::string& reason) {
  return IoError{path.string(), reason};
}

// Failures are not checked here: they stay in the stream's state, which the callers read when they
// close the stream.
void write_bytes(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// True only for one or more decimal digits followed by ".bin": "12.bin" passes, while ".bin",
// "a1.bin" and "12.BIN" do not.
bool is_tile_file_name(const std::string& name) {
  constexpr std::string_view SUFFIX = ".bin";
  if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX)) return false;
  return std::all_of(name.begin(), name.end() - static_cast<std::ptrdiff_t>(SUFFIX.size()),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Removes tiles/<digits>.bin files of the folder that `keep` does not name.
[[nodiscard]] Result<void> remove_stale_tile_files(const std::filesystem::path& folder,
                                                   const std::set<std::string>& keep) {
  // A missing tiles folder, or one whose status cannot be read, leaves nothing to remove and
  // counts as success.
  const std::filesystem::path tiles = folder / "tiles";
  std::error_code error;
  if (!std::filesystem::is_directory(tiles, error)) return {};
  std::vector<std::filesystem::path> stale;
  // The stale paths are collected first and removed after the listing ends, so removal never runs
  // while the folder is being iterated. The first iteration error ends the loop and is reported
  // below.
  for (std::filesystem::directory_iterator it(tiles, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // `keep` holds paths relative to the staged folder, so the bare file name is compared with its
    // "tiles/" prefix added.
    if (is_tile_file_name(name) && keep.count("tiles/" + name) == 0) stale.push_back(it->path());
  }
  if (error) return std::unexpected(file_error(tiles, error.message()));
  for (const std::filesystem::path& path : stale) {
    // remove returns false both on failure and when the file is already gone. Only a set error
    // code counts as failure, so a file that vanished meanwhile is not an error.
    if (!std::filesystem::remove(path, error) && error) return std::unexpected(file_error(path, error.message()));
  }
  return {};
}

}  // namespace

// "out/schedule.json" becomes "out/.schedule.json.partial". The partial file stays in the same
// folder as its target, so the later rename only renames it within that folder.
std::filesystem::path partial_path(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".partial");
}

// A folder is refused with its own message before any open. An error while reading its status is
// ignored, so such a path falls through to the open, whose failure reports errno.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::unexpected(file_error(path, "is a folder, not a file"));
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(file_error(path, std::string("cannot open: ") + std::strerror(errno)));
  std::ostringstream contents;
  // Copies the whole file through its buffer. Only `bad()` marks a read failure, so an empty file
  // yields an empty string.
  contents << file.rdbuf();
  if (file.bad()) return std::unexpected(file_error(path, "cannot read"));
  return contents.str();
}

// Returns the number of bytes written, taken from the stream's position since the target is
// truncated first.
Result<std::uint64_t> write_file_with(const std::filesystem::path& path,
                                      const std::function<void(std::ostream&)>& write) {
  // A device or a pipe (/dev/stdout, /dev/full) is written as it is: it has no folder to
  // hold a temporary file, and nothing stays behind in it.
  std::error_code error;
  // A status error is ignored: the path then counts as missing and is written by way of a partial
  // file.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  const bool in_place = std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
                        !std::filesystem::is_directory(status);
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(file_error(path, std::string("cannot open for writing: ") + std::strerror(EISDIR)));
  }
  // A regular or missing file is written beside itself under its partial name and renamed over the
  // path at the end, so a failed write never leaves a half-written file at `path`.
  const std::filesystem::path target = in_place ? path : partial_path(path);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(file_error(path, std::string("cannot open for writing: ") + std::strerror(errno)));
  write(out);
  // Taken before close, because the position of a closed stream can no longer be read.
  const std::streamoff bytes = out.tellp();
  out.close();
  // Close flushes the buffer, so a write failure can first show here.
  if (!out) {
    // Only the partial file is removed; a device or pipe written in place is left as it is.
    if (!in_place) std::filesystem::remove(target, error);
    return std::unexpected(file_error(path, "cannot write"));
  }
  if (!in_place) {
    // Replaces any existing regular file at `path` with the finished partial file.
    std::filesystem::rename(target, path, error);
    if (error) {
      std::error_code ignored;
      std::filesystem::remove(target, ignored);
      return std::unexpected(file_error(path, "cannot write: " + error.message()));
    }
  }
  return static_cast<std::uint64_t>(bytes);
}

// Checks without creating anything: the path must not be a folder, and its parent folder must
// exist, be a folder and be writable. A bare name such as "a.json" checks ".". The file itself is
// not opened.
Result<void> check_writable_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return std::unexpected(file_error(path, std::string("cannot open for writing: ") + std::strerror(EISDIR)));
  }
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::filesystem::file_status status = std::filesystem::status(folder, error);
  // Picks the first failing condition; for a writable-permission failure it takes errno as set by
  // access.
  const int reason = !std::filesystem::exists(status)         ? ENOENT
                     : !std::filesystem::is_directory(status) ? ENOTDIR
                     : ::access(folder.c_str(), W_OK) != 0    ? errno
                                                              : 0;
  if (reason != 0) {
    return std::unexpected(file_error(path, std::string("cannot open for writing: ") + std::strerror(reason)));
  }
  return {};
}

// Walks up to the nearest existing ancestor, the folder that creating the missing levels would
// write into. For "out/a/b" with only "out" present, "out" is checked. The walk stops at a root,
// and a relative path with no existing ancestor falls back to ".".
Result<void> check_writable_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path existing = path.empty() ? "." : path;
  while (!std::filesystem::exists(existing, error) && existing.has_relative_path() && existing.has_parent_path()) {
    existing = existing.parent_path();
  }
  if (!std::filesystem::exists(existing, error)) existing = ".";
  // The nearest existing ancestor must be a folder: if "out" is a file, "out/a" fails with
  // ENOTDIR.
  if (!std::filesystem::is_directory(existing, error)) {
    return std::unexpected(file_error(existing, std::string("cannot create folder: ") + std::strerror(ENOTDIR)));
  }
  if (::access(existing.c_str(), W_OK) != 0) {
    return std::unexpected(file_error(existing, std::string("cannot create folder: ") + std::strerror(errno)));
  }
  return {};
}

// The byte count of write_file_with is dropped; only success or the error is passed on.
Result<void> write_file(const std::filesystem::path& path, std::string_view contents) {
  auto written = write_file_with(path, [contents](std::ostream& out) { write_bytes(out, contents); });
  if (!written) return std::unexpected(written.error());
  return {};
}

namespace {

// Writes each named file of the folder under its partial name (creating the folder and its
// subfolders), then removes the stale tile streams, then gives every file its own name. When
// a step fails, the partial files go, and so does the folder when this call made it: nothing
// half-written is left behind.
[[nodiscard]] Result<void> write_staged(const std::filesystem::path& folder, std::span<const std::string> names,
                                        const std::function<void(std::size_t, std::ostream&)>& write) {
  std::error_code error;
  // Remembered so that a failure removes the folder only when this call created it.
  const bool folder_existed = std::filesystem::exists(folder, error);
  std::vector<std::filesystem::path> partials;
  // Every failure below returns through this lambda, which removes the partial files recorded so
  // far.
  const auto undo = [&](IoError failure) -> Result<void> {
    std::error_code ignored;
    for (const std::filesystem::path& partial : partials) std::filesystem::remove(partial, ignored);
    if (!folder_existed) std::filesystem::remove_all(folder, ignored);
    return std::unexpected(std::move(failure));
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::filesystem::path path = folder / names[i];
    // Called for each file, so subfolders such as "tiles" are created as the names need them.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return undo(file_error(path.parent_path(), "cannot create folder: " + error.message()));
    std::ofstream out(partial_path(path), std::ios::binary | std::ios::trunc);
    if (!out) return undo(file_error(path, std::string("cannot open for writing: ") + std::strerror(errno)));
    // Recorded only after the open succeeds, so undo removes only files this call created.
    // `partials[i]` stays the partial of `names[i]`.
    partials.push_back(partial_path(path));
    // The writer gets the file's index in `names`, which both callers use to choose the contents.
    write(i, out);
    out.close();
    // Close flushes, and the stream's state then tells whether any write or the flush failed.
    if (!out) return undo(file_error(path, "cannot write"));
  }
  // A folder in a file's place would stop its rename half way through the renames.
  for (const std::string& name : names) {
    if (std::filesystem::is_directory(folder / name, error)) {
      return undo(file_error(folder / name, std::string("cannot open for writing: ") + std::strerror(EISDIR)));
    }
  }
  const std::set<std::string> keep(names.begin(), names.end());
  // Stale tile files are removed only after every file has been fully written, and before any
  // partial file is renamed.
  if (auto removed = remove_stale_tile_files(folder, keep); !removed) return undo(removed.error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Renames run in the order of `names`.
    std::filesystem::rename(partials[i], folder / names[i], error);
    if (error) return undo(file_error(folder / names[i], "cannot write: " + error.message()));
  }
  return {};
}

}  // namespace

// Each file's `path` is taken relative to `folder` and may name a subfolder.
Result<void> write_output_files(const std::filesystem::path& folder, std::span<const OutputFile> files) {
  std::vector<std::string> names;
  for (const OutputFile& file : files) names.push_back(file.path);
  return write_staged(folder, names,
                      [&files](std::size_t i, std::ostream& out) { write_bytes(out, files[i].contents); });
}

// Index 0 of `names` is schedule.json and tile t is at index t + 1, so the writer below reads tile
// i - 1. Returns the number of files written: one plus the number of tiles.
Result<std::size_t> write_program_files(const std::filesystem::path& folder, const velk_compiler::Program& program) {
  const std::uint16_t tile_count = program.schedule.tile_count;
  std::vector<std::string> names{"schedule.json"};
  for (std::size_t tile = 0; tile < program.tile_commands.size(); ++tile) {
    names.push_back(tile_file_name(static_cast<std::uint16_t>(tile), tile_count));
  }
  // schedule.json streamed, then one tile's stream at a time; the stream's state is checked
  // when each file is closed.
  auto written = write_staged(folder, names, [&program](std::size_t i, std::ostream& out) {
    if (i == 0) {
      (void)write_schedule_json(out, program);
      return;
    }
    write_bytes(out, command_stream_bytes(program.tile_commands[i - 1]));
  });
  if (!written) return std::unexpected(written.error());
  return names.size();
}

Result<std::size_t> write_runnable_files(const std::filesystem::path& folder,
                                         const velk_compiler::RunnableProgram& program) {
  // Here the tile count comes from the program's options, and io_map.json takes index 0.
  const std::uint16_t tile_count = program.options.tile_count;
  std::vector<std::string> names{"io_map.json"};
  for (std::size_t tile = 0; tile < program.tile_programs.size(); ++tile) {
    names.push_back(tile_file_name(static_cast<std::uint16_t>(tile), tile_count));
  }
  auto written = write_staged(folder, names, [&program](std::size_t i, std::ostream& out) {
    if (i == 0) {
      // The whole io map is built as one string and then written.
      out << write_io_map_json(program);
      return;
    }
    write_bytes(out, command_stream_bytes(velk_compiler::runnable_tile_commands(program.tile_programs[i - 1])));
  });
  if (!written) return std::unexpected(written.error());
  return names.size();
}

}  // namespace velk_io
