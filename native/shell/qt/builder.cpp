// The application builder on Qt: single-instance decision, the window and its web view, the
// asset origin, the bridge, the setup hook and the event loop.
#include "app/builder.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QPixmap>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "logger/logger.hpp"
#include "shell/qt/assets_scheme.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/engine_helper.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/page_keeper.hpp"
#include "shell/qt/qt_app.hpp"
#include "shell/qt/qt_log.hpp"
#include "shell/qt/single_instance.hpp"
#include "utils/children.hpp"
#include "utils/platform.hpp"

// Resources of a static library are registered by hand.
static void init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace vocalith::shell {
namespace {

constexpr std::string_view kNoGuard = "single-instance guard unavailable, running without one: ";
constexpr std::string_view kPassedOver = "XDG_RUNTIME_DIR not used for the single-instance guard: ";
constexpr std::string_view kWebProcessLauncher = "vocalith-web-process";

std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

// 128 random bits as hex, made once per run.
Result<std::string> make_invoke_key() {
  unsigned char bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(last_os_error());
    done += std::size_t(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

// Qt's channel client and our bridge script in one function scope, so that neither leaves a
// global of its own beside window.__VOCALITH_IPC__.
Result<QString> bridge_script(const std::string& invoke_key) {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile ours(QStringLiteral(":/vocalith/ipc.js"));
  if (!channel.open(QIODevice::ReadOnly) || !ours.open(QIODevice::ReadOnly))
    return fail("the bridge script is missing from the program");
  QString text = QStringLiteral("(function () {\n") + QString::fromUtf8(channel.readAll()) + QStringLiteral("\n") +
                 QString::fromUtf8(ours.readAll()) + QStringLiteral("\n})();\n");
  text.replace(QStringLiteral("@INVOKE_KEY@"), QString::fromStdString(invoke_key));
  return text;
}

QIcon window_icon(const AppSettings& settings) {
  const auto w = settings.icon_width, h = settings.icon_height;
  if (w <= 0 || h <= 0 || settings.icon_rgba.size() != std::size_t(w) * std::size_t(h) * 4) return {};
  const QImage image(settings.icon_rgba.data(), w, h, w * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

// The engine starts its helper processes through our launcher beside the program, when it is
// there, which runs them in sessions of their own (see web_process.cpp): the helper the engine
// would have run, found where the engine looks for it. Where it finds none, the engine is left
// to say so.
void start_engine_helpers_apart() {
  namespace fs = std::filesystem;
  auto exe = platform::exe_path();
  if (!exe) return;
  const fs::path folder = exe->parent_path();
  const fs::path launcher = folder / kWebProcessLauncher;
  if (::access(launcher.c_str(), X_OK) != 0) return;
  const char* variable = std::getenv("QTWEBENGINEPROCESS_PATH");
  std::string named = variable ? variable : "";
  // Named by hand after what the program sets, or inherited: the launcher would run itself.
  std::error_code ec;
  const bool names_launcher = !named.empty() && fs::equivalent(named, launcher, ec);
  if (names_launcher) named.clear();
  auto qt_folder = [](QLibraryInfo::LibraryPath p) {
    return fs::path(QFile::encodeName(QLibraryInfo::path(p)).toStdString());
  };
  const auto helper = qt::find_engine_helper(
      named, {qt_folder(QLibraryInfo::LibraryExecutablesPath), qt_folder(QLibraryInfo::BinariesPath), folder});
  if (!helper) {
    // Empty is unset to the engine, which then lists the folders it looked in.
    if (names_launcher) platform::set_own_variable("QTWEBENGINEPROCESS_PATH", "");
    return;
  }
  platform::set_own_variable("VOCALITH_WEB_PROCESS", helper->string());
  platform::set_own_variable("QTWEBENGINEPROCESS_PATH", launcher.string());
}

void emit_event(const std::weak_ptr<qt::QtWindow>& window, std::string_view event, std::string payload) {
  if (auto w = window.lock()) (void)w->emit(event, std::move(payload));
}

}  // namespace

void set_process_args(int argc, char** argv) {
  auto& args = process_args();
  args.assign(argv, argv + argc);
}

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::single_instance(SingleInstanceCallback callback) {
  single_instance_ = std::move(callback);
  single_instance_set_ = true;
  return *this;
}

Result<void> Builder::run(AppSettings settings) {
  using namespace qt;

  // Before anything else of the run: a later launch hands over and ends here.
  std::optional<InstanceGuard> guard;
  std::vector<std::string> guard_reports;  // said on stderr now, and again once the log is open
  if (single_instance_set_) {
    guard.emplace(InstanceGuard::acquire(settings.identifier, process_args()));
    if (!guard->passed_over().empty()) guard_reports.push_back(fmt::format("{}{}", kPassedOver, guard->passed_over()));
    if (!guard->problem().empty()) guard_reports.push_back(fmt::format("{}{}", kNoGuard, guard->problem()));
    for (const auto& report : guard_reports) {
      const std::string line = report + '\n';
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    // Before the log is opened, so that the running instance's stays as it is.
    if (guard->outcome() == InstanceGuard::Outcome::HandedOver) std::_Exit(0);
  }

  auto invoke_key = make_invoke_key();
  if (!invoke_key) return tl::unexpected(invoke_key.error());

  start_engine_helpers_apart();
  register_scheme();
  install_message_handler();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt and the web engine get the program's name only: the program reads no options.
  static std::string program = process_args().empty() ? settings.product_name : process_args().front();
  static char* qt_argv[] = {program.data(), nullptr};
  static int qt_argc = 1;
  // Never destroyed: the process ends from the event loop with _Exit, running nothing at exit.
  auto* application = new QApplication(qt_argc, qt_argv);
  QApplication::setApplicationName(QString::fromStdString(settings.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(settings.version));
  QGuiApplication::setDesktopFileName(QStringLiteral("vocalith"));
  const QIcon icon = window_icon(settings);
  QApplication::setWindowIcon(icon);
  init_shell_resources();

  auto script_text = bridge_script(*invoke_key);
  if (!script_text) return tl::unexpected(script_text.error());

  auto app = std::make_shared<QtApp>(settings.identifier);
  for (auto& put : pending_state_) put(*app);

  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  profile->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(settings.assets, application));

  for (const WindowSettings& ws : settings.windows) {
    auto window = app->add_window(ws.label);
    auto* widget = new MainWindow(ws, profile);
    widget->setWindowIcon(icon);

    auto* bridge = new Bridge(*invoke_key, invoke_, app, window, widget);
    auto* channel = new QWebChannel(widget->page());
    channel->registerObject(QStringLiteral("vocalith"), bridge);
    widget->page()->setWebChannel(channel, QWebEngineScript::MainWorld);

    QWebEngineScript script;
    script.setName(QStringLiteral("vocalith-ipc"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(*script_text);
    widget->page()->scripts().insert(script);
    window->attach(widget, bridge);

    std::weak_ptr<QtWindow> weak = window;
    widget->on_resized = [weak](int width, int height) {
      emit_event(weak, "window/resized", fmt::format(R"({{"width":{},"height":{}}})", width, height));
    };
    widget->on_close_requested = [weak] { emit_event(weak, "window/close-requested", "null"); };
    widget->on_file_drop = [weak](const std::vector<std::string>& paths) {
      emit_event(weak, "window/file-drop", json_text::dump(nlohmann::ordered_json(paths)));
    };

    new PageKeeper(widget, bridge, app, window, page_url(ws.url));
    widget->page()->load(page_url(ws.url));
    widget->show();
    widget->activateWindow();
  }

  if (guard && guard->outcome() == InstanceGuard::Outcome::First) {
    if (const int fd = guard->take_listen_fd(); fd >= 0) {
      new HandOverServer(
          fd, [callback = single_instance_, app](const HandOver& h) { callback(app, h.args, h.cwd); }, application);
    }
  }

  if (setup_) {
    if (auto done = setup_(app); !done) return done;
  }
  // Said again once the log is open: a user reading it learns why two windows could be open, or
  // where the guard went.
  for (const auto& report : guard_reports) logger::warn(logger::kMain, "{}", report);
  set_starting(false);
  application->exec();
  // `exit` waited for the last worker only; an earlier one's run must not outlive the program.
  children::end_all();
  std::_Exit(0);
}

}  // namespace vocalith::shell
