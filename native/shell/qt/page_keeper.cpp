#include "shell/qt/page_keeper.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "logger/logger.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

// Loading the embedded page takes well under a second; past this the engine can't bring it up.
constexpr std::chrono::seconds kReloadLimit{30};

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
  deadline_.setInterval(kReloadLimit);
  connect(&deadline_, &QTimer::timeout, this, [this] { give_up("it did not load again in time"); });
  connect(widget->page(), &QWebEnginePage::renderProcessTerminated, this, &PageKeeper::lost);
  connect(widget->page(), &QWebEnginePage::loadFinished, this, [this](bool ok) {
    loaded_ = ok;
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
  if (reloading_) give_up("its process ended again before the page was back");
  logger::error(logger::kMain, "the page's process {} (exit code {}); loading the page again", status_text(status),
                exit_code);
  reloading_ = true;
  loaded_ = connected_ = false;
  deadline_.start();
  widget_->page()->load(url_);
}

void PageKeeper::maybe_back() {
  if (!reloading_ || !loaded_ || !connected_) return;
  reloading_ = false;
  deadline_.stop();
  logger::info(logger::kMain, "the page is loaded again");
  // The page's table starts empty; this has it fetch the list as after a clean.
  if (auto window = window_.lock()) (void)window->emit("task/updated", "null");
}

void PageKeeper::give_up(const char* why) {
  const std::string text = std::string("the page could not be brought back after its process ended: ") + why +
                           "; ending the program";
  logger::error(logger::kMain, "{}", text);
  const std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  app_->exit_process(kPageLostExit);
  std::_Exit(kPageLostExit);  // not reached: the override ends the process too
}

}  // namespace vocalith::shell::qt
