// The window "main" of the Qt shell with its bridge and a page of its origin, in a real Qt
// application.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assets/assets.hpp"
#include "common/json_text.hpp"
#include "shell/qt/assets_scheme.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/qt_app.hpp"

namespace vocalith::shell::qt {
namespace {

// "<!doctype html><title>t</title>", Brotli-compressed: a page without the program's script.
constexpr std::uint8_t kBlankPage[] = {0x1f, 0x1e, 0x00, 0xf8, 0x25, 0x5f, 0x78, 0xe8, 0xb2, 0x10,
                                       0x4e, 0x84, 0x49, 0x06, 0x30, 0x50, 0xe1, 0x72, 0x07};
// Serves only /index.html, the page loaded below through page_url.
constexpr assets::Asset kAssets[] = {{"/index.html", kBlankPage}};

QApplication& application() {
  // Made once and never destroyed, as in the program.
  static QApplication* app = [] {
    // Runs before the QApplication is made, as are the attribute and the static argc and argv,
    // which QApplication keeps referring to for its whole life.
    register_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "shell_window_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    // The handler is parented to the application, so it lives as long as the application does.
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
    // Waits at most 20 ms per pass, so `done` and the deadline are checked at least that often.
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
  // The handler runs inside bridge->post: the checks that follow the post read what it recorded
  // without running the event loop.
  auto handler = [&](const InvokeRequest& request) -> InvokeAnswer {
    // What the exit command's body does last.
    if (request.command == "exit") {
      // The first close of a window returns true; a second close returns false, as the end of the
      // test shows.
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
  // The page has to finish loading before the post; if it takes over a minute the test stops here.
  ASSERT_TRUE(run_until([&] { return loaded; }));

  // The callback is 7 and the error is 8, so the answer below carries answer 7 and other 8; the
  // key matches the "key" given to the Bridge.
  bridge->post(R"({"cmd":"exit","callback":7,"error":8,"__invokeKey":"key"})");
  EXPECT_EQ(std::optional(true), shown_at_close_request) << "the close waits for the event loop";
  EXPECT_EQ(std::optional(true), still_listed);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(QStringLiteral(R"({"answer":7,"other":8,"payload":null})"), sent[0].first);
  EXPECT_TRUE(sent[0].second) << "the answer goes to a page that is still shown";

  // The widget hides only once the event loop runs, and the window is gone from the app after
  // that.
  EXPECT_TRUE(run_until([&] { return !widget->isVisible(); }));
  EXPECT_EQ(nullptr, app->get_window("main"));
  EXPECT_FALSE(window->close()) << "a closed window stays closed";
}

// One window of the program's origin for the whole suite, never destroyed (as in the program);
// its command handler records what reaches it.
class BridgeMessages : public ::testing::Test {
 protected:
  // settings, app and window are static so they outlive this function and the whole suite; the
  // widget is never deleted.
  static void SetUpTestSuite() {
    application();
    static WindowSettings settings{"main", "index.html", "Vocalith", 1000, 618, 1000, 618, true, true};
    static auto app = std::make_shared<QtApp>("VocalithBridgeTest");
    static auto window = app->add_window("main");
    auto* widget = new MainWindow(settings, QWebEngineProfile::defaultProfile());
    bridge_ = new Bridge(
        "key",
        [](const InvokeRequest& request) -> InvokeAnswer {
          // Records the command, a space and the dumped args; the expected texts show that args
          // hold only the members after the message's own fields.
          handled_.push_back(request.command + " " + json_text::dump(request.args));
          return nlohmann::ordered_json();
        },
        app, window, widget);
    window->attach(widget, bridge_);
    QObject::connect(bridge_, &Bridge::message, [](const QString& text) { sent_.push_back(text.toStdString()); });
    bool loaded = false;
    QObject::connect(widget->page(), &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    widget->page()->load(page_url("index.html"));
    widget->show();
    ASSERT_TRUE(run_until([&] { return loaded; }));
  }
  // Each test starts with nothing recorded, even though the window and bridge are shared.
  void SetUp() override {
    handled_.clear();
    sent_.clear();
  }

  // Posts a keyed get_tasks message with `members` after its own fields; what reached the
  // handler and what went back to the page.
  std::pair<std::vector<std::string>, std::vector<std::string>> post(const QString& members) {
    // callback 1 and error 2 give answer 1 and other 2 on success; a rejection swaps them, as
    // rejected() builds.
    bridge_->post(QStringLiteral(R"({"__invokeKey":"key","callback":1,"error":2,"cmd":"get_tasks",)") + members +
                  QStringLiteral("}"));
    // std::exchange hands back what was recorded and leaves both lists empty for the next post.
    return {std::exchange(handled_, {}), std::exchange(sent_, {})};
  }

  static inline Bridge* bridge_ = nullptr;
  static inline std::vector<std::string> handled_, sent_;
};

constexpr const char* kAnswered = R"({"answer":1,"other":2,"payload":null})";

// Doubled braces are literal braces in fmt; the error text becomes the payload string, sent to
// callback 2.
std::string rejected(std::string_view text) {
  return fmt::format(R"({{"answer":2,"other":1,"payload":"{}"}})", text);
}

// Members of a message, and what reached the handler: empty when the message is to be rejected.
struct Read {
  QString members;
  std::string handled;
};

TEST_F(BridgeMessages, AMessageNestedTooDeepIsRejectedAndTheNextIsAnswered) {
  // nested(3, "[", "]") gives "[[[0]]]".
  const auto nested = [](int levels, const char* open, const char* close) {
    QString text;
    for (int i = 0; i < levels; ++i) text += QLatin1String(open);
    text += QLatin1String("0");
    for (int i = 0; i < levels; ++i) text += QLatin1String(close);
    return text;
  };
  const std::string too_deep = rejected("invalid message: nested more than 512 levels deep");
  const struct {
    // So 511 levels inside "x" make 512 in all and are read, while 512 make 513 and are rejected.
    int levels;  // inside the message object, itself one level
    const char *open, *close;
    bool runs;
  } cases[] = {
      {511, "[", "]", true},
      {512, "[", "]", false},
      {511, R"({"a":)", "}", true},
      {512, R"({"a":)", "}", false},
      {50000, "[", "]", false},
      {200000, "[", "]", false},
      {200000, R"({"a":)", "}", false},
      {200000, R"([{"a":)", "}]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} levels of {}", c.levels, c.open));
    const auto [handled, sent] = post(QStringLiteral(R"("x":)") + nested(c.levels, c.open, c.close) +
                                      QStringLiteral(R"(,"y":0)"));
    EXPECT_EQ(c.runs, handled.size() == 1);
    // The handled text ends in "y":0}, so the whole message was read past the deep value.
    if (c.runs) EXPECT_EQ(R"("y":0})", handled[0].substr(handled[0].size() - 6));
    EXPECT_EQ(std::vector<std::string>{c.runs ? std::string(kAnswered) : too_deep}, sent);
    // After each case, a plain message still reaches the handler and is answered.
    EXPECT_EQ(std::make_pair(std::vector<std::string>{R"(get_tasks {"y":0})"}, std::vector<std::string>{kAnswered}),
              post(QStringLiteral(R"("y":0)")));
  }
}

TEST_F(BridgeMessages, ANumberOutOfRangeIsRejectedOnceAndTheNextIsAnswered) {
  const std::string out_of_range = rejected("invalid message: number out of range");
  // 1e-999 is read as 0.0, and -1.7976931348623157e308 is the largest finite double and passes;
  // 400 nines and the e999, E+400 and 2e308 numbers exceed a double's range and are rejected, at
  // any depth; inside a string, "1e999" is only text.
  const Read cases[] = {
      {QStringLiteral(R"("x":1e999)"), ""},
      {QStringLiteral(R"("x":[0,-1E+400])"), ""},
      {QStringLiteral(R"("x":{"a":{"b":2e308}})"), ""},
      {QStringLiteral(R"("x":)") + QString(400, QLatin1Char('9')), ""},
      {QStringLiteral(R"("x":1e-999)"), R"(get_tasks {"x":0.0})"},
      {QStringLiteral(R"("x":-1.7976931348623157e308)"), R"(get_tasks {"x":-1.7976931348623157e308})"},
      {QStringLiteral(R"("x":"1e999")"), R"(get_tasks {"x":"1e999"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members.left(40).toStdString());
    const auto [handled, sent] = post(c.members);
    EXPECT_EQ(c.handled.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.handled}, handled);
    EXPECT_EQ(std::vector<std::string>{c.handled.empty() ? out_of_range : std::string(kAnswered)}, sent);
    EXPECT_EQ(std::make_pair(std::vector<std::string>{R"(get_tasks {"y":0})"}, std::vector<std::string>{kAnswered}),
              post(QStringLiteral(R"("y":0)")));
  }
}

// Far too wide to be read within the test's time if each closing brace or each new member made
// the reader walk its container again; members keep their order, and of equal keys the last
// value counts at the first one's place.
TEST_F(BridgeMessages, AWideMessageIsReadWholeAndInOrder) {
  // repeated(3, f) gives f(0),f(1),f(2) joined by commas.
  const auto repeated = [](int count, const auto& item) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + item(i);
    return text;
  };
  // 2.5 million empty objects in one array.
  const std::string wide_array = R"("x":[)" + repeated(2'500'000, [](int) { return std::string("{}"); }) + R"(],"y":0)";
  // A million members k0 to k999999, with values i % 7.
  const std::string wide_object = repeated(1'000'000, [](int i) { return fmt::format(R"("k{}":{})", i, i % 7); }) +
                                  R"(,"y":0)";
  const struct {
    std::string members, handled;
  } cases[] = {
      {wide_array, "get_tasks {" + wide_array + "}"},
      {wide_object, "get_tasks {" + wide_object + "}"},
      {R"("y":1,"x":{"a":[1],"b":2,"a":{"c":3}},"y":3)", R"(get_tasks {"y":3,"x":{"a":{"c":3},"b":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members.substr(0, 40));
    const auto [handled, sent] = post(QString::fromStdString(c.members));
    ASSERT_EQ(1u, handled.size());
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the first 200 characters of a
    // text megabytes long.
    EXPECT_TRUE(c.handled == handled[0]) << handled[0].substr(0, 200);
    EXPECT_EQ(std::vector<std::string>{kAnswered}, sent);
  }
}

TEST_F(BridgeMessages, ALoneSurrogateIsRejectedAndPairsPassWhole) {
  const std::string lone = rejected("invalid message: lone surrogate in a string");
  const Read cases[] = {
      {QStringLiteral(R"("path":"/nonexistent/\ud800.wav")"), ""},
      {QStringLiteral(R"("path":"\uDBFF")"), ""},
      {QStringLiteral(R"("path":"\udc00\ud800")"), ""},
      {QStringLiteral(R"("path":"\ud800\u0041")"), ""},
      {QStringLiteral(R"("path":"\ud800)") + QChar(0xDC00) + QStringLiteral("\""), ""},
      {QStringLiteral(R"("path":")") + QChar(0xD800) + QStringLiteral("a\""), ""},
      {QStringLiteral(R"("path":"a)") + QChar(0xDC00) + QStringLiteral("\""), ""},
      {QStringLiteral(R"("\ud800":1)"), ""},
      {QStringLiteral(R"("path":"\ud83d\ude00")"), "get_tasks {\"path\":\"\xF0\x9F\x98\x80\"}"},
      {QStringLiteral(R"("path":"\uD83D\uDE00")"), "get_tasks {\"path\":\"\xF0\x9F\x98\x80\"}"},
      {QStringLiteral(R"("path":")") + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("\""),
       "get_tasks {\"path\":\"\xF0\x9F\x98\x80\"}"},
      {QStringLiteral(R"("path":"\\ud800")"), R"(get_tasks {"path":"\\ud800"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members.toStdString());
    const auto [handled, sent] = post(c.members);
    EXPECT_EQ(c.handled.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.handled}, handled);
    EXPECT_EQ(std::vector<std::string>{c.handled.empty() ? lone : std::string(kAnswered)}, sent);
  }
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
  // std::_Exit runs no static destructors, so the QApplication and the engine are not torn down;
  // it also flushes no stdio buffers, hence the fflush before it.
  std::fflush(nullptr);
  std::_Exit(result);
}
