// The bodies of the page's commands. Lock order: the Config before the queue lock, the queue
// lock before the queue's own locks (common/locked.hpp).
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "command/commands.hpp"
#include "command/download_model.hpp"
#include "logger/logger.hpp"
#include "media/media.hpp"
#include "utils/desktop.hpp"

namespace vocalith {
namespace {

// Both separators count on every platform, so Windows and POSIX paths split the same way.
bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

namespace command {

std::string_view task_name(std::string_view path) {
  // A drive ("C:") is a prefix, never a name.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     (path.size() == 2 || is_separator(path[2]));
  if (drive) path.remove_prefix(2);
  std::string_view last;
  std::size_t i = 0;
  while (i < path.size()) {
    if (is_separator(path[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const auto component = path.substr(i, end - i);
    // A "." is skipped, so "a/b/." gives "b". A ".." is kept as the last component and turned into
    // empty below, so "a/.." gives "".
    if (component != ".") last = component;
    i = end;
  }
  return last == ".." ? std::string_view() : last;
}

std::string_view name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot is no extension: ".mp4" gives "", while "clip.MP4" gives "MP4" with its case
  // kept.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

tl::expected<void, std::string> start(const shell::AppHandle& app, const shell::WindowHandle& window,
                                      ConfigState& cfg, QueueState& tm) {
  // The Config lock stays held to the return, across the queue lock and the download spawn, which
  // keeps the Config-before-queue order.
  auto config = cfg.lock();
  const std::string_view file_name = config->model.file_name();
  const auto local_data = app->app_local_data_dir();
  if (!local_data) return tl::unexpected(std::string("app local data directory is unavailable"));
  auto model_path = *local_data / "model" / std::string(file_name);

  // Any entry whose attributes can be read counts, an empty file or a folder included.
  std::error_code ec;
  // The error_code overload doesn't throw. An entry whose status can't be read counts as missing
  // and leads to a download.
  if (std::filesystem::exists(std::filesystem::status(model_path, ec))) {
    tm.lock()->start();
    return {};
  }

  auto url = model_download_url(file_name);
  // The page hears "model/downloading" before the download starts; if that emit fails, nothing is
  // downloaded and its message becomes the rejection.
  if (auto emitted = window->emit("model/downloading", "null"); !emitted)
    return tl::unexpected(std::move(emitted.error().message));
  logger::info(logger::kCommand, "downloading model {}", file_name);
  // Returns at once; the outcome reaches the window later as an event.
  spawn_model_download(std::move(model_path), std::move(url), file_name, window);
  return {};
}

void stop(QueueState& state) { state.lock()->stop(); }

tl::expected<void, std::string> create(const std::string& path, const std::string& lang,
                                       const std::string& output, QueueState& state) {
  auto queue = state.lock();  // held through the probe, so tasks keep the order of the calls
  const auto name = task_name(path);
  // When the probe fails, the queue is left unchanged and the probe's message is the rejection.
  auto duration = probe_duration(path, std::string(name_extension(name)));
  if (!duration) return tl::unexpected(std::move(duration.error().message));
  queue->add(Task{0, std::string(name), path, lang, *duration, output, Status::Wait});
  logger::info(logger::kCommand, "task created: {}", path);
  return {};
}

void delete_(std::int32_t id, QueueState& state) {
  auto queue = state.lock();
  queue->delete_(id);
  logger::info(logger::kCommand, "task deleted: {}", id);
}

void clean(QueueState& state) {
  auto queue = state.lock();
  queue->clean();
  logger::info(logger::kCommand, "pending tasks cleared");
}

std::vector<Task> get_tasks(QueueState& state) { return state.lock()->list(); }

Config read_config(ConfigState& state) { return *state.lock(); }

tl::expected<void, std::string> save_config(Config config, ConfigState& state) {
  auto held = state.lock();
  *held = std::move(config);
  if (auto saved = held->save(); !saved) return tl::unexpected(std::move(saved.error().message));
  return {};
}

void exit(const shell::AppHandle& app, QueueState& state) {
  auto queue = state.lock();
  // Stop, then wait for the worker, both under the queue lock, so no command can restart it
  // meanwhile.
  queue->stop();
  try {
    queue->join();
  } catch (const std::exception&) {
    // The worker could not be waited for; closing the window is still what the user asked.
  }
  auto window = app->get_window("main");
  // With no main window, or when closing it fails, the process is ended with code 0 instead.
  if (!window) app->exit_process(0);
  if (!window->close()) app->exit_process(0);
}

void open_in_explorer(const std::string& path) { open_folder(path); }

void open_url(const std::string& url) { open_link(url); }

std::vector<std::string> get_gpu_devices() { return collect_adapter_names(list_gpu_adapters()); }

}  // namespace command
}  // namespace vocalith
