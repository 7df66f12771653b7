// The window "main" of the Qt shell with its bridge and a page of its origin, in a real Qt
// application.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include "assets/assets.hpp"
#include "shell/qt/assets_scheme.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

// "<!doctype html><title>t</title>", Brotli-compressed: a page without the program's script.
constexpr std::uint8_t kBlankPage[] = {0x1f, 0x1e, 0x00, 0xf8, 0x25, 0x5f, 0x78, 0xe8, 0xb2, 0x10,
                                       0x4e, 0x84, 0x49, 0x06, 0x30, 0x50, 0xe1, 0x72, 0x07};
constexpr assets::Asset kAssets[] = {{"/index.html", kBlankPage}};

QApplication& application() {
  // Made once and never destroyed, as in the program.
  static QApplication* app = [] {
    register_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "shell_window_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(kAssets, a));
    return a;
  }();
  return *app;
}

// Runs the event loop until `done` holds or a minute has passed.
template <class F>
bool run_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(MainWindowClose, TheExitCommandIsAnsweredBeforeTheWindowCloses) {
  application();
  WindowSettings settings{"main", "index.html", "Vocalith", 1000, 618, 1000, 618, true, true};
  auto app = std::make_shared<QtApp>("VocalithShellTest");
  auto window = app->add_window("main");
  auto* widget = new MainWindow(settings, QWebEngineProfile::defaultProfile());

  std::optional<bool> shown_at_close_request, still_listed;
  auto handler = [&](const InvokeRequest& request) -> InvokeAnswer {
    // What the exit command's body does last.
    if (request.command == "exit") {
      EXPECT_TRUE(request.window->close());
      shown_at_close_request = widget->isVisible();
      still_listed = app->get_window("main") != nullptr;
    }
    return nlohmann::ordered_json();
  };
  auto* bridge = new Bridge("key", handler, app, window, widget);
  window->attach(widget, bridge);
  std::vector<std::pair<QString, bool>> sent;  // each text to the page, and whether the window was shown then
  QObject::connect(bridge, &Bridge::message, [&](const QString& text) { sent.emplace_back(text, widget->isVisible()); });

  bool loaded = false;
  QObject::connect(widget->page(), &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  widget->page()->load(page_url("index.html"));
  widget->show();
  ASSERT_TRUE(run_until([&] { return loaded; }));

  bridge->post(R"({"cmd":"exit","callback":7,"error":8,"__invokeKey":"key"})");
  EXPECT_EQ(std::optional(true), shown_at_close_request) << "the close waits for the event loop";
  EXPECT_EQ(std::optional(true), still_listed);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(QStringLiteral(R"({"answer":7,"other":8,"payload":null})"), sent[0].first);
  EXPECT_TRUE(sent[0].second) << "the answer goes to a page that is still shown";

  EXPECT_TRUE(run_until([&] { return !widget->isVisible(); }));
  EXPECT_EQ(nullptr, app->get_window("main"));
  EXPECT_FALSE(window->close()) << "a closed window stays closed";
}

}  // namespace
}  // namespace vocalith::shell::qt

// As the program does, the process ends without tearing the web engine down.
int main(int argc, char** argv) {
  // No X server needed; the engine runs as root in CI and has no GPU there.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
