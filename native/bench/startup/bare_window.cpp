// The yardstick of the start-up benchmark: a bare Qt WebEngine window of the program's size
// that loads the same page files from memory through a custom scheme, with a bridge object in
// the page that does nothing (so that the page's script mounts as it does in the program).
// Usage: startup_bare_window DIR   (DIR holds the page's files, e.g. the table's dump)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

class Files : public QWebEngineUrlSchemeHandler {
 public:
  explicit Files(std::map<QString, QByteArray> files) : files_(std::move(files)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto it = files_.find(job->requestUrl().path());
    if (it == files_.end()) it = files_.find(QStringLiteral("/index.html"));
    const QString& path = it->first;
    const char* type = path.endsWith(".js") ? "text/javascript"
                       : path.endsWith(".css") ? "text/css"
                       : path.endsWith(".svg") ? "image/svg+xml"
                                               : "text/html";
    auto* buffer = new QBuffer(job);
    buffer->setData(it->second);
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
  }

 private:
  std::map<QString, QByteArray> files_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::map<QString, QByteArray> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files[QString::fromStdString("/" + std::filesystem::relative(entry.path(), dir).generic_string())] =
        QByteArray(bytes.data(), qsizetype(bytes.size()));
  }
  if (!files.count(QStringLiteral("/index.html"))) {
    std::fprintf(stderr, "no index.html under %s\n", argv[1]);
    return 1;
  }

  QWebEngineUrlScheme scheme("bare");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);

  Files handler(std::move(files));
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("bare", &handler);
  QWebEngineView view;
  QWebEngineScript stub;
  stub.setInjectionPoint(QWebEngineScript::DocumentCreation);
  stub.setWorldId(QWebEngineScript::MainWorld);
  stub.setSourceCode(QStringLiteral(
      "window.__VOCALITH_IPC__ = {invokeKey: '', post() {}, register() { return 0; }, onEvent() {}};"));
  view.page()->scripts().insert(stub);
  view.setMinimumSize(1000, 618);
  view.resize(1000, 618);
  view.load(QUrl(QStringLiteral("bare://localhost/index.html")));
  view.show();
  return app.exec();
}
