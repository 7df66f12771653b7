/*
 * Turns a Task into JSON in two ways that give the same keys in the same order: an nlohmann
 * ordered value, or text appended straight to a buffer. The event payloads build on the text form,
 * wrapping a changed task under "item" and naming a deleted one by its id alone. Both forms take
 * the status text from status_name.
 */
#include "task/task.hpp"

#include <iterator>

#include <fmt/format.h>

#include "common/json_text.hpp"

namespace vocalith {

namespace {

// Appends the bare decimal digits with no quotes, so -7 adds "-7".
void write_int(std::string& out, std::int32_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

}  // namespace

std::string_view status_name(Status s) {
  switch (s) {
    case Status::Wait: return "Wait";
    case Status::Pending: return "Pending";
    case Status::Done: return "Done";
    case Status::Error: return "Error";
  }
  return "Wait";  // not reached: every enumerator is listed
}

nlohmann::ordered_json status_to_json_value(Status s) { return std::string(status_name(s)); }

nlohmann::ordered_json Task::to_json_value() const {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = id;
  value["name"] = name;
  value["path"] = path;
  value["lang"] = lang;
  value["duration"] = duration;
  value["output"] = output;
  value["status"] = status_to_json_value(status);
  return value;
}

// Appends to `out` without clearing it, which lets write_task_changed_payload write its wrapper
// around this text.
void Task::write_json(std::string& out) const {
  out += "{\"id\":";
  write_int(out, id);
  out += ",\"name\":";
  json_text::write_string(out, name);
  out += ",\"path\":";
  json_text::write_string(out, path);
  out += ",\"lang\":";
  json_text::write_string(out, lang);
  out += ",\"duration\":";
  write_int(out, duration);
  out += ",\"output\":";
  json_text::write_string(out, output);
  out += ",\"status\":";
  json_text::write_string(out, status_name(status));
  out += '}';
}

void write_task_changed_payload(const Task& task, std::string& out) {
  out += "{\"item\":";
  task.write_json(out);
  out += '}';
}

// Appends, so an empty `out` and id 5 give {"id":5}.
void write_task_deleted_payload(std::int32_t id, std::string& out) {
  out += "{\"id\":";
  write_int(out, id);
  out += '}';
}

}  // namespace vocalith
