#include "shell/qt/page_keeper.hpp"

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
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    if (loaded_)
      logger::warn(logger::kMain, "the page loaded again but did not connect within {} s", kConnectLimit.count());
    else
      logger::warn(logger::kMain, "the page did not load again within {} s", kLoadLimit.count());
    missed();
  });
  connect(widget->page(), &QWebEnginePage::renderProcessTerminated, this, &PageKeeper::lost);
  // A load cut short (by the next one, or by the end of its process) finishes with false: what
  // follows it, or the deadline, decides.
  connect(widget->page(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (!reloading_ || !ok || loaded_) return;
    loaded_ = true;
    // The shell's script connects the channel as the document is created: a page that has
    // loaded without it won't connect any more.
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
  if (reloading_) return missed();
  reloading_ = true;
  load_again();
}

void PageKeeper::missed() {
  if (loads_ >= kLoadsInARow) give_up(fmt::format("it did not come back in {} loads in a row", kLoadsInARow));
  load_again();
}

void PageKeeper::load_again() {
  ++loads_;
  loaded_ = connected_ = false;
  deadline_.start(kLoadLimit);
  widget_->page()->load(url_);
}

void PageKeeper::maybe_back() {
  if (!reloading_ || !loaded_ || !connected_) return;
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
