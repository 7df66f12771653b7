#pragma once
// The web engine's helper program, looked for where the engine looks for it, before the engine
// runs: the program starts that one through its launcher.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::shell::qt {

// The helper the engine will run: the file `named` names (QTWEBENGINEPROCESS_PATH, relative
// to the working folder) when it is not empty, else QtWebEngineProcess in the first of
// `folders` that holds one. None when the engine finds none either. Absolute.
std::optional<std::filesystem::path> find_engine_helper(const std::string& named,
                                                        const std::vector<std::filesystem::path>& folders);

}  // namespace vocalith::shell::qt
