#pragma once
// The run's log file and its lines. `init` once on the UI thread (setup step); the log
// functions from any thread. Lines before `init` are discarded.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/result.hpp"
#include "shell/app.hpp"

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

// Opens (creating or emptying) <local data>/logs/vocalith.log, installs the filter from
// VOCALITH_LOG and the formatter; returns the file's path.
Result<std::filesystem::path> init(const shell::AppHandle& app);

// True when a line of `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

// Formats the whole line outside any lock, then writes it with one call under the file's mutex.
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
