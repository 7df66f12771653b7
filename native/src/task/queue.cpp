#include "task/queue.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "logger/logger.hpp"
#include "task/worker.hpp"

namespace vocalith {

namespace {

// The list has already changed when this runs; a missing window or a refused emit changes
// nothing more (the page then misses one update, as it would with the window gone).
void emit_on_main(const shell::AppHandle& app, std::string_view event, std::string payload) {
  if (auto window = app->get_window("main")) (void)window->emit(event, std::move(payload));
}

void let_go(std::optional<std::thread>& worker) {
  if (worker && worker->joinable()) worker->detach();
  worker.reset();
}

}  // namespace

TaskQueue TaskQueue::new_(shell::AppHandle app, std::string model_dir) {
  TaskQueue queue;
  queue.app = std::move(app);
  queue.next_id = std::make_shared<Locked<std::int32_t>>(1);
  queue.tasks = std::make_shared<Locked<std::vector<Task>>>();
  queue.running = std::make_shared<Locked<bool>>(false);
  queue.model_dir = std::make_shared<const std::string>(std::move(model_dir));
  return queue;
}

TaskQueue& TaskQueue::operator=(TaskQueue&& other) noexcept {
  if (this != &other) {
    let_go(worker);
    app = std::move(other.app);
    next_id = std::move(other.next_id);
    tasks = std::move(other.tasks);
    running = std::move(other.running);
    model_dir = std::move(other.model_dir);
    worker = std::move(other.worker);
    other.worker.reset();
  }
  return *this;
}

TaskQueue::~TaskQueue() { let_go(worker); }

void TaskQueue::add(Task task) {
  auto counter = next_id->lock();
  task.id = *counter;
  auto list = tasks->lock();
  list->push_back(std::move(task));
  // Wraps from 2147483647 to -2147483648; unsigned arithmetic keeps that defined.
  *counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(*counter) + 1u);
  // The list guard is released before the counter's (reverse order of declaration).
}

void TaskQueue::delete_(std::int32_t id) {
  auto list = tasks->lock();
  auto it = std::find_if(list->begin(), list->end(),
                         [id](const Task& t) { return t.id == id && t.status != Status::Pending; });
  if (it == list->end()) return;
  list->erase(it);
  std::string payload;
  write_task_deleted_payload(id, payload);
  emit_on_main(app, "task/deleted", std::move(payload));
}

void TaskQueue::clean() {
  auto list = tasks->lock();
  std::erase_if(*list, [](const Task& t) { return t.status != Status::Pending; });
  emit_on_main(app, "task/updated", "null");
}

void TaskQueue::start() {
  auto flag = running->lock();
  if (*flag) return;
  *flag = true;
  try {
    std::thread thread(run_worker, tasks, running, app, model_dir);
    let_go(worker);
    worker = std::move(thread);
  } catch (const std::system_error& e) {
    // No worker exists to clear the flag; clearing it lets a later start try again.
    *flag = false;
    logger::error(logger::kTask, "failed to start the task worker: {}", e.what());
  }
}

void TaskQueue::stop() {
  *running->lock() = false;
  logger::info(logger::kTask, "task processing stopped");
}

std::vector<Task> TaskQueue::list() const { return *tasks->lock(); }

void TaskQueue::join() {
  std::optional<std::thread> handle = std::exchange(worker, std::nullopt);
  if (handle && handle->joinable()) handle->join();
}

}  // namespace vocalith
