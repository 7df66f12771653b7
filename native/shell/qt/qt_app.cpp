#include "shell/qt/qt_app.hpp"

#include <cstdlib>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/x11_focus.hpp"
#include "utils/children.hpp"
#include "utils/platform.hpp"

namespace vocalith::shell::qt {
namespace {

// How long a window manager may take to act on an activation request.
constexpr std::chrono::milliseconds kWindowManagerWait{2000};

}  // namespace

void QtWindow::attach(MainWindow* widget, Bridge* bridge) {
  widget_ = widget;
  bridge_ = bridge;
}

Result<void> QtWindow::emit(std::string_view event, std::string payload_json) {
  if (closed_.load()) return fail("window closed");
  if (!nlohmann::json::accept(payload_json)) return fail(fmt::format("invalid payload for event {}", event));
  auto app = app_.lock();
  if (!app) return fail("window closed");
  std::string record = R"({"event":)";
  json_text::write_string(record, event);
  record += R"(,"windowLabel":)";
  json_text::write_string(record, label_);
  record += R"(,"payload":)";
  record += payload_json;
  record += fmt::format(R"(,"id":{}}})", app->next_event_id());
  app->broadcast(std::move(record));
  return {};
}

Result<void> QtWindow::set_focus() {
  if (!widget_ || closed_.load() || !widget_->isVisible()) return fail("the window is not shown");
  if (widget_->isMinimized()) widget_->showNormal();
  // Qt's activation carries the time of the last input event the program saw, which the X server
  // and window managers refuse once another window has taken the focus since.
  if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    return focus_x11_window(std::uint32_t(widget_->winId()), kWindowManagerWait);
  widget_->raise();
  widget_->activateWindow();
  return {};
}

Result<void> QtWindow::close() {
  if (!widget_ || closed_.load()) return fail("window closed");
  // Closed from the event loop, once the caller (the exit command) has returned and its answer
  // has gone to the page.
  QMetaObject::invokeMethod(widget_, [self = shared_from_this()] { self->close_now(); }, Qt::QueuedConnection);
  return {};
}

void QtWindow::close_now() {
  if (!widget_ || closed_.load()) return;
  widget_->allow_close();
  auto app = app_.lock();
  // The page was told the window goes: a window that stays would be one nobody can close.
  if (!widget_->close()) {
    if (app) app->exit_process(0);
    return;
  }
  closed_.store(true);
  if (app) app->remove_window(label_);
}

void QtWindow::deliver(const std::string& text) {
  if (bridge_) bridge_->deliver(text);
}

WindowHandle QtApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::optional<std::filesystem::path> QtApp::app_local_data_dir() {
  auto dir = platform::app_local_data_dir(identifier_);
  if (!dir) return std::nullopt;
  return *dir;
}

void QtApp::exit_process(int code) {
  children::end_all();
  std::_Exit(code);
}

std::shared_ptr<QtWindow> QtApp::add_window(std::string label) {
  auto window = std::make_shared<QtWindow>(label, weak_from_this());
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = window;
  return window;
}

void QtApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void QtApp::broadcast(std::string record_text) {
  // The application object lives until the process ends, so it can carry the call from any thread.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [self = weak_from_this(), text = std::string(R"({"event":)") + record_text + "}"] {
        auto app = self.lock();
        if (!app) return;
        std::vector<std::shared_ptr<QtWindow>> windows;
        {
          std::lock_guard lock(app->mutex_);
          for (auto& [label, window] : app->windows_) windows.push_back(window);
        }
        for (auto& window : windows) window->deliver(text);
      },
      Qt::QueuedConnection);
}

}  // namespace vocalith::shell::qt
