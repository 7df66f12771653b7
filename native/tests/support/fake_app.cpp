/*
 * Fake windows count their focus and close calls and fail on demand through atomic flags that a
 * test sets. A successful emit goes to the owning FakeApp's record, which appends the event under
 * the mutex and wakes every wait_for caller. FakeApp keeps its windows in a list that is searched
 * by label. The same mutex guards both the windows and the events.
 */
#include "support/fake_app.hpp"

#include <algorithm>
#include <chrono>

namespace vocalith::testing {

// A failed emit records nothing, so a wait_for on that event runs out its timeout and returns
// false.
Result<void> FakeWindow::emit(std::string_view event, std::string payload_json) {
  if (fail_emit) return fail("window closed");
  app_.record({label_, std::string(event), std::move(payload_json)});
  return {};
}

Result<void> FakeWindow::set_focus() {
  ++focus_calls;
  if (fail_focus) return fail("focus refused");
  return {};
}

Result<void> FakeWindow::close() {
  ++close_calls;
  if (fail_close) return fail("close refused");
  return {};
}

FakeApp::FakeApp(std::optional<std::filesystem::path> local_data, bool with_main)
    : local_data_(std::move(local_data)) {
  if (with_main) add_window("main");
}

// The first window added with that label wins when labels repeat. Gives nullptr when there is
// none, also after remove_window.
shell::WindowHandle FakeApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

// The window keeps a reference to this app, so the app must outlive any handle a test still emits
// through.
std::shared_ptr<FakeWindow> FakeApp::add_window(std::string label) {
  auto w = std::make_shared<FakeWindow>(*this, std::move(label));
  std::lock_guard lock(mutex_);
  windows_.push_back(w);
  return w;
}

void FakeApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Drops every window with that label. Handles already given out keep working, but get_window no
  // longer finds them.
  std::erase_if(windows_, [&](auto& w) { return w->label() == label; });
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool FakeApp::wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& pred, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock, once at the start and on each wakeup, so it must not call
  // events() or any other member that locks.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events_); });
}

void FakeApp::record(EmittedEvent e) {
  // Notified under the lock: a waiter that sees the event may destroy the app right away.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

}  // namespace vocalith::testing
