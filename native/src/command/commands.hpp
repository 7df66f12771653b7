#pragma once
// The twelve command bodies and their dispatcher. UI thread, one request at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked.hpp"
#include "config/config.hpp"
#include "app/app.hpp"
#include "task/queue.hpp"

namespace vocalith {

// Matches the name, decodes the arguments by key, runs the body and gives its answer.
shell::InvokeAnswer dispatch_command(const shell::InvokeRequest& request);

namespace command {

using ConfigState = Locked<Config>;
using QueueState = Locked<TaskQueue>;

tl::expected<void, std::string> start(const shell::AppHandle& app, const shell::WindowHandle& window,
                                      ConfigState& cfg, QueueState& tm);
void stop(QueueState& state);
tl::expected<void, std::string> create(const std::string& path, const std::string& lang,
                                       const std::string& output, QueueState& state);
void delete_(std::int32_t id, QueueState& state);
void clean(QueueState& state);
std::vector<Task> get_tasks(QueueState& state);
Config read_config(ConfigState& state);
tl::expected<void, std::string> save_config(Config config, ConfigState& state);
void exit(const shell::AppHandle& app, QueueState& state);
void open_in_explorer(const std::string& path);
void open_url(const std::string& url);
std::vector<std::string> get_gpu_devices();

// The task name `create` gives `path`: its last component, '/' and '\\' both separating,
// separators at the end and "." components passed over; empty for a root or a drive alone, or
// a path ending in "..". Any thread.
std::string_view task_name(std::string_view path);
// The format hint `create` gives the probe: the name's text after its last dot; empty when it
// has no dot or its only dot leads. Any thread.
std::string_view name_extension(std::string_view name);

}  // namespace command
}  // namespace vocalith
