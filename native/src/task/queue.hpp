#pragma once
// The task list, the id counter and the worker's running flag. Every operation is called by a
// command body on the UI thread while it holds the queue lock (Locked<TaskQueue>); workers use
// the shared parts directly and never take the queue lock. Lock order: see common/locked.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/locked.hpp"
#include "app/app.hpp"
#include "task/task.hpp"

namespace vocalith {

using SharedTasks = std::shared_ptr<Locked<std::vector<Task>>>;
using SharedFlag = std::shared_ptr<Locked<bool>>;

class TaskQueue {
 public:
  static TaskQueue new_(shell::AppHandle app, std::string model_dir);

  void add(Task task);
  void delete_(std::int32_t id);
  void clean();
  void start();
  void stop();
  std::vector<Task> list() const;
  void join();

  TaskQueue(TaskQueue&&) = default;
  // Both let a worker this queue still holds run on by itself (detached) rather than end the process.
  TaskQueue& operator=(TaskQueue&&) noexcept;
  ~TaskQueue();

  shell::AppHandle app;
  std::shared_ptr<Locked<std::int32_t>> next_id;  // used by add only
  SharedTasks tasks;                               // shared with the workers
  SharedFlag running;                              // shared with the workers
  std::shared_ptr<const std::string> model_dir;    // shared with the workers
  std::optional<std::thread> worker;               // the worker started last

 private:
  TaskQueue() = default;
};

}  // namespace vocalith
