#pragma once
// A window of the settings: a top-level widget whose whole inside is the web view. UI thread.
#include <functional>
#include <string>
#include <vector>

#include <QWebEnginePage>
#include <QWidget>

#include "app/builder.hpp"

class QWebEngineProfile;
class QWebEngineView;

namespace vocalith::shell::qt {

// Keeps the page on the program's own origin and opens no other window.
class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(const WindowSettings& settings, QWebEngineProfile* profile);

  WebPage* page() const { return page_; }
  QWebEngineView* view() const { return view_; }

  // The next close goes through without raising the close request.
  void allow_close() { close_allowed_ = true; }

  std::function<void(int width, int height)> on_resized;
  std::function<void()> on_close_requested;
  std::function<void(const std::vector<std::string>& paths)> on_file_drop;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QObject* object);

  QWebEngineView* view_;
  WebPage* page_;
  bool close_allowed_ = false;
  bool file_drop_;
  bool drag_taken_ = false;  // a file drag that the page doesn't see
};

}  // namespace vocalith::shell::qt
