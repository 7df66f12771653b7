// How long the UI thread spends on one message of the page, from its text to the answer: a
// get_tasks message that carries a wide array, many members or one long string, through the
// real bridge of a window of the program's origin (its handler answers null at once).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "assets/assets.hpp"
#include "shell/qt/assets_scheme.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

// "<!doctype html><title>t</title>", Brotli-compressed.
constexpr std::uint8_t kBlankPage[] = {0x1f, 0x1e, 0x00, 0xf8, 0x25, 0x5f, 0x78, 0xe8, 0xb2, 0x10,
                                       0x4e, 0x84, 0x49, 0x06, 0x30, 0x50, 0xe1, 0x72, 0x07};
constexpr assets::Asset kAssets[] = {{"/index.html", kBlankPage}};

Bridge* bridge = nullptr;
std::size_t answers = 0;

void open_window() {
  static WindowSettings settings{"main", "index.html", "Vocalith", 1000, 618, 1000, 618, true, true};
  static auto app = std::make_shared<QtApp>("VocalithBridgeBench");
  static auto window = app->add_window("main");
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(kAssets, qApp));
  auto* widget = new MainWindow(settings, QWebEngineProfile::defaultProfile());
  bridge = new Bridge("key", [](const InvokeRequest&) -> InvokeAnswer { return nlohmann::ordered_json(); }, app,
                      window, widget);
  window->attach(widget, bridge);
  QObject::connect(bridge, &Bridge::message, [](const QString&) { ++answers; });
  bool loaded = false;
  QObject::connect(widget->page(), &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  widget->page()->load(page_url("index.html"));
  widget->show();
  while (!loaded) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QString message(const std::string& members) {
  return QString::fromStdString(R"({"__invokeKey":"key","callback":1,"error":2,"cmd":"get_tasks",)" + members + "}");
}

void run(benchmark::State& state, const QString& text) {
  for (auto _ : state) {
    const std::size_t before = answers;
    bridge->post(text);
    if (answers != before + 1) state.SkipWithError("not answered once");
  }
  state.counters["message_bytes"] = double(text.size());
}

void BM_ArrayOfEmptyObjects(benchmark::State& state) {
  std::string members = R"("x":[)";
  for (std::int64_t i = 0; i < state.range(0); ++i) members += i ? ",{}" : "{}";
  run(state, message(members + "]"));
}
BENCHMARK(BM_ArrayOfEmptyObjects)->Arg(20'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

void BM_MembersOfTheMessage(benchmark::State& state) {
  std::string members;
  for (std::int64_t i = 0; i < state.range(0); ++i) members += fmt::format(R"({}"k{}":0)", i ? "," : "", i);
  run(state, message(members));
}
BENCHMARK(BM_MembersOfTheMessage)->Arg(20'000)->Arg(160'000)->Unit(benchmark::kMillisecond);

void BM_LongStringArgument(benchmark::State& state) {
  run(state, message(R"("path":"/home/user/)" + std::string(std::size_t(state.range(0)), 'a') + R"(.wav")"));
}
BENCHMARK(BM_LongStringArgument)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vocalith::shell::qt

int main(int argc, char** argv) {
  // No X server needed; the engine may run as root and without a GPU. Settings given win.
  const std::pair<const char*, const char*> defaults[] = {
      {"QT_QPA_PLATFORM", "offscreen"}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"}, {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"}};
  for (const auto& [name, value] : defaults) setenv(name, value, 0);
  vocalith::shell::qt::register_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int qt_argc = 1;
  static char name[] = "bridge_bench";
  static char* qt_argv[] = {name, nullptr};
  new QApplication(qt_argc, qt_argv);
  vocalith::shell::qt::open_window();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::fflush(nullptr);
  std::_Exit(0);  // as the program does: the web engine is not torn down
}
