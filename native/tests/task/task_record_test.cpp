/*
 * Checks the JSON forms of a task record against fixed texts. These cover the text writer, the
 * value form rendered with json_text::dump, the status names, and the payloads of the
 * "task/changed" and "task/deleted" events.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "task/task.hpp"

namespace vocalith {
namespace {

// One task record paired with the exact JSON text it must produce.
struct RecordCase {
  Task task;
  std::string text;
};

const RecordCase kRecords[] = {
    {{1, "a.wav", "/home/u/a.wav", "auto", 3, "txt", Status::Wait},
     R"({"id":1,"name":"a.wav","path":"/home/u/a.wav","lang":"auto","duration":3,"output":"txt","status":"Wait"})"},
    {{-2147483648, "b.mp3", "/b.mp3", "german", 0, "srt", Status::Pending},
     R"({"id":-2147483648,"name":"b.mp3","path":"/b.mp3","lang":"german","duration":0,"output":"srt","status":"Pending"})"},
    {{2147483647, "talk.mp3", "C:\\audio\\talk.mp3", "en", 2147483647, "lrc", Status::Done},
     R"({"id":2147483647,"name":"talk.mp3","path":"C:\\audio\\talk.mp3","lang":"en","duration":2147483647,"output":"lrc","status":"Done"})"},
    {{7, "say \"hi\"\t\n\b\f\r\x01\x1f/", "", "", -1, "docx", Status::Error},
     R"({"id":7,"name":"say \"hi\"\t\n\b\f\r\u0001\u001f/","path":"","lang":"","duration":-1,"output":"docx","status":"Error"})"},
    {{8, "Größe – 日本語 \x7f.flac", "/m/Größe.flac", "auto", 12, "txt", Status::Wait},
     "{\"id\":8,\"name\":\"Größe – 日本語 \x7f.flac\",\"path\":\"/m/Größe.flac\",\"lang\":\"auto\","
     "\"duration\":12,\"output\":\"txt\",\"status\":\"Wait\"}"},
};

// write_json appends to the string: the "prefix:" that was already there must remain at the front.
TEST(TaskRecord, TextFormHasMembersInOrderAndEscapes) {
  for (const auto& c : kRecords) {
    std::string out = "prefix:";
    c.task.write_json(out);
    EXPECT_EQ("prefix:" + c.text, out);
  }
}

// The value form must render to the same text, and id and duration must stay integers rather than
// becoming floating-point numbers.
TEST(TaskRecord, ValueFormRendersLikeTextForm) {
  for (const auto& c : kRecords) {
    const auto value = c.task.to_json_value();
    EXPECT_EQ(c.text, json_text::dump(value));
    ASSERT_TRUE(value.is_object());
    EXPECT_TRUE(value["id"].is_number_integer());
    EXPECT_TRUE(value["duration"].is_number_integer());
  }
}

TEST(TaskRecord, StatusNames) {
  const std::pair<Status, std::string> cases[] = {
      {Status::Wait, "Wait"}, {Status::Pending, "Pending"}, {Status::Done, "Done"}, {Status::Error, "Error"}};
  for (const auto& [status, name] : cases) {
    EXPECT_EQ(name, status_name(status));
    EXPECT_EQ("\"" + name + "\"", json_text::dump(status_to_json_value(status)));
  }
  // Status must stay one byte in size.
  static_assert(sizeof(Status) == 1);
}

// The changed payload is the task's own text wrapped as {"item":...}.
TEST(TaskRecord, ChangedPayloadWrapsTheTask) {
  std::string out;
  write_task_changed_payload(kRecords[0].task, out);
  EXPECT_EQ(R"({"item":)" + kRecords[0].text + "}", out);
}

// The deleted payload holds just the id, including 0 and the smallest int32.
TEST(TaskRecord, DeletedPayloadHoldsOnlyTheId) {
  const std::pair<std::int32_t, std::string> cases[] = {
      {7, R"({"id":7})"}, {-2147483648, R"({"id":-2147483648})"}, {0, R"({"id":0})"}};
  for (const auto& [id, text] : cases) {
    std::string out;
    write_task_deleted_payload(id, out);
    EXPECT_EQ(text, out);
  }
}

}  // namespace
}  // namespace vocalith
