#pragma once
// Helpers of the queue and worker tests: the process's log file, a window whose first event
// of a task can be held back, audio fixtures made by the real sox, and the stand-in's record.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_app.hpp"
#include "task/task.hpp"

namespace vocalith::testing {

// The lines written to the process's log since construction, without their time stamps
// (" INFO vocalith::task: starting task 1"). The logger is set up on first use.
class LogTail {
 public:
  LogTail();
  std::vector<std::string> lines() const;

 private:
  std::uintmax_t offset_;
};

// Blocks the thread that reaches it until the test opens it.
class Gate {
 public:
  void pass();
  // Whether a thread reached the gate within `timeout_ms`.
  bool wait_reached(int timeout_ms = 10000);
  void open();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// A FakeApp whose window "main" holds the Pending event of chosen tasks at a gate, so that a
// test knows a worker is busy with that task (it holds no lock there).
class GatedApp : public FakeApp {
 public:
  using FakeApp::FakeApp;
  shell::WindowHandle get_window(std::string_view label) override;
  // Call before the worker starts.
  std::shared_ptr<Gate> hold(std::int32_t task_id);
  void before_emit(std::string_view event, const std::string& payload);

 private:
  std::mutex mutex_;  // guards gates_
  std::map<std::int32_t, std::shared_ptr<Gate>> gates_;
};

// A tone of `seconds` written by /usr/bin/sox; the format follows the file's extension.
void make_audio(const std::filesystem::path& path, int rate, int bits, int channels,
                double seconds = 0.3);

// A task as `create` would build it.
Task make_task(const std::filesystem::path& path, std::string lang, std::string output);

// The "task/changed" payload of `task` with `status`.
std::string changed_payload(Task task, Status status);

}  // namespace vocalith::testing
