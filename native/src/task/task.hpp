#pragma once
// Task records and the event payloads built from them. Plain values; any thread.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vocalith {

enum class Status : std::uint8_t { Wait, Pending, Done, Error };

std::string_view status_name(Status s);
nlohmann::ordered_json status_to_json_value(Status s);

struct Task {
  std::int32_t id = 0;
  std::string name;
  std::string path;
  std::string lang;
  std::int32_t duration = 0;
  std::string output;
  Status status = Status::Wait;

  nlohmann::ordered_json to_json_value() const;
  void write_json(std::string& out) const;

  bool operator==(const Task&) const = default;
};

// {"item":<task>}
void write_task_changed_payload(const Task& task, std::string& out);
// {"id":<id>}
void write_task_deleted_payload(std::int32_t id, std::string& out);

}  // namespace vocalith
