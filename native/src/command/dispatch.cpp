// The page's command requests: name lookup, argument decoding by key, and the answer.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/commands.hpp"
#include "common/json_text.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "app/app.hpp"

namespace vocalith {
namespace {

using json = nlohmann::ordered_json;

// A decoder's refusal: the JSON reader's message, which becomes the rejection's cause.
template <class T>
using Decoded = tl::expected<T, std::string>;

Decoded<std::string> decode_string(const json& value) {
  // The rejection cause names the type that was found, built by json_text.
  if (!value.is_string()) return tl::unexpected(json_text::invalid_type(value, "a string"));
  return value.get_ref<const json::string_t&>();
}

// Only integers as the page wrote them: 7.0 and 1e3 are parsed as floating point and refused.
Decoded<std::int32_t> decode_i32(const json& value) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  bool in_range = false;
  if (value.is_number_unsigned()) {
    // Unsigned JSON values can't be negative, so only the upper bound needs checking: 3000000000
    // is refused as out of range.
    in_range = value.get<json::number_unsigned_t>() <= static_cast<json::number_unsigned_t>(hi);
  } else if (value.is_number_integer()) {
    const auto n = value.get<json::number_integer_t>();
    in_range = n >= lo && n <= hi;
  } else {
    return tl::unexpected(json_text::invalid_type(value, "i32"));
  }
  if (!in_range) return tl::unexpected(fmt::format("invalid value: {}, expected i32", json_text::describe_found(value)));
  // Both branches land here only when in range, so reading through number_integer_t gives the same
  // value for unsigned input.
  return static_cast<std::int32_t>(value.get<json::number_integer_t>());
}

Decoded<Config> decode_config(const json& value) {
  // Field checks live in Config; its error message becomes the cause of the rejection.
  auto config = Config::from_command_arg(value);
  if (!config) return tl::unexpected(std::move(config.error().message));
  return std::move(*config);
}

// The arguments of one request, taken one key at a time; the first failure is the rejection.
class Args {
 public:
  explicit Args(const shell::InvokeRequest& request) : request_(request) {}

  template <class T>
  Decoded<T> take(std::string_view key, Decoded<T> (*decode)(const json&)) const {
    const json& args = request_.args;
    // Arguments that are not an object are treated as if the key were missing.
    auto member = args.is_object() ? args.find(key) : args.end();
    if (member == args.end())
      return tl::unexpected(reject(key, fmt::format("command {} missing required key {}", request_.command, key)));
    auto value = decode(*member);
    if (!value) return tl::unexpected(reject(key, value.error()));
    return std::move(*value);
  }

 private:
  std::string reject(std::string_view key, std::string_view cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, request_.command, cause);
  }

  const shell::InvokeRequest& request_;
};

// The managed values are in place before the first request; should one be missing after all,
// the call is answered with null and the log says why, rather than the page seeing a rejection.
template <class T>
std::shared_ptr<T> managed(const shell::InvokeRequest& request, std::string_view what) {
  // A request without an app counts as missing state too.
  auto value = request.app ? request.app->state<T>() : nullptr;
  if (!value) logger::error(logger::kCommand, "command {}: the managed {} is not in place", request.command, what);
  return value;
}

using command::ConfigState;
using command::QueueState;

shell::InvokeAnswer answer(const tl::expected<void, std::string>& result) {
  // A body's error string is passed to the page unchanged as the rejection; success answers JSON
  // null.
  if (!result) return tl::unexpected(result.error());
  return json();
}

shell::InvokeAnswer run_start(const shell::InvokeRequest& r) {
  // Both states are looked up before the body runs, so a missing one answers null and never starts
  // a download.
  auto cfg = managed<ConfigState>(r, "Config");
  if (!cfg) return json();
  auto tm = managed<QueueState>(r, "TaskQueue");
  if (!tm) return json();
  return answer(command::start(r.app, r.window, *cfg, *tm));
}

shell::InvokeAnswer run_stop(const shell::InvokeRequest& r) {
  if (auto state = managed<QueueState>(r, "TaskQueue")) command::stop(*state);
  return json();
}

shell::InvokeAnswer run_create(const shell::InvokeRequest& r) {
  Args args(r);
  // Arguments are decoded in the order path, lang, output, and the first failure is the only one
  // reported. Bad arguments are rejected even when the queue is missing, since the state lookup
  // comes after them.
  auto path = args.take("path", decode_string);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto lang = args.take("lang", decode_string);
  if (!lang) return tl::unexpected(std::move(lang.error()));
  auto output = args.take("output", decode_string);
  if (!output) return tl::unexpected(std::move(output.error()));
  auto state = managed<QueueState>(r, "TaskQueue");
  if (!state) return json();
  return answer(command::create(*path, *lang, *output, *state));
}

shell::InvokeAnswer run_delete(const shell::InvokeRequest& r) {
  auto id = Args(r).take("id", decode_i32);
  if (!id) return tl::unexpected(std::move(id.error()));
  // A missing queue still answers null, and the id is then simply dropped.
  if (auto state = managed<QueueState>(r, "TaskQueue")) command::delete_(*id, *state);
  return json();
}

shell::InvokeAnswer run_clean(const shell::InvokeRequest& r) {
  if (auto state = managed<QueueState>(r, "TaskQueue")) command::clean(*state);
  return json();
}

shell::InvokeAnswer run_get_tasks(const shell::InvokeRequest& r) {
  auto state = managed<QueueState>(r, "TaskQueue");
  if (!state) return json();
  const auto tasks = command::get_tasks(*state);
  json list = json::array();
  auto& items = list.get_ref<json::array_t&>();
  // The array is reserved to the task count so the pushes don't reallocate.
  items.reserve(tasks.size());
  for (const auto& task : tasks) items.push_back(task.to_json_value());
  return list;
}

shell::InvokeAnswer run_read_config(const shell::InvokeRequest& r) {
  auto state = managed<ConfigState>(r, "Config");
  if (!state) return json();
  return command::read_config(*state).to_json_value();
}

shell::InvokeAnswer run_save_config(const shell::InvokeRequest& r) {
  auto config = Args(r).take("config", decode_config);
  if (!config) return tl::unexpected(std::move(config.error()));
  auto state = managed<ConfigState>(r, "Config");
  if (!state) return json();
  return answer(command::save_config(std::move(*config), *state));
}

shell::InvokeAnswer run_exit(const shell::InvokeRequest& r) {
  if (auto state = managed<QueueState>(r, "TaskQueue")) command::exit(r.app, *state);
  return json();
}

shell::InvokeAnswer run_open_in_explorer(const shell::InvokeRequest& r) {
  auto path = Args(r).take("path", decode_string);
  if (!path) return tl::unexpected(std::move(path.error()));
  command::open_in_explorer(*path);
  return json();
}

shell::InvokeAnswer run_open_url(const shell::InvokeRequest& r) {
  auto url = Args(r).take("url", decode_string);
  if (!url) return tl::unexpected(std::move(url.error()));
  command::open_url(*url);
  return json();
}

// Takes no arguments and needs no managed state; an empty adapter list answers [].
shell::InvokeAnswer run_get_gpu_devices(const shell::InvokeRequest&) {
  json names = json::array();
  for (auto& name : command::get_gpu_devices()) names.push_back(std::move(name));
  return names;
}

struct Entry {
  std::string_view name;
  shell::InvokeAnswer (*run)(const shell::InvokeRequest&);
};

// The array type fixes the count at 12, so adding a command means changing that number as well.
constexpr std::array<Entry, 12> kCommands{{
    {"start", run_start},
    {"stop", run_stop},
    {"create", run_create},
    {"delete", run_delete},
    {"clean", run_clean},
    {"get_tasks", run_get_tasks},
    {"read_config", run_read_config},
    {"save_config", run_save_config},
    {"exit", run_exit},
    {"open_in_explorer", run_open_in_explorer},
    {"open_url", run_open_url},
    {"get_gpu_devices", run_get_gpu_devices},
}};

}  // namespace

shell::InvokeAnswer dispatch_command(const shell::InvokeRequest& request) {
  // Linear search with an exact, case-sensitive match on the name; the first entry that matches
  // runs.
  for (const auto& entry : kCommands)
    if (entry.name == request.command) return entry.run(request);
  // An unknown name is rejected, e.g. "command foo not found".
  return tl::unexpected(fmt::format("command {} not found", request.command));
}

}  // namespace vocalith
