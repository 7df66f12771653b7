/*
 * Builds and applies the logger's level filter. `parse_filter` splits the text into directives,
 * the `Filter` constructor puts the most specific first, and `enabled` lets the first directive
 * that covers a target decide. `filter_from_variable` falls back to one "info" directive for every
 * target when the value is unset, is not valid UTF-8 or does not parse.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "logger/format.hpp"

namespace vocalith::logger::detail {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Only the letters of `a` are lowered; `b` is compared as it is, so it must already be lowercase,
// as the level names are.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == y;
  });
}

// The index into `names` is the stored level, so "off" gives 5, which is `kOff`.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < std::size(names); ++i)
    if (iequals(text, names[i])) return i;
  return std::nullopt;
}

// The match must end at the target's end or at "::". For example "a" covers "a" and "a::b" but not
// "ab", and "" covers everything.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

// For example, "x=info,x=debug" is reversed to debug, info; the sort keeps that order, so debug,
// the later one, decides for "x".
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // After the reversal the stable sort keeps the later of two equal targets first.
  std::reverse(directives_.begin(), directives_.end());
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_)
    if (covers(d.target, target)) return static_cast<std::uint8_t>(level) >= d.lowest;
  // With only "a=info", the target "b" is covered by no directive and its lines are dropped.
  return false;
}

std::optional<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string_view target;
      std::string_view level_text = piece;
      if (eq != std::string_view::npos) {
        target = trim(piece.substr(0, eq));
        level_text = trim(piece.substr(eq + 1));
        // "=info" is refused, while a bare "info" gets the empty target and covers every target.
        if (target.empty()) return std::nullopt;
      }
      const auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      directives.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter filter_from_variable(const char* value) {
  if (value && valid_utf8(value))
    if (auto parsed = parse_filter(value)) return std::move(*parsed);
  // The fallback: every target passes from info up.
  return Filter({{"", static_cast<std::uint8_t>(Level::Info)}});
}

}  // namespace vocalith::logger::detail
