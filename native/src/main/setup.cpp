#include "main/setup.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/json_text.hpp"
#include "common/locked.hpp"
#include "logger/logger.hpp"
#include "task/queue.hpp"
#include "task/worker.hpp"

namespace vocalith {
namespace {

// Set once the log file is in place; until then the callback's texts go to standard error.
std::atomic<bool> g_log_ready{false};

void report(std::string_view text) {
  if (g_log_ready.load()) {
    logger::error(logger::kMain, "{}", text);
    return;
  }
  const std::string line = std::string(text) + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Result<void> setup(const shell::AppHandle& app) {
  shell::AppHandle handle = app;
  auto log_path = logger::init(handle);
  if (!log_path) return tl::unexpected(log_path.error());
  // Before the first line: a path that is not UTF-8 would make the log itself not UTF-8.
  if (!json_text::valid_utf8(log_path->native())) return fail("the log file's path is not valid UTF-8");
  g_log_ready.store(true);
  logger::info(logger::kMain, "logging initialized at {}", log_path->string());

  auto local_data = handle->app_local_data_dir();
  if (!local_data) return fail("app local data directory is unavailable");
  const std::string model_dir = (*local_data / "model").string();
  if (!json_text::valid_utf8(model_dir)) return fail("the models folder's path is not valid UTF-8");

  // Before any task of this instance runs; a folder's reading, a few files' removal at most.
  remove_left_temp_wavs();
  handle->manage(std::make_shared<Locked<TaskQueue>>(TaskQueue::new_(handle, model_dir)));
  return {};
}

void focus_main_window(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  auto window = app->get_window("main");
  if (!window) {
    report("Sorry, no window found");
    return;
  }
  if (!window->set_focus()) report("Can't Bring Window to Focus");
}

}  // namespace vocalith
