#pragma once
// Shared set-up of the command tests: one log file per test process, audio made by sox, and a
// fixture with a fake shell that manages a Config and a TaskQueue the way start-up does, whose
// model downloads never leave 127.0.0.1.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/commands.hpp"
#include "support/fake_app.hpp"
#include "support/temp_env.hpp"

namespace vocalith::testing {

// The process's folder for the log and the audio files; lives until the process ends.
const std::filesystem::path& world_dir();

// The log lines written since the last call, each without its time stamp:
// " INFO vocalith::command: task created: /a.wav".
std::vector<std::string> take_log_lines();

// Runs /usr/bin/sox with `args`; fails the test when it doesn't exit with 0.
void run_sox(const std::vector<std::string>& args);

// A 16 kHz mono WAV of `seconds` seconds at `path` (folders made as needed).
void make_wav(const std::filesystem::path& path, int seconds);

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;

  // The request as the shell hands it over; `args_json` is the argument object's text.
  shell::InvokeAnswer invoke(const std::string& command, const std::string& args_json,
                             shell::WindowHandle window = nullptr);
  std::vector<Task> tasks();
  std::filesystem::path model_dir() const { return env.app_data() / "model"; }

  TempEnv env;
  std::shared_ptr<FakeApp> app;
  std::shared_ptr<FakeWindow> main_window;
  std::shared_ptr<command::ConfigState> config;
  std::shared_ptr<command::QueueState> queue;
};

}  // namespace vocalith::testing
