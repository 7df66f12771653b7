#pragma once
// Text compared the way file names and extensions are here: ASCII letters without their case,
// every other byte as it is. Any thread.
#include <algorithm>
#include <string_view>

namespace vocalith {

inline bool ends_with_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  return std::equal(lower_suffix.begin(), lower_suffix.end(), text.end() - lower_suffix.size(),
                    [](char s, char t) { return s == (t >= 'A' && t <= 'Z' ? char(t - 'A' + 'a') : t); });
}

}  // namespace vocalith
