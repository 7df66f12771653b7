// The end of the program on a signal, each case in a process of its own (a death test), with
// the stand-in recogniser as the run to end; and what a program killed outright leaves.
#include "utils/children.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    EXPECT_EXIT(
        {
          for (int sig : c.ignored) ::signal(sig, SIG_IGN);
          children::catch_end_signals();
          auto file = children::TempFile::create(env.tmp(), [] { return std::string("kept.wav"); });
          if (!file || !fs::exists(kept)) std::_Exit(1);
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

// A process of the test's own stands for the program: it starts a run, says its number and
// waits, until it is killed outright as a desktop's "Force Quit" kills.
TEST(ProgramKilledOutright, ItsRunIsKilledWithIt) {
  int said[2];
  ASSERT_EQ(0, ::pipe(said));
  const pid_t program = ::fork();
  ASSERT_LE(0, program);
  if (program == 0) {
    ::close(said[0]);
    auto run = children::start({"/bin/sleep", "600"});
    const pid_t pid = run ? *run : -1;
    if (::write(said[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) std::_Exit(1);
    for (;;) ::pause();
  }
  ::close(said[1]);
  pid_t run = -1;
  const ssize_t n = ::read(said[0], &run, sizeof run);
  ::close(said[0]);
  ASSERT_EQ(static_cast<ssize_t>(sizeof run), n);
  ASSERT_LT(0, run);
  // Held before the program goes: it reaches this run or, once that has ended, nothing.
  const int held = static_cast<int>(::syscall(SYS_pidfd_open, run, 0));
  ASSERT_LE(0, held);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  pollfd ended{held, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 5000) == 1;
  if (!gone) ::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
  ::close(held);
  EXPECT_TRUE(gone) << "the run outlived the program";
}

// What a start removes: only files by the wanted names, regular, that no process holds; a file
// held while another program empties and writes it through its path stays held.
TEST(TempFiles, OnlyTheFilesNoLivingProcessHoldsAreRemoved) {
  TempEnv env;
  const fs::path dir = env.root() / "temp", outside = env.root() / "outside.wav";
  fs::create_directories(dir);
  auto named = [](const char* name) { return [name] { return std::string(name); }; };
  auto created = children::TempFile::create(dir, named("held.wav"));
  ASSERT_TRUE(created) << created.error().message;
  std::optional<children::TempFile> held(std::move(*created));
  write_file(held->path(), "RIFF, as sox writes it");
  EXPECT_FALSE(children::TempFile::create(dir, named("held.wav")));  // never one already there

  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t other = ::fork();  // another instance, with a run of its own
  ASSERT_LE(0, other);
  if (other == 0) {
    auto file = children::TempFile::create(dir, named("other.wav"));
    if (!file || ::write(ready[1], "1", 1) != 1) std::_Exit(1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  ::close(ready[0]);
  ::close(ready[1]);

  write_file(dir / "left.wav", "RIFF");  // of a run killed with its program
  write_file(dir / "notes.txt", "not a name of ours");
  write_file(outside, "RIFF");
  fs::create_symlink(outside, dir / "link.wav");
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.wav").c_str(), 0600));  // never opened to wait for a writer
  fs::create_directory(dir / "folder.wav");
  auto wanted = [](std::string_view name) { return name.ends_with(".wav"); };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
  };

  children::remove_unheld(dir, wanted);
  EXPECT_EQ((std::set<std::string>{"fifo.wav", "folder.wav", "held.wav", "link.wav", "notes.txt", "other.wav"}),
            names());
  EXPECT_TRUE(fs::exists(outside));

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  children::remove_unheld(dir, wanted);
  EXPECT_EQ((std::set<std::string>{"fifo.wav", "folder.wav", "held.wav", "link.wav", "notes.txt"}), names());
  held.reset();  // its task is over
  EXPECT_FALSE(fs::exists(dir / "held.wav"));
}

}  // namespace
}  // namespace vocalith
