#pragma once
// What the core sees of the desktop shell. Qt-free: the Qt implementation lives in native/shell/qt,
// the tests use a recording fake (tests/support/fake_app.hpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vocalith::shell {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Queues the event for the page's listeners. Any thread; never waits for the page.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // UI thread.
  virtual Result<void> set_focus() = 0;
  // Destroys the window without raising its close request again, once the caller has returned
  // to the event loop (a command body's answer goes out first). UI thread.
  virtual Result<void> close() = 0;
};
using WindowHandle = std::shared_ptr<Window>;

class App {
 public:
  virtual ~App() = default;

  // A window by its label, or null. Any thread.
  virtual WindowHandle get_window(std::string_view label) = 0;
  // The program's own folder under the user's local application data, or nothing. Any thread.
  virtual std::optional<std::filesystem::path> app_local_data_dir() = 0;
  // Ends the process at once with `code`, the runs of sox and whisper with it; used where no
  // window is left to close.
  [[noreturn]] virtual void exit_process(int code) = 0;

  // Managed values: one per type, for the whole run. Any thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(managed_mutex_);
    managed_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(managed_mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex managed_mutex_;  // guards managed_
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};
using AppHandle = std::shared_ptr<App>;

// One command request of the page, as the shell hands it to the command handler.
struct InvokeRequest {
  std::string command;
  nlohmann::ordered_json args;  // every member of the page's message but the shell's own fields
  WindowHandle window;          // the calling window
  AppHandle app;
};

// A JSON answer, or a rejection carrying its error text.
using InvokeAnswer = tl::expected<nlohmann::ordered_json, std::string>;

using InvokeHandler = std::function<InvokeAnswer(const InvokeRequest&)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;
using SingleInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

}  // namespace vocalith::shell
