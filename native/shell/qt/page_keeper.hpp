#pragma once
// Keeps a window's page alive: when the engine's process of the page ends (killed, out of
// memory, crashed), the page is loaded again, and once it has reconnected it is told to fetch
// the task list, which lives in the core. A load that doesn't bring the page back (its process
// ends again, or the page loads but never connects) is followed by another, in a new process;
// after kLoadsInARow such loads the program ends with kPageLostExit and a log line, so that no
// window without a page holds the single-instance guard. UI thread.
#include <memory>
#include <string>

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
inline constexpr int kLoadsInARow = 5;

class PageKeeper : public QObject {
  Q_OBJECT
 public:
  PageKeeper(MainWindow* widget, Bridge* bridge, std::shared_ptr<QtApp> app, std::weak_ptr<QtWindow> window,
             QUrl url);

 private:
  void lost(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
  // Loads the page once more, or gives up after kLoadsInARow loads.
  void load_again();
  // The load under way is past its time: its process goes, and the page is loaded in a new one.
  void late();
  // Back once the page has loaded (its listeners are set) and its channel is up, in either order.
  void maybe_back();
  [[noreturn]] void give_up(const std::string& why);

  MainWindow* const widget_;
  const std::shared_ptr<QtApp> app_;
  const std::weak_ptr<QtWindow> window_;
  const QUrl url_;
  QTimer settle_;    // from the end of a process to the next load
  QTimer deadline_;  // of the load under way: to load, then to connect
  int loads_ = 0;    // loads in a row that have not brought the page back, the one under way too
  bool reloading_ = false;
  bool loaded_ = false;     // of the page being loaded again
  bool connected_ = false;  // of the page being loaded again
};

}  // namespace vocalith::shell::qt
