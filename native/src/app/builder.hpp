#pragma once
// The application builder that `main` drives. Qt-free interface; implemented in native/shell/qt.
// Main thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "app/app.hpp"

namespace vocalith::shell {

struct WindowSettings {
  std::string label;
  std::string url;  // a page of the embedded assets, e.g. "index.html"
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // inner size, logical pixels
  bool resizable = true;
  bool file_drop = true;
};

struct AppSettings {
  std::string product_name;
  std::string identifier;  // names the local data folder and the single-instance objects
  std::string version;
  std::string description;
  std::vector<WindowSettings> windows;
  std::span<const assets::Asset> assets;
  std::span<const std::uint8_t> icon_rgba;  // 32 x 32 RGBA
  int icon_width = 0, icon_height = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    pending_state_.push_back([value](App& app) { app.manage<T>(value); });
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& single_instance(SingleInstanceCallback callback);

  // Returns only when the application cannot be started; otherwise the process ends with the
  // event loop (exit code 0), or at once when a running instance took the hand-over. After an
  // error the shell's objects may still exist: the caller ends the process with _Exit.
  Result<void> run(AppSettings settings);

 private:
  std::vector<std::function<void(App&)>> pending_state_;
  SetupHook setup_;
  InvokeHandler invoke_;
  SingleInstanceCallback single_instance_;
  bool single_instance_set_ = false;
};

// The process's own arguments, kept for the single-instance hand-over and for Qt. Call first.
void set_process_args(int argc, char** argv);

// Begins the standard error report of a run that could not start (exit code 101); the
// description follows.
inline constexpr std::string_view kRunFailureReport = "error while running application: ";

}  // namespace vocalith::shell
