#include "command/download_model.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.hpp"
#include "utils/download.hpp"

#ifndef VOCALITH_MODEL_BASE_URL
#error "VOCALITH_MODEL_BASE_URL must be defined by the build"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using logger::kCommand;

enum class Outcome { Downloaded, Failed };

// The download itself, its rename and its last log line; the caller tells the windows.
Outcome fetch_model(const fs::path& model_path, const std::string& url, std::string_view file_name) {
  fs::path partial = model_path;
  partial.replace_extension("tmp");
  Result<void> done = download_file(url, partial);
  if (done) {
    fs::path final_path = partial;
    final_path.replace_extension("bin");
    if (std::rename(partial.c_str(), final_path.c_str()) != 0) done = tl::unexpected(last_os_error());
  }
  if (!done) {
    logger::error(kCommand, "failed to download model {}: {}", file_name, done.error().message);
    return Outcome::Failed;
  }
  logger::info(kCommand, "model {} downloaded", file_name);
  return Outcome::Downloaded;
}

void tell(const shell::WindowHandle& window, Outcome outcome) {
  if (!window) return;
  // The outcome is already logged; a window that can't be told is left alone.
  (void)window->emit(outcome == Outcome::Downloaded ? "model/downloaded" : "model/error", "null");
}

// Downloads under way, by model path, with the windows waiting for each. Taken alone, or
// under Locked<Config> when `start` calls in; nothing else is locked while it is held.
class Running {
 public:
  // True when the caller is to start the download; else `window` joins the running one.
  bool join_or_claim(const std::string& key, shell::WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto [it, claimed] = waiting_.try_emplace(key);
    auto& windows = it->second;
    for (const auto& w : windows)
      if (w == window || (w && window && w->label() == window->label())) return claimed;
    windows.push_back(std::move(window));
    return claimed;
  }

  std::vector<shell::WindowHandle> finish(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto node = waiting_.extract(key);
    return node.empty() ? std::vector<shell::WindowHandle>{} : std::move(node.mapped());
  }

 private:
  std::mutex mutex_;  // guards waiting_
  std::map<std::string, std::vector<shell::WindowHandle>> waiting_;
};

// Never destroyed: a download thread may still be running while the process exits.
Running& running() {
  static Running* r = new Running;
  return *r;
}

}  // namespace

std::string_view model_base_url() { return VOCALITH_MODEL_BASE_URL; }

std::string model_download_url(std::string_view file_name) {
  std::string url(model_base_url());
  url += "?model=";
  url += file_name;
  return url;
}

void download_model(fs::path model_path, std::string url, std::string_view file_name,
                    shell::WindowHandle window) {
  tell(window, fetch_model(model_path, url, file_name));
}

void spawn_model_download(fs::path model_path, std::string url, std::string_view file_name,
                          shell::WindowHandle window) {
  std::string key = model_path.lexically_normal().string();
  if (!running().join_or_claim(key, std::move(window))) return;

  auto task = [key, model_path = std::move(model_path), url = std::move(url),
               name = std::string(file_name)]() {
    Outcome outcome = fetch_model(model_path, url, name);
    for (const auto& w : running().finish(key)) tell(w, outcome);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    logger::error(kCommand, "failed to download model {}: {}", file_name, e.what());
    for (const auto& w : running().finish(key)) tell(w, Outcome::Failed);
  }
}

}  // namespace vocalith
