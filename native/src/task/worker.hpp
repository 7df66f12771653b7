#pragma once
// The body of a worker thread (started by TaskQueue::start only), the removal of what killed
// runs left, and a path helper (any thread).
#include <memory>
#include <string>
#include <utility>

#include "task/queue.hpp"

namespace vocalith {

// Takes the first waiting task, one at a time, until none waits or the flag is cleared. A task
// ends Done only when the recogniser exited with 0 and left a result file written by that run.
void run_worker(SharedTasks tasks, SharedFlag running, shell::AppHandle app,
                std::shared_ptr<const std::string> model_dir);

// Removes the temporary WAVs that no living run holds: those of a program killed outright.
// Main thread, at the start.
void remove_left_temp_wavs();

// (path unchanged, the extension of its file name without the dot; empty when none)
std::pair<std::string, std::string> split_path_extension(const std::string& path);

}  // namespace vocalith
