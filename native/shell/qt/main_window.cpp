#include "shell/qt/main_window.hpp"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>

#include "shell/qt/assets_scheme.hpp"

namespace vocalith::shell::qt {
namespace {

// The local files a drag carries; empty when it carries none (text, links), which the web
// view then handles itself.
std::vector<std::string> local_files(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

}  // namespace

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_own_origin(url); }

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

MainWindow::MainWindow(const WindowSettings& settings, QWebEngineProfile* profile)
    : view_(new QWebEngineView(this)), page_(new WebPage(profile, view_)), file_drop_(settings.file_drop) {
  setWindowTitle(QString::fromStdString(settings.title));
  view_->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);
  setMinimumSize(settings.min_width, settings.min_height);
  resize(settings.width, settings.height);
  if (!settings.resizable) setFixedSize(settings.width, settings.height);
  // The web view hands drops to its page, which can't see file paths: catch them first, on the
  // view and on the child widgets it renders into (made and remade as the page loads).
  watch(view_);
}

void MainWindow::watch(QObject* object) {
  object->installEventFilter(this);
  for (QObject* child : object->children())
    if (child->isWidgetType()) watch(child);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_resized) on_resized(event->size().width(), event->size().height());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (close_allowed_) {
    event->accept();
    return;
  }
  // The page decides: it cancels, or asks for the close itself.
  event->ignore();
  if (on_close_requested) on_close_requested();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded: {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType()) watch(child);
      break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (!file_drop_ || local_files(drag->mimeData()).empty()) break;
      drag->acceptProposedAction();
      drag_taken_ = true;
      return true;
    }
    case QEvent::DragLeave:
      if (!drag_taken_) break;
      drag_taken_ = false;
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!file_drop_) break;
      const auto paths = local_files(drop->mimeData());
      if (paths.empty()) break;
      drop->acceptProposedAction();
      drag_taken_ = false;
      if (on_file_drop) on_file_drop(paths);
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace vocalith::shell::qt
