#pragma once
// Keeps a window's page alive: when the engine's process of the page ends (killed, out of
// memory, crashed), the page is loaded again, and once it has reconnected it is told to fetch
// the task list, which lives in the core. A page that can't come back ends the program with
// kPageLostExit and a log line, so that no window without a page holds the single-instance
// guard. UI thread.
#include <memory>

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

namespace vocalith::shell::qt {

class Bridge;
class MainWindow;
class QtApp;
class QtWindow;

inline constexpr int kPageLostExit = 101;

class PageKeeper : public QObject {
  Q_OBJECT
 public:
  PageKeeper(MainWindow* widget, Bridge* bridge, std::shared_ptr<QtApp> app, std::weak_ptr<QtWindow> window,
             QUrl url);

 private:
  void lost(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
  // Back once the page has loaded (its listeners are set) and its channel is up, in either order.
  void maybe_back();
  [[noreturn]] void give_up(const char* why);

  MainWindow* const widget_;
  const std::shared_ptr<QtApp> app_;
  const std::weak_ptr<QtWindow> window_;
  const QUrl url_;
  QTimer deadline_;        // runs while the page is being loaded again
  bool reloading_ = false;
  bool loaded_ = false;     // of the page being loaded again
  bool connected_ = false;  // of the page being loaded again
};

}  // namespace vocalith::shell::qt
