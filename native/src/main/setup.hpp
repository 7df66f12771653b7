#pragma once
// Start-up: the built-in settings, the setup step and the single-instance callback.
// Main (UI) thread only.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/builder.hpp"

namespace vocalith {

inline constexpr const char* kProductName = "Vocalith";
inline constexpr const char* kVersion = "1.2.0";
inline constexpr const char* kDescription = "Free Voice Transcription Tool";

shell::AppSettings built_in_settings();

// Logging, the models folder and the managed TaskQueue.
Result<void> setup(const shell::AppHandle& app);

// Gives the window "main" the focus; the arguments are dropped unread.
void focus_main_window(const shell::AppHandle& app, const std::vector<std::string>& args,
                       const std::string& cwd);

// Loads the configuration, builds and runs the application. Returns only on failure.
Result<void> main();

}  // namespace vocalith
