#pragma once
// The run's log file and its lines. `init` once on the UI thread (setup step); the log
// functions from any thread. Lines before `init` are discarded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/locked.hpp"
#include "common/result.hpp"
#include "app/app.hpp"

namespace vocalith::logger {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Targets of the program's own lines.
inline constexpr std::string_view kMain = "vocalith";
inline constexpr std::string_view kCommand = "vocalith::command";
inline constexpr std::string_view kTask = "vocalith::task";
inline constexpr std::string_view kUtils = "vocalith::utils";
inline constexpr std::string_view kLogger = "vocalith::logger";

// The name of the log-filter environment variable.
inline constexpr const char* kFilterVariable = "VOCALITH_LOG";

// The open log file; the descriptor is closed with the last reference.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return fd_; }
  // Set while the file ends in a line that a write cut short (a full disk).
  bool line_cut() const { return line_cut_; }
  void set_line_cut(bool cut) { line_cut_ = cut; }

 private:
  int fd_;
  bool line_cut_ = false;
};
// The file behind its mutex, the innermost lock of the program.
using SharedLogFile = std::shared_ptr<Locked<LogFile>>;

// The output handle of one line: one reference to the shared file. Any thread.
class LogWriter {
 public:
  explicit LogWriter(SharedLogFile file) : file_(std::move(file)) {}
  // Hands `bytes` to the system under the file's mutex (one write call, continued only after
  // an interruption or a short write); the number of bytes written, or the I/O error. After a
  // write that was cut short, a line feed goes first in the same call, so that the fragment
  // doesn't run into the next line.
  Result<std::size_t> write(std::string_view bytes);
  // Takes and releases the mutex; nothing is buffered here.
  Result<void> flush();

 private:
  SharedLogFile file_;
};

// Opens (creating or emptying) <local data>/logs/vocalith.log, installs the filter from
// VOCALITH_LOG and the formatter; returns the file's path. A log that another running instance
// holds is not emptied: this run's lines follow its lines.
Result<std::filesystem::path> init(const shell::AppHandle& app);

// A new writer on the installed logger's file; nothing before `init`.
std::optional<LogWriter> make_log_writer();

// True when a line of `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

// Formats the whole line outside any lock, then writes it with one call under the file's mutex.
// Lines the filter doesn't let through are dropped; a line that can't be written is reported
// on the standard error stream and lost.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vocalith::logger
