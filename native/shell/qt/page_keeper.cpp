#include "shell/qt/page_keeper.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "logger/logger.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

// Loaded at once, while the engine still winds up the process that ended, the page now and then
// comes up in a new process that never gets the shell's script, and no later load in that
// process does: the engine is given this long first.
constexpr std::chrono::milliseconds kSettle{300};
// Loading the embedded page takes well under a second, and its channel connects as it loads.
constexpr std::chrono::seconds kLoadLimit{10};
constexpr std::chrono::seconds kConnectLimit{3};

const char* status_text(QWebEnginePage::RenderProcessTerminationStatus status) {
  switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
      return "ended normally";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "ended abnormally";
    case QWebEnginePage::CrashedTerminationStatus:
      return "crashed";
    case QWebEnginePage::KilledTerminationStatus:
      return "was killed";
  }
  return "ended";
}

}  // namespace

PageKeeper::PageKeeper(MainWindow* widget, Bridge* bridge, std::shared_ptr<QtApp> app,
                       std::weak_ptr<QtWindow> window, QUrl url)
    : QObject(widget), widget_(widget), app_(std::move(app)), window_(std::move(window)), url_(std::move(url)) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettle);
  connect(&settle_, &QTimer::timeout, this, &PageKeeper::load_again);
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, &PageKeeper::late);
  connect(widget->page(), &QWebEnginePage::renderProcessTerminated, this, &PageKeeper::lost);
  // A load cut short (by the next one, or by the end of its process) finishes with false: what
  // follows it, or the deadline, decides.
  connect(widget->page(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (!reloading_ || settle_.isActive() || !ok || loaded_) return;
    loaded_ = true;
    // The shell's script connects as the document is created: loaded without it, the page
    // won't connect any more.
    if (!connected_) deadline_.start(kConnectLimit);
    maybe_back();
  });
  connect(bridge, &Bridge::page_connected, this, [this] {
    connected_ = true;
    maybe_back();
  });
}

void PageKeeper::lost(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
  auto window = window_.lock();
  if (!window || window->closed()) return;  // the page goes with its window
  logger::error(logger::kMain, "the page's process {} (exit code {}); loading the page again", status_text(status),
                exit_code);
  reloading_ = true;
  deadline_.stop();
  settle_.start();
}

void PageKeeper::load_again() {
  // A process that ends during a reload counts against that load; one that can't start at all
  // ends each load at once.
  if (loads_ >= kLoadsInARow) give_up(fmt::format("it did not come back in {} loads in a row", kLoadsInARow));
  ++loads_;
  loaded_ = connected_ = false;
  deadline_.start(kLoadLimit);
  widget_->page()->load(url_);
}

void PageKeeper::late() {
  if (loaded_)
    logger::warn(logger::kMain, "the page loaded again but did not connect within {} s; ending its process",
                 kConnectLimit.count());
  else
    logger::warn(logger::kMain, "the page did not load again within {} s; ending its process", kLoadLimit.count());
  // Its end is reported like any other, and the page is loaded again from there.
  const qint64 pid = widget_->page()->renderProcessPid();
  if (pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0) {
    deadline_.start(kLoadLimit);
    return;
  }
  load_again();
}

void PageKeeper::maybe_back() {
  if (!reloading_ || settle_.isActive() || !loaded_ || !connected_) return;
  reloading_ = false;
  loads_ = 0;
  deadline_.stop();
  logger::info(logger::kMain, "the page is loaded again");
  // The page's table starts empty; this has it fetch the list as after a clean.
  if (auto window = window_.lock()) (void)window->emit("task/updated", "null");
}

void PageKeeper::give_up(const std::string& why) {
  const std::string text =
      fmt::format("the page could not be brought back after its process ended: {}; ending the program", why);
  logger::error(logger::kMain, "{}", text);
  const std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  app_->exit_process(kPageLostExit);
  std::_Exit(kPageLostExit);  // not reached: the override ends the process too
}

}  // namespace vocalith::shell::qt
