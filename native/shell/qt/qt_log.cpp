/*
 * Routes Qt's messages into the program log under target "qt": handle maps each message type to a
 * level and drops non-fatal ones the log filter disables. A fatal message is always logged and
 * then written to stderr: while g_starting is set, as the start-failure report with Qt's first
 * paragraph, ending the process with 101; after that, as its whole text.
 */
#include "shell/qt/qt_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "logger/logger.hpp"
#include "app/builder.hpp"

namespace vocalith::shell::qt {
namespace {

constexpr std::string_view kTarget = "qt";
std::atomic<bool> g_starting{true};

logger::Level level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return logger::Level::Debug;
    case QtInfoMsg: return logger::Level::Info;
    case QtWarningMsg: return logger::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg: return logger::Level::Error;
  }
  // Reached only for a type value outside the listed ones, which is logged as an error.
  return logger::Level::Error;
}

void write_stderr(const std::string& text) {
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const logger::Level level = level_of(type);
  const bool fatal = type == QtFatalMsg;
  // Fatal messages skip the filter, so their reason is written even where errors are filtered out.
  if (!fatal && !logger::enabled(level, kTarget)) return;
  const QByteArray text = message.toUtf8();
  const std::string_view view(text.constData(), std::size_t(text.size()));
  logger::write(level, kTarget, view);
  if (!fatal) return;
  if (g_starting.load()) {
    // Qt's first paragraph says what failed; the rest is advice.
    write_stderr(std::string(kRunFailureReport) + std::string(view.substr(0, view.find("\n\n"))) + "\n");
    std::_Exit(101);
  }
  // Qt aborts after this; the reason must not be lost with a log that isn't set up.
  write_stderr(std::string(view) + "\n");
}

}  // namespace

void install_message_handler() { qInstallMessageHandler(handle); }

void set_starting(bool starting) { g_starting.store(starting); }

}  // namespace vocalith::shell::qt
