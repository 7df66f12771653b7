// The end of the program on a signal, each case in a process of its own (a death test), with
// the stand-in recogniser as the run to end.
#include "utils/children.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runner/runner.hpp"
#include "support/processes.hpp"
#include "support/temp_env.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

template <class Predicate>
bool within(std::chrono::seconds limit, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(EndOfProgram, ASignalEndsEveryRunWithItsGroupRemovesTheFilesAndExitsWith128PlusIt) {
  TempEnv env;
  const std::string model = (env.root() / "model.bin").string(), input = (env.root() / "in.wav").string();
  write_file(model, testing::kModelBytes);
  write_file(input, testing::kWavBytes);
  const fs::path child_record = env.root() / "child", run_record = env.root() / "recogniser";
  env.set("VOCALITH_STANDIN_CHILD", child_record.string());
  env.set("VOCALITH_STANDIN_PROCESS", run_record.string());
  env.set("VOCALITH_STANDIN_SLEEP_MS", "600000");

  struct Case {
    int sig;
    bool running;  // a recogniser runs, with a child of its own that ignores SIGTERM
    // Ignored at launch (nohup, a script's `cmd &`), and sent first: they stay ignored.
    std::vector<int> ignored;
  } cases[] = {{SIGTERM, true, {}},
               {SIGINT, true, {}},
               {SIGHUP, false, {}},
               {SIGINT, false, {}},
               {SIGTERM, true, {SIGHUP, SIGINT}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("signal {}{}{}", c.sig, c.running ? " during a run" : "",
                             c.ignored.empty() ? "" : " after ignored ones"));
    fs::remove(child_record);
    const fs::path kept = env.tmp() / "kept.wav";
    write_file(kept, "RIFF");
    EXPECT_EXIT(
        {
          for (int sig : c.ignored) ::signal(sig, SIG_IGN);
          children::catch_end_signals();
          children::TempFile file(kept);
          if (c.running) {
            std::thread([&] { (void)run_whisper(WhisperArgs{input, model, "auto", "-otxt", input, false}); })
                .detach();
            if (!within(60s, [&] { return fs::exists(child_record); })) std::_Exit(1);
          }
          // Sent to this process, each is handled before `kill` returns: the first one caught
          // decides the exit status.
          for (int sig : c.ignored) ::kill(::getpid(), sig);
          ::kill(::getpid(), c.sig);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(128 + c.sig), "");
    EXPECT_FALSE(fs::exists(kept));
    if (!c.running) continue;
    const auto child = nlohmann::json::parse(read_file(child_record));
    const pid_t group = child["pgid"].get<pid_t>();
    EXPECT_NE(::getpgrp(), group);
    if (within(5s, [&] { return testing::running_in_group(group).empty(); })) continue;
    ADD_FAILURE() << "the run's group outlived the program";
    // Left over, one by one: their group may be this test's own then. Never once the group is
    // gone, when its numbers may have passed to another test's processes.
    const pid_t ours[] = {nlohmann::json::parse(read_file(run_record))["pid"].get<pid_t>(), child["pid"].get<pid_t>()};
    for (pid_t pid : testing::running_in_group(group))
      if (pid == ours[0] || pid == ours[1]) ::kill(pid, SIGKILL);
  }
}

// The caller stays in `start` until the process is gone (here by the alarm): a worker between
// two runs starts no other and fails no task.
TEST(EndOfProgram, NoChildStartsOnceTheEndHasBegun) {
  TempEnv env;
  const fs::path marker = env.root() / "started";
  EXPECT_EXIT(
      {
        children::end_all();
        ::alarm(1);
        (void)children::start({"/bin/sh", "-c", "touch \"$0\"", marker.string()});
        std::_Exit(1);
      },
      ::testing::KilledBySignal(SIGALRM), "");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace vocalith
