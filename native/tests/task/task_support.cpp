/*
 * Support code for the queue and worker tests. It sets up a single log file for the whole process
 * and reads back the part each test wrote. It provides a gate on which a worker thread blocks
 * until the test opens it, and an app whose "main" window stops at the gate of a chosen task when
 * that task's Pending event is emitted. It also makes sox tone fixtures and builds tasks and
 * payloads the way the worker does.
 */
#include "task/task_support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.hpp"
#include "support/temp_env.hpp"

namespace vocalith::testing {

namespace {

// logger::init runs once per process; the folder outlives every test of the process.
const std::filesystem::path& log_path() {
  // Built on first call, once for the whole process. The name template goes to mkdtemp, which
  // creates a folder with a unique name.
  static const std::filesystem::path path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vocalith-task-log-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    // A lambda passed to atexit cannot capture anything, so the folder is kept in a second static
    // variable that the lambda can reach.
    static const std::filesystem::path removed_at_exit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed_at_exit, ec);
    });
    // Unsetting the filter variable leaves the logger at its default level, so the expected INFO
    // lines are written.
    unsetenv(logger::kFilterVariable);
    auto app = std::make_shared<FakeApp>(dir);
    // If the log cannot be set up, no test can compare log lines, so the process stops here.
    auto file = logger::init(app);
    if (!file) {
      std::fprintf(stderr, "logger::init: %s\n", file.error().message.c_str());
      std::abort();
    }
    return *file;
  }();
  return path;
}

// Before main, while TMPDIR is still the process's own and not a test's temporary folder.
[[maybe_unused]] const bool kLogReady = !log_path().empty();

}  // namespace

// Remembers how large the log file is now, so that lines() returns only what was written after
// this point. A missing file counts as size 0.
LogTail::LogTail() {
  std::error_code ec;
  offset_ = std::filesystem::file_size(log_path(), ec);
  if (ec) offset_ = 0;
}

// Reads the whole file again and keeps what follows the offset. If the file has become shorter
// than the offset, the result is empty.
std::vector<std::string> LogTail::lines() const {
  const std::string text = read_file(log_path());
  std::vector<std::string> out;
  std::istringstream in(offset_ <= text.size() ? text.substr(offset_) : std::string());
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    // Everything up to the first space is dropped as the time stamp. The rest keeps its leading
    // space, as in " INFO vocalith::task: ...".
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

// Marks the gate as reached and wakes wait_reached, then blocks the calling thread until open is
// called. A gate that is already open lets the thread through at once.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
}

// Returns false if no thread reached the gate within the timeout.
bool Gate::wait_reached(int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return reached_; });
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

namespace {

// Wraps a window so that every emit first goes through GatedApp::before_emit, which can block,
// before it is passed on to the inner window. All other calls are forwarded unchanged.
class GatedWindow : public shell::Window {
 public:
  GatedWindow(shell::WindowHandle inner, GatedApp& app) : inner_(std::move(inner)), app_(app) {}
  const std::string& label() const override { return inner_->label(); }
  Result<void> emit(std::string_view event, std::string payload_json) override {
    app_.before_emit(event, payload_json);
    return inner_->emit(event, std::move(payload_json));
  }
  Result<void> set_focus() override { return inner_->set_focus(); }
  Result<void> close() override { return inner_->close(); }

 private:
  shell::WindowHandle inner_;
  GatedApp& app_;
};

}  // namespace

// A missing window stays null, so a test can still see that there is no "main" window.
shell::WindowHandle GatedApp::get_window(std::string_view label) {
  auto inner = FakeApp::get_window(label);
  if (!inner) return nullptr;
  return std::make_shared<GatedWindow>(std::move(inner), *this);
}

// A second hold for the same id replaces the earlier gate. A worker that later reaches the gate
// uses the new one.
std::shared_ptr<Gate> GatedApp::hold(std::int32_t task_id) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[task_id];
  gate = std::make_shared<Gate>();
  return gate;
}

// Only a "task/changed" event with status Pending can block. The gate is looked up under the lock
// but passed after the lock is released, so other tasks can be held or emitted while this thread
// waits.
void GatedApp::before_emit(std::string_view event, const std::string& payload) {
  if (event != "task/changed") return;
  const auto value = nlohmann::json::parse(payload);
  if (value["item"]["status"] != "Pending") return;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(value["item"]["id"].get<std::int32_t>());
    if (it == gates_.end()) return;
    gate = it->second;
  }
  gate->pass();
}

void make_audio(const std::filesystem::path& path, int rate, int bits, int channels, double seconds) {
  // -n gives sox no input file, and synth writes a 440 Hz sine tone of the given length at the
  // requested rate and channel count.
  std::vector<std::string> argv{"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels)};
  if (path.extension() != ".mp3") argv.insert(argv.end(), {"-b", std::to_string(bits)});  // mp3 has no sample size
  argv.insert(argv.end(), {path.string(), "synth", fmt::format("{}", seconds), "sine", "440"});
  // ASSERT_EQ returns from this function only. The calling test continues unless it checks for the
  // failure.
  const int code = exit_code_of(argv);
  ASSERT_EQ(0, code) << "sox could not make " << path;
}

// Fills in only the name (the file's last component), the path, the language and the output
// format. id and status keep the values Task gives by default.
Task make_task(const std::filesystem::path& path, std::string lang, std::string output) {
  Task task;
  task.name = path.filename().string();
  task.path = path.string();
  task.lang = std::move(lang);
  task.output = std::move(output);
  return task;
}

// Takes the task by value, so setting the status does not change the caller's task.
std::string changed_payload(Task task, Status status) {
  task.status = status;
  std::string out;
  write_task_changed_payload(task, out);
  return out;
}

}  // namespace vocalith::testing
