#pragma once
// The body of a worker thread (started by TaskQueue::start) and its path helper.
#include <memory>
#include <string>
#include <utility>

#include "task/queue.hpp"

namespace vocalith {

void run_worker(SharedTasks tasks, SharedFlag running, shell::AppHandle app,
                std::shared_ptr<const std::string> model_dir);

// (path unchanged, the extension of its file name without the dot; empty when none)
std::pair<std::string, std::string> split_path_extension(const std::string& path);

}  // namespace vocalith
