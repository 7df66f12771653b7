// How long the page waits for get_tasks with a long queue: the request through the dispatcher,
// the answer built from the task list, and the answer as the text the bridge sends.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "command/commands.hpp"
#include "common/json_text.hpp"

namespace vocalith {
namespace {

// A shell with no windows: the queue emits nothing on add and list.
class BenchApp : public shell::App {
 public:
  shell::WindowHandle get_window(std::string_view) override { return nullptr; }
  std::optional<std::filesystem::path> app_local_data_dir() override { return std::nullopt; }
  [[noreturn]] void exit_process(int code) override { std::exit(code); }
};

struct Queue {
  explicit Queue(int count) : app(std::make_shared<BenchApp>()) {
    queue = std::make_shared<command::QueueState>(TaskQueue::new_(app, "/home/user/.local/share/Vocalith/model"));
    auto q = queue->lock();
    for (int i = 0; i < count; ++i) {
      auto name = fmt::format("interview-{:05}.mp3", i);
      q->add(Task{0, name, "/home/user/Music/recordings/" + name, "auto", 600 + i % 3600,
                  i % 3 == 0 ? "srt" : "txt", Status::Wait});
    }
    app->manage(queue);
    request.command = "get_tasks";
    request.args = nlohmann::ordered_json::object();
    request.app = app;
  }
  ~Queue() { app->manage<command::QueueState>(nullptr); }

  std::shared_ptr<BenchApp> app;
  std::shared_ptr<command::QueueState> queue;
  shell::InvokeRequest request;
};

void BM_GetTasksAnswerText(benchmark::State& state) {
  Queue q(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = dispatch_command(q.request);
    auto text = json_text::dump(*answer);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetTasksAnswerText)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GetTasksAnswerValue(benchmark::State& state) {
  Queue q(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto answer = dispatch_command(q.request);
    benchmark::DoNotOptimize(answer->size());
  }
}
BENCHMARK(BM_GetTasksAnswerValue)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_TaskListCopy(benchmark::State& state) {
  Queue q(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = command::get_tasks(*q.queue);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_TaskListCopy)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vocalith

BENCHMARK_MAIN();
