#pragma once
// The logger's pure parts, for the logger itself and its tests: the level filter and the form
// of one line. Any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "logger/logger.hpp"

namespace vocalith::logger::detail {

// A directive: lines of `target` and every target under it ("a" covers "a::b", not "ab") pass
// from level `lowest` up. An empty target covers every target.
struct Directive {
  std::string target;
  std::uint8_t lowest;  // a Level, or kOff
};
inline constexpr std::uint8_t kOff = 5;

class Filter {
 public:
  explicit Filter(std::vector<Directive> directives);
  // The most specific directive covering `target` decides; none: the line doesn't pass.
  bool enabled(Level level, std::string_view target) const;

 private:
  std::vector<Directive> directives_;  // longest target first; of equal targets the later one
};

// Comma-separated directives, each a level ("trace" ... "error", "off"; any case) or
// "target=level"; empty ones are skipped. Nothing when any directive doesn't parse.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for the variable's value (null: not set); "info" unless it is valid UTF-8
// that parses.
Filter filter_from_variable(const char* value);

using json_text::valid_utf8;

// Appends the message with ESC, BEL, BS, FF, DEL and U+0080..U+009F written as escapes.
void append_escaped(std::string& out, std::string_view message);

// Appends "2025-06-01T08:15:30.123456Z  INFO target: message\n".
void append_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message);

}  // namespace vocalith::logger::detail
