#pragma once
// The application handle and window handles the core sees, on Qt.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QPointer>

#include "app/app.hpp"

namespace vocalith::shell::qt {

class MainWindow;
class Bridge;
class QtApp;

class QtWindow : public Window, public std::enable_shared_from_this<QtWindow> {
 public:
  QtWindow(std::string label, std::weak_ptr<QtApp> app) : label_(std::move(label)), app_(std::move(app)) {}

  // UI thread, once, right after the widgets exist.
  void attach(MainWindow* widget, Bridge* bridge);

  const std::string& label() const override { return label_; }
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> set_focus() override;
  Result<void> close() override;

  // True once the window has been closed or is closing. Any thread.
  bool closed() const { return closed_.load(); }
  // UI thread: hands one message text to this window's page.
  void deliver(const std::string& text);

 private:
  void close_now();

  const std::string label_;
  const std::weak_ptr<QtApp> app_;
  std::atomic<bool> closed_{false};
  QPointer<MainWindow> widget_;  // UI thread only
  QPointer<Bridge> bridge_;      // UI thread only
};

class QtApp : public App, public std::enable_shared_from_this<QtApp> {
 public:
  explicit QtApp(std::string identifier) : identifier_(std::move(identifier)) {}

  WindowHandle get_window(std::string_view label) override;
  std::optional<std::filesystem::path> app_local_data_dir() override;
  [[noreturn]] void exit_process(int code) override;

  std::shared_ptr<QtWindow> add_window(std::string label);
  void remove_window(std::string_view label);

  // Sends an event record to the page of every window (the page listens globally). Any thread;
  // the delivery happens on the UI thread.
  void broadcast(std::string record_text);
  std::uint64_t next_event_id() { return ++event_ids_; }

 private:
  const std::string identifier_;
  std::atomic<std::uint64_t> event_ids_{0};
  std::mutex mutex_;  // guards windows_
  std::map<std::string, std::shared_ptr<QtWindow>, std::less<>> windows_;
};

}  // namespace vocalith::shell::qt
