#pragma once
// ASCII text: file names and extensions compared the way they are here (letters without their
// case, every other byte as it is), and hexadecimal digits. Any thread.
#include <algorithm>
#include <string_view>

namespace vocalith {

inline bool ends_with_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  return std::equal(lower_suffix.begin(), lower_suffix.end(), text.end() - lower_suffix.size(),
                    [](char s, char t) { return s == (t >= 'A' && t <= 'Z' ? char(t - 'A' + 'a') : t); });
}

// The value of a hexadecimal digit, either case; -1 for any other character.
constexpr int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

}  // namespace vocalith
