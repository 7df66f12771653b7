#include "shell/qt/engine_helper.hpp"

#include <system_error>

namespace vocalith::shell::qt {

namespace fs = std::filesystem;

std::optional<fs::path> find_engine_helper(const std::string& named, const std::vector<fs::path>& folders) {
  // A variable that is set is the only place the engine looks.
  std::vector<fs::path> candidates;
  if (!named.empty()) {
    candidates.emplace_back(named);
  } else {
    for (const auto& folder : folders) candidates.push_back(folder / "QtWebEngineProcess");
  }
  // The engine takes whatever is there, through a link too.
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    auto absolute = fs::absolute(candidate, ec);
    return ec ? std::nullopt : std::optional(absolute);
  }
  return std::nullopt;
}

}  // namespace vocalith::shell::qt
