// Time per task of the queue and its worker against a bare posix_spawn + waitpid of the same
// stand-in recogniser, both in one run, on a 16 kHz mono WAV that needs no conversion.
//   vocalith_queue_bench [both|bare|queue] [tasks] [rounds]
// `bare` and `queue` run one side only, so that whole-process timings can be paired.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/locked.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "runner/runner.hpp"
#include "app/app.hpp"
#include "task/queue.hpp"

// Passed to posix_spawn so each child gets this process's environment, including the TMPDIR that
// prepare sets and the variables main clears.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vocalith;

// The window every emit of the queue reaches; each event is only counted, with a relaxed
// increment, since only the total matters and no other data is ordered by it.
class CountingWindow : public shell::Window {
 public:
  const std::string& label() const override { return label_; }
  Result<void> emit(std::string_view, std::string) override {
    events.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  Result<void> set_focus() override { return {}; }
  Result<void> close() override { return {}; }
  std::atomic<long> events{0};

 private:
  std::string label_ = "main";
};

class BenchApp : public shell::App {
 public:
  explicit BenchApp(fs::path data) : data_(std::move(data)) {}
  // Only the label "main" finds a window; any other label gets null.
  shell::WindowHandle get_window(std::string_view label) override { return label == "main" ? window : nullptr; }
  std::optional<fs::path> app_local_data_dir() override { return data_; }
  [[noreturn]] void exit_process(int code) override { std::exit(code); }
  std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();

 private:
  fs::path data_;
};

// Returns the child's exit status, or -1 when spawning fails, waitpid fails, or the child ends
// without exiting normally, e.g. from a signal. posix_spawn does not search PATH, so `program`
// must be a path; argv is program, then args, then a null terminator, all pointing into strings
// that outlive the call.
int spawn_wait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct Setup {
  fs::path root;
  fs::path model_dir;
  std::vector<fs::path> sources;  // one name per task, all links to the same WAV
  std::string whisper;
};

// Any failure here ends the process with exit 1, so both rounds can assume every file exists.
Setup prepare(int tasks) {
  Setup s;
  std::string tmpl = (fs::temp_directory_path() / "vocalith-queue-bench-XXXXXX").string();
  s.root = mkdtemp(tmpl.data());
  // Overwrites any TMPDIR, for this process and every child, so temporary files land under the
  // root and are removed with it.
  setenv("TMPDIR", (s.root / "tmp").c_str(), 1);
  fs::create_directories(s.root / "tmp");
  s.model_dir = s.root / "data" / "model";
  fs::create_directories(s.model_dir);
  std::ofstream(s.model_dir / "ggml-tiny.bin") << "lmgg a stand-in model";  // the ggml magic
  fs::create_directories(s.root / "audio");
  const fs::path wav = s.root / "audio" / "voice.wav";
  if (spawn_wait("/usr/bin/sox", {"-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "synth", "1", "sine", "440"}) != 0) {
    std::fprintf(stderr, "sox could not write %s\n", wav.c_str());
    std::exit(1);
  }
  // Separate names give separate results, so no task can mistake another's result for its own.
  for (int i = 0; i < tasks; ++i) {
    s.sources.push_back(s.root / "audio" / fmt::format("voice{:04}.wav", i));
    fs::create_hard_link(wav, s.sources.back());
  }
  // The recogniser is looked for in the directory of this executable.
  auto dir = exe_dir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message.c_str());
    std::exit(1);
  }
  s.whisper = (*dir / "whisper").string();
  return s;
}

// Runs the recogniser once per source, one after another. `-of` is the source path without its
// extension, e.g. audio/voice0003. The result is the mean wall time per run in microseconds; with
// zero tasks it is not a finite number.
double bare_round(const Setup& s) {
  const std::string model = (s.model_dir / "ggml-tiny.bin").string();
  const auto start = Clock::now();
  for (const auto& source : s.sources) {
    const std::string base = (source.parent_path() / source.stem()).string();
    if (spawn_wait(s.whisper, {"-m", model, "-f", source.string(), "-l", "english", "-otxt", "-of", base}) != 0) {
      std::fprintf(stderr, "the stand-in failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(s.sources.size());
}

// A fresh queue each round; tasks are added before the clock starts, so only start and join are
// timed, and the check that every task is Done comes after the clock stops.
double queue_round(const Setup& s, const std::shared_ptr<BenchApp>& app) {
  TaskQueue queue = TaskQueue::new_(app, s.model_dir.string());
  for (const auto& source : s.sources) {
    Task task;
    task.name = source.filename().string();
    task.path = source.string();
    task.lang = "english";
    task.output = "txt";
    queue.add(std::move(task));
  }
  const auto start = Clock::now();
  queue.start();
  queue.join();
  const double per_task =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(s.sources.size());
  for (const auto& t : queue.list()) {
    if (t.status != Status::Done) {
      std::fprintf(stderr, "task %d ended %s\n", t.id, std::string(status_name(t.status)).c_str());
      std::exit(1);
    }
  }
  return per_task;
}

// Sorts a copy. For an even count it takes the upper middle: four values give index 2, the third
// smallest. The vector must not be empty, which main ensures before calling.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Any mode other than "queue" or "bare" runs both sides; a non-numeric count or round number
  // makes atoi give 0.
  const std::string mode = argc > 1 ? argv[1] : "both";
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  // Cleared so that neither side picks these settings up from the caller's environment.
  unsetenv("VOCALITH_STANDIN_LOG");
  unsetenv("VOCALITH_STANDIN_EXIT");
  unsetenv("VOCALITH_STANDIN_NO_OUTPUT");
  unsetenv("VOCALITH_STANDIN_SLEEP_MS");
  unsetenv(logger::kFilterVariable);

  const Setup s = prepare(tasks);
  auto app = std::make_shared<BenchApp>(s.root / "data");
  app->manage(std::make_shared<Locked<Config>>(Config{"GPU", Model::Tiny}));
  if (auto log = logger::init(app); !log) {
    std::fprintf(stderr, "%s\n", log.error().message.c_str());
    return 1;
  }

  std::vector<double> bare, queued;
  // Each round runs the bare side before the queue side, so both sides see the same machine
  // conditions over the run.
  for (int r = 0; r < rounds; ++r) {
    if (mode != "queue") bare.push_back(bare_round(s));
    if (mode != "bare") queued.push_back(queue_round(s, app));
  }
  if (!bare.empty()) std::printf("bare spawn+wait: %.1f us per run (median of %d rounds of %d)\n", median(bare), rounds, tasks);
  if (!queued.empty())
    std::printf("queue+worker:    %.1f us per task (median of %d rounds of %d)\n", median(queued), rounds, tasks);
  // Above 1 means the queue costs more per task than a bare spawn and wait.
  if (!bare.empty() && !queued.empty()) std::printf("ratio:           %.3f\n", median(queued) / median(bare));

  // The error_code form keeps a failed removal from throwing at exit.
  std::error_code ec;
  fs::remove_all(s.root, ec);
  return 0;
}
