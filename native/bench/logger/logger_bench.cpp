// The cost of one INFO line written to the log file, from one and from several threads.
// Usage: logger_bench [--data DIR] [benchmark flags]; the log goes to DIR/logs/vocalith.log
// (default: a new folder under $TMPDIR or /tmp, removed at the end).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "logger/format.hpp"
#include "logger/logger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vocalith;

class BenchApp : public shell::App {
 public:
  explicit BenchApp(fs::path dir) : dir_(std::move(dir)) {}
  shell::WindowHandle get_window(std::string_view) override { return nullptr; }
  std::optional<fs::path> app_local_data_dir() override { return dir_; }
  [[noreturn]] void exit_process(int code) override { std::exit(code); }

 private:
  fs::path dir_;
};

void InfoLine(benchmark::State& state) {
  const std::string path = "/home/user/recordings/interview-2025-06-01.wav";
  std::int64_t n = 0;
  for (auto _ : state) logger::info(logger::kCommand, "task created: {} ({})", path, ++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InfoLine)->Threads(1)->Threads(4)->UseRealTime();

// Formatting alone (time stamp, escapes, into a reused buffer): the part done outside the lock.
void FormatLine(benchmark::State& state) {
  std::string line;
  const std::string message = "task created: /home/user/recordings/interview-2025-06-01.wav (1)";
  for (auto _ : state) {
    line.clear();
    logger::detail::append_line(line, std::chrono::system_clock::now(), logger::Level::Info, logger::kCommand, message);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(FormatLine);

// A line the filter drops: the cost of `enabled` alone.
void FilteredLine(benchmark::State& state) {
  for (auto _ : state) logger::write(logger::Level::Debug, logger::kTask, "dropped");
}
BENCHMARK(FilteredLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fs::path data;
  bool temporary = false;
  if (argc >= 3 && std::strcmp(argv[1], "--data") == 0) {
    data = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vocalith-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    data = tmpl;
    temporary = true;
  }
  unsetenv(logger::kFilterVariable);
  auto app = std::make_shared<BenchApp>(data);
  auto log = logger::init(app);
  if (!log) {
    std::fprintf(stderr, "cannot set up the log: %s\n", log.error().message.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "log file: %s (%ju bytes)\n", log->c_str(), std::uintmax_t(fs::file_size(*log)));
  if (temporary) fs::remove_all(data);
  return 0;
}
