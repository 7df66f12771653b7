#pragma once
// A recording stand-in for the desktop shell, for core tests. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace vocalith::testing {

struct EmittedEvent {
  std::string window;
  std::string event;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeApp;

class FakeWindow : public shell::Window {
 public:
  FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> set_focus() override;
  Result<void> close() override;

  std::atomic<bool> fail_emit{false};
  std::atomic<bool> fail_focus{false};
  std::atomic<bool> fail_close{false};
  std::atomic<int> focus_calls{0};
  std::atomic<int> close_calls{0};

 private:
  FakeApp& app_;
  std::string label_;
};

// Thrown by FakeApp::exit_process so that a test can see the orderly stop.
struct ProcessExit {
  int code;
};

class FakeApp : public shell::App {
 public:
  // With a window labelled "main" and the given local data folder (none: unresolvable).
  explicit FakeApp(std::optional<std::filesystem::path> local_data = std::nullopt, bool with_main = true);

  shell::WindowHandle get_window(std::string_view label) override;
  std::optional<std::filesystem::path> app_local_data_dir() override { return local_data_; }
  [[noreturn]] void exit_process(int code) override { throw ProcessExit{code}; }

  std::shared_ptr<FakeWindow> add_window(std::string label);
  void remove_window(std::string_view label);

  std::vector<EmittedEvent> events() const;
  void clear_events();
  // Waits until `pred(events)` holds or `timeout_ms` passes; returns whether it held.
  bool wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& pred, int timeout_ms = 10000) const;

  void record(EmittedEvent e);

 private:
  std::optional<std::filesystem::path> local_data_;
  mutable std::mutex mutex_;  // guards windows_, events_
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<EmittedEvent> events_;
};

}  // namespace vocalith::testing
