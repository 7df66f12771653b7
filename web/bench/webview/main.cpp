// Shows one address in a 1000 x 618 web view, the engine of the program's window, so that the
// page's benchmarks run where the page runs. Driven through QTWEBENGINE_REMOTE_DEBUGGING.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  QWebEngineView view;
  view.resize(1000, 618);
  view.load(QUrl(QString::fromUtf8(argv[1])));
  view.show();
  return app.exec();
}
