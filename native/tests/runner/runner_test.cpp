#include "runner/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runner/process.hpp"
#include "support/fifo_guard.hpp"
#include "support/processes.hpp"
#include "support/temp_env.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

fs::path test_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

// Every line the stand-in logged, each its argument list.
std::vector<std::vector<std::string>> logged_runs(const fs::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::string text = read_file(log);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    runs.push_back(
        nlohmann::json::parse(text.substr(at, end - at)).get<std::vector<std::string>>());
    at = end + 1;
  }
  return runs;
}

TEST(WhisperArgsBuilder, RequiredFieldsInOrder) {
  EXPECT_EQ("Input is required", WhisperArgsBuilder().build().error().message);
  EXPECT_EQ("Input is required",
            std::move(WhisperArgsBuilder().model("m").output("o")).build().error().message);
  EXPECT_EQ("Model is required",
            std::move(WhisperArgsBuilder().input("i").output("o")).build().error().message);
  EXPECT_EQ("Model is required",
            std::move(WhisperArgsBuilder().input("i")).build().error().message);
  EXPECT_EQ("Output is required",
            std::move(WhisperArgsBuilder().input("i").model("m")).build().error().message);
}

TEST(WhisperArgsBuilder, DefaultsAndEmptyTexts) {
  auto args = std::move(WhisperArgsBuilder().input("").model("").output("")).build();
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ("", args->input);
  EXPECT_EQ("auto", args->language);
  EXPECT_EQ("-otxt", args->format);
  EXPECT_FALSE(args->no_gpu);

  auto set = std::move(WhisperArgsBuilder()
                           .input("i")
                           .model("m")
                           .language("de")
                           .format("-osrt")
                           .output("o")
                           .no_gpu(true))
                 .build();
  ASSERT_TRUE(set);
  EXPECT_EQ("de", set->language);
  EXPECT_EQ("-osrt", set->format);
  EXPECT_TRUE(set->no_gpu);
}

TEST(SoxArgsBuilder, RequiredFieldsAndDefaults) {
  EXPECT_EQ("Input is required", SoxArgsBuilder().build().error().message);
  EXPECT_EQ("Input is required", std::move(SoxArgsBuilder().output("o")).build().error().message);
  EXPECT_EQ("Output is required", std::move(SoxArgsBuilder().input("i")).build().error().message);
  auto args = std::move(SoxArgsBuilder().input("i").output("o")).build();
  ASSERT_TRUE(args);
  EXPECT_EQ(1u, args->channels);
  EXPECT_EQ(16u, args->bits);
  EXPECT_EQ(44100u, args->rate);
}

TEST(Arguments, ExactLists) {
  WhisperArgs w{"/in.wav", "/m/ggml-tiny.bin", "auto", "-olrc", "/out/talk", false};
  EXPECT_EQ((std::vector<std::string>{"-m", "/m/ggml-tiny.bin", "-f", "/in.wav", "-l", "auto",
                                      "-olrc", "-of", "/out/talk"}),
            whisper_arguments(w));
  w.no_gpu = true;
  EXPECT_EQ((std::vector<std::string>{"-m", "/m/ggml-tiny.bin", "-f", "/in.wav", "-l", "auto",
                                      "-olrc", "-of", "/out/talk", "-ng"}),
            whisper_arguments(w));

  EXPECT_EQ((std::vector<std::string>{"--no-glob", "/a.mp3", "-b", "16", "-c", "1", "-r", "16000",
                                      "--no-glob", "/t.wav"}),
            sox_arguments(SoxArgs{"/a.mp3", "/t.wav", 1, 16, 16000}));
  EXPECT_EQ((std::vector<std::string>{"--no-glob", "", "-b", "4294967295", "-c", "18446744073709551615",
                                      "-r", "0", "--no-glob", ""}),
            sox_arguments(SoxArgs{"", "", 18446744073709551615ull, 4294967295u, 0}));
  // A file handed open is read under a name of the runner's own, as the type it is said to be.
  EXPECT_EQ((std::vector<std::string>{"-t", "mp3", "--no-glob", "/proc/self/fd/3", "-b", "16", "-c", "1",
                                      "-r", "16000", "--no-glob", "/t.wav"}),
            sox_arguments(SoxArgs{"talk.pls?.mp3", "/t.wav", 1, 16, 16000, "mp3"}, true));
}

// sox reads an input name that starts with "http:", "https:" or "ftp:" as an address to fetch
// through the shell, "|" as a command to run and "-" as standard input, and both programs take
// "-..." for an option: every relative path gets "./" before it; an absolute one stays.
TEST(Arguments, PathsStayFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"http:/a\";touch PWNED;\"/t.mp3", "./http:/a\";touch PWNED;\"/t.mp3"},
      {"https://host/t.mp3", "./https://host/t.mp3"},
      {"FTP:t.mp3", "./FTP:t.mp3"},
      {"|touch x.mp3", "./|touch x.mp3"},
      {"-x.mp3", "./-x.mp3"},
      {"-", "./-"},
      {"--help", "./--help"},
      {"a|b.mp3", "./a|b.mp3"},
      {"talk.mp3", "./talk.mp3"},
      {"./-x", "././-x"},
      {"../t.mp3", "./../t.mp3"},
      {"/|x.mp3", "/|x.mp3"},
      {"/http:/t.mp3", "/http:/t.mp3"},
      {"", ""},
  };
  for (const auto& [path, argument] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ((std::vector<std::string>{"-m", argument, "-f", argument, "-l", path, path, "-of", argument}),
              whisper_arguments(WhisperArgs{path, path, path, path, path, false}));
    EXPECT_EQ((std::vector<std::string>{"--no-glob", argument, "-b", "16", "-c", "1", "-r", "16000",
                                        "--no-glob", argument}),
              sox_arguments(SoxArgs{path, path, 1, 16, 16000}));
  }
}

TEST(ExeDir, IsTheTestBinarysFolder) {
  auto dir = exe_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(test_dir(), *dir);
}

class RunWhisper : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = env_.root() / "my \"odd\" folder's & $(x) ;";
    fs::create_directories(folder_);
    model_ = (folder_ / "ggml tiny.bin").string();
    input_ = (folder_ / "talk \\\" 'it' .wav").string();
    write_file(model_, testing::kModelBytes);
    write_file(input_, testing::kWavBytes);
    env_.set("VOCALITH_STANDIN_LOG", log_.string());
  }

  TempEnv env_;
  fs::path folder_, log_ = env_.root() / "runs.log";
  std::string model_, input_;
};

TEST_F(RunWhisper, EachArgumentArrivesWhole) {
  struct Case {
    std::string language, format, ext;
    bool no_gpu;
  } cases[] = {
      {"auto", "-otxt", "txt", false}, {"english", "-osrt", "srt", true}, {"Chinese", "-olrc", "lrc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string output = (folder_ / "out \t base").string();
    WhisperArgs args{input_, model_, c.language, c.format, output, c.no_gpu};
    auto run = run_whisper(args);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(whisper_arguments(args), logged_runs(log_).back());
    EXPECT_EQ(c.no_gpu ? "-ng" : output, logged_runs(log_).back().back());
    EXPECT_TRUE(fs::exists(output + "." + c.ext));
  }
  EXPECT_EQ(3u, logged_runs(log_).size());
}

TEST_F(RunWhisper, NonZeroExitIsTheExitCodeText) {
  env_.set("VOCALITH_STANDIN_EXIT", "3");
  auto run = run_whisper(WhisperArgs{input_, model_, "auto", "-otxt", input_, false});
  ASSERT_FALSE(run);
  EXPECT_EQ("whisper command execution failed", run.error().message);
  EXPECT_EQ(0, run.error().os_code);
}

TEST_F(RunWhisper, MissingModelFailsTheRun) {
  auto run = run_whisper(WhisperArgs{input_, model_ + ".gone", "auto", "-otxt", input_, false});
  ASSERT_FALSE(run);
  EXPECT_EQ("whisper command execution failed", run.error().message);
  EXPECT_FALSE(fs::exists(input_ + ".txt"));
}

TEST(RunSox, ConvertsWithTheRealProgram) {
  TempEnv env;
  std::string source = (env.root() / "a tone.wav").string();
  ASSERT_TRUE(runner::run_program(
      "/usr/bin/sox", {"-n", "-r", "44100", "-c", "2", source, "synth", "0.2", "sine", "440"},
      "sox failed"));
  std::string target = (env.root() / "out put.wav").string();
  auto run = run_sox(SoxArgs{source, target, 1, 16, 16000});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(fs::is_regular_file(target));

  auto missing = run_sox(SoxArgs{source + ".gone", target + "2", 1, 16, 16000});
  ASSERT_FALSE(missing);
  EXPECT_EQ("Sox command execution failed", missing.error().message);
}

// Whole seconds of a 16 kHz 16-bit mono WAV as sox writes it (a 44-byte header).
std::uintmax_t seconds_of_wav(const fs::path& path) { return (fs::file_size(path) - 44) / 32000; }

// A named input is never expanded as a wildcard or a brace: only that one file is converted.
// One handed open is read whatever its name, which sox would otherwise take for a playlist and
// fetch the web address listed in it through a shell command line.
TEST(RunSox, ReadsOnlyTheOneFile) {
  TempEnv env;
  auto tone = [&](const fs::path& path, const char* seconds) {
    ASSERT_TRUE(runner::run_program("/usr/bin/sox",
                                    {"-n", "-r", "44100", "-c", "2", "--no-glob", path.string(), "synth",
                                     seconds, "sine", "440"},
                                    "sox failed"));
  };
  for (const char* other : {"a1.wav", "b.wav", "c.wav"}) tone(env.root() / other, "3");
  tone(env.root() / "a[1].wav", "1");
  tone(env.root() / "{b,c}.wav", "1");
  const fs::path target = env.root() / "out.wav";
  for (const char* name : {"a[1].wav", "{b,c}.wav"}) {
    SCOPED_TRACE(name);
    fs::remove(target);
    auto run = run_sox(SoxArgs{(env.root() / name).string(), target.string(), 1, 16, 16000});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(1u, seconds_of_wav(target));
  }

  const fs::path pwned = env.root() / "PWNED";
  const fs::path mp3 = env.root() / "tone.mp3";
  tone(mp3, "2");
  const fs::path playlist = env.root() / "talk.pls?.mp3";
  write_file(playlist, read_file(mp3) + fmt::format("\n[playlist]\nFile1=http://a\"||touch '{}'||\"\n", pwned.string()));
  const int file = ::open(playlist.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, file);
  fs::remove(target);
  auto run = run_sox(SoxArgs{playlist.string(), target.string(), 1, 16, 16000, "mp3"}, file);
  ::close(file);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(2u, seconds_of_wav(target));
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(RunProgram, EndsOfAChild) {
  TempEnv env;
  fs::path plain = env.root() / "plain";
  write_file(plain, "#!/bin/sh\nexit 0\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {"/bin/sh", {"-c", "exit 0"}, ""},
      {"/bin/sh", {"-c", "exit 1"}, "failed"},
      {"/bin/sh", {"-c", "exit 255"}, "failed"},
      {"/bin/sh", {"-c", "kill -SEGV $$"}, "failed"},
      {"/bin/sh", {"-c", "kill -KILL $$"}, "failed"},
      {env.root() / "no such folder" / "whisper", {}, "No such file or directory (os error 2)"},
      {"sh", {"-c", "exit 0"}, "No such file or directory (os error 2)"},  // no PATH search
      {plain, {}, "Permission denied (os error 13)"},
      {env.root(), {}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string() + (c.args.empty() ? "" : " " + c.args.back()));
    auto run = runner::run_program(c.program, c.args, "failed");
    if (c.error.empty()) {
      EXPECT_TRUE(run) << run.error().message;
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(c.error, run.error().message);
    }
  }
}

TEST(RunProgram, InheritsTheEnvironment) {
  TempEnv env;
  env.set("VOCALITH_RUNNER_PROBE", "inherited");
  EXPECT_TRUE(runner::run_program("/bin/sh", {"-c", "test \"$VOCALITH_RUNNER_PROBE\" = inherited"},
                                  "failed"));
}

// Descriptors left open without close-on-exec, as the web engine's are, while it lives.
class StrayDescriptors {
 public:
  StrayDescriptors() {
    if (::pipe(pipe_) != 0) ADD_FAILURE() << "pipe";
    null_ = ::open("/dev/null", O_RDONLY);
  }
  ~StrayDescriptors() {
    for (int fd : {pipe_[0], pipe_[1], null_}) ::close(fd);
  }

 private:
  int pipe_[2] = {-1, -1};
  int null_ = -1;
};

// The descriptors another process has open, in ascending order.
std::vector<int> descriptors_of(pid_t pid) {
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    fds.push_back(std::stoi(entry.path().filename().string()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

// A child of this process running `program` (its comm name), or 0.
pid_t child_running(const std::string& program) {
  for (const auto& p : testing::processes())
    if (p.name == program && p.ppid == getpid()) return p.pid;
  return 0;
}

// The kernel's name for where a reader opening a FIFO sleeps.
bool waits_for_a_writer(pid_t pid) {
  return read_file(fs::path("/proc") / std::to_string(pid) / "wchan") == "wait_for_partner";
}

TEST_F(RunWhisper, ChildGetsOnlyTheStandardStreams) {
  StrayDescriptors stray;
  const fs::path record = env_.root() / "fds";
  env_.set("VOCALITH_STANDIN_FDS", record.string());
  ASSERT_TRUE(run_whisper(WhisperArgs{input_, model_, "auto", "-otxt", input_, false}));
  EXPECT_EQ("[0,1,2]\n", read_file(record));
}

// A file handed on reaches the child as its descriptor 3, the only one beside the standard
// streams, whatever number it has here (3 itself included, where that is free).
TEST_F(RunWhisper, ChildGetsAHandedFileAsDescriptorThree) {
  StrayDescriptors stray;
  const fs::path record = env_.root() / "fds";
  env_.set("VOCALITH_STANDIN_FDS", record.string());
  const fs::path kept = env_.root() / "kept";
  fs::create_directories(kept);
  env_.set("VOCALITH_STANDIN_KEEP_INPUT", kept.string());
  const fs::path data = env_.root() / "handed.wav";
  write_file(data, testing::kWavBytes);
  std::vector<int> handed{::open(data.c_str(), O_RDONLY | O_CLOEXEC)};
  if (::fcntl(3, F_GETFD) < 0 && errno == EBADF) handed.push_back(::dup3(handed[0], 3, O_CLOEXEC));
  for (int fd : handed) {
    SCOPED_TRACE(fd);
    ASSERT_LE(0, fd);
    fs::remove(record);
    fs::remove(kept / "out.input");
    ASSERT_TRUE(runner::run_program(test_dir() / "whisper",
                                    {"-m", model_, "-f", "/proc/self/fd/3", "-otxt", "-of", (env_.root() / "out").string()},
                                    "failed", fd));
    EXPECT_EQ("[0,1,2,3]\n", read_file(record));
    EXPECT_EQ(std::string(testing::kWavBytes), read_file(kept / "out.input"));
  }
  for (int fd : handed) ::close(fd);
}

// The web engine leaves SIGPIPE ignored, and a thread of ours may block signals: a run starts
// with neither, as the leader of a process group of its own.
TEST_F(RunWhisper, ChildLeadsAGroupOfItsOwnWithTheDefaultSignals) {
  const fs::path record = env_.root() / "process";
  env_.set("VOCALITH_STANDIN_PROCESS", record.string());
  struct sigaction ignore {}, saved_pipe {}, saved_hup {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  ::sigaction(SIGHUP, &ignore, &saved_hup);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
  auto run = run_whisper(WhisperArgs{input_, model_, "auto", "-otxt", input_, false});
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ASSERT_TRUE(run) << run.error().message;

  const auto seen = nlohmann::json::parse(read_file(record));
  EXPECT_EQ(seen["pid"], seen["pgid"]);
  EXPECT_NE(::getpgrp(), seen["pgid"].get<pid_t>());
  EXPECT_EQ(nlohmann::json::array(), seen["blocked"]);
  EXPECT_EQ(nlohmann::json::array(), seen["ignored"]);
}

// sox is the real program: seen from outside while it waits to open its input, a FIFO.
TEST(RunSox, ChildGetsOnlyTheStandardStreams) {
  TempEnv env;
  StrayDescriptors stray;
  // Whatever goes wrong below (sox not seen on a loaded machine, a tone that never comes), the
  // guard lets a sox still waiting at its input go.
  const testing::FifoGuard guard(env.root() / "in.wav");
  const fs::path& fifo = guard.path();
  Result<void> run;
  std::thread sox([&] { run = run_sox(SoxArgs{fifo.string(), (env.root() / "out.wav").string(), 1, 16, 16000}); });
  // Looked at only once it waits at its input: while it starts, it has its plug-ins open.
  pid_t pid = 0;
  for (int i = 0; i < 1000 && (pid == 0 || !waits_for_a_writer(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid == 0) pid = child_running("sox");
  }
  std::vector<int> seen;
  if (pid != 0) {
    seen = descriptors_of(pid);
    // Now give it a short tone to convert.
    EXPECT_TRUE(runner::run_program(
        "/usr/bin/sox", {"-V1", "-n", "-t", "wav", fifo.string(), "synth", "0.1", "sine", "440", "gain", "-6"},
        "sox failed"));
  }
  sox.join();
  ASSERT_NE(0, pid);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
  EXPECT_TRUE(run) << run.error().message;
}

}  // namespace
}  // namespace vocalith
