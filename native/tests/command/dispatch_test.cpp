// The dispatcher over one table of page requests: the exact answer or rejection text, the log
// lines the body wrote, and the Config afterwards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/command_fixture.hpp"
#include "common/json_text.hpp"

namespace vocalith::testing {
namespace {

// The Config each test starts with, as compact text with device before model. A row's config_after
// defaults to it, so a row that must not change the Config is checked as well.
constexpr const char* kDefaultConfig = R"({"device":"GPU","model":"Tiny"})";

// One page request with its expected outcome. Exactly one of answer and rejection is set.
struct Request {
  const char* command;
  const char* args;       // the argument object; "@wav" stands for the path of a real WAV
  const char* answer;     // the answer's compact text, or nullptr for a rejection
  const char* rejection;  // the rejection text, or nullptr
  // The exact lines the request must log. A row that leaves this empty expects no line at all.
  std::vector<std::string> log = {};  // "@wav" as above
  // The Config after the request, compared through to_json_value's compact text.
  const char* config_after = kDefaultConfig;
};

// Lets gtest print a failing row as its command and argument text.
std::ostream& operator<<(std::ostream& out, const Request& r) { return out << r.command << " " << r.args; }

// Each search resumes after the inserted text, so a replacement containing `from` is not replaced
// again. The rows use this to turn "@wav" into the real path.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The rows show that command names match exactly and that unread members are ignored. create
// checks path, lang, output in that order and names the first failure. delete's id must be an
// integer literal within i32: 2147483648 is refused, and float literals such as 1e3 are refused
// with their value shown as a float ("1000.0"). save_config takes an object or a two-item array
// and changes the Config only when it decodes.
const Request kRequests[] = {
    // Names: exact, case-sensitive.
    {"Start", "{}", nullptr, "command Start not found"},
    {"get-tasks", "{}", nullptr, "command get-tasks not found"},
    {"GET_TASKS", "{}", nullptr, "command GET_TASKS not found"},
    {"", "{}", nullptr, "command  not found"},
    {"stop ", "{}", nullptr, "command stop  not found"},

    // Members the command doesn't read are ignored, the body's own parameter names included.
    {"stop", R"({"state":{"running":true},"tm":1,"cfg":null,"x":[1]})", "null", nullptr,
     {" INFO vocalith::task: task processing stopped"}},
    {"clean", R"({"state":5})", "null", nullptr, {" INFO vocalith::command: pending tasks cleared"}},
    {"get_tasks", R"({"state":"x"})", "[]", nullptr},
    {"read_config", R"({"state":{"device":"CPU","model":"Base"}})", kDefaultConfig, nullptr},
    {"exit", "{}", "null", nullptr, {" INFO vocalith::task: task processing stopped"}},

    // create: path, lang, output in this order; the first failure names its key.
    {"create", "{}", nullptr, "invalid args `path` for command `create`: command create missing required key path"},
    {"create", R"({"lang":"auto","output":"srt"})", nullptr,
     "invalid args `path` for command `create`: command create missing required key path"},
    {"create", R"({"path":"@wav"})", nullptr,
     "invalid args `lang` for command `create`: command create missing required key lang"},
    {"create", R"({"path":5})", nullptr,
     "invalid args `path` for command `create`: invalid type: integer `5`, expected a string"},
    {"create", R"({"path":"@wav","lang":5,"output":"srt"})", nullptr,
     "invalid args `lang` for command `create`: invalid type: integer `5`, expected a string"},
    {"create", R"({"path":"@wav","lang":"auto"})", nullptr,
     "invalid args `output` for command `create`: command create missing required key output"},
    {"create", R"({"path":"@wav","lang":"auto","output":null})", nullptr,
     "invalid args `output` for command `create`: invalid type: null, expected a string"},
    {"create", R"({"path":"@wav","lang":"auto","output":["srt"]})", nullptr,
     "invalid args `output` for command `create`: invalid type: sequence, expected a string"},
    {"create", R"({"path":{"a":1},"lang":"auto","output":"srt"})", nullptr,
     "invalid args `path` for command `create`: invalid type: map, expected a string"},
    {"create", R"({"path":"@wav","lang":"a\"b","output":false})", nullptr,
     "invalid args `output` for command `create`: invalid type: boolean `false`, expected a string"},
    {"create", R"({"output":"srt","lang":"auto","path":"@wav","state":null})", "null", nullptr,
     {" INFO vocalith::command: task created: @wav"}},

    // delete: id is an integer as written, in the i32 range.
    {"delete", "{}", nullptr, "invalid args `id` for command `delete`: command delete missing required key id"},
    {"delete", R"({"id":7})", "null", nullptr, {" INFO vocalith::command: task deleted: 7"}},
    {"delete", R"({"id":0})", "null", nullptr, {" INFO vocalith::command: task deleted: 0"}},
    {"delete", R"({"id":-2147483648})", "null", nullptr, {" INFO vocalith::command: task deleted: -2147483648"}},
    {"delete", R"({"id":2147483647})", "null", nullptr, {" INFO vocalith::command: task deleted: 2147483647"}},
    {"delete", R"({"id":2147483648})", nullptr,
     "invalid args `id` for command `delete`: invalid value: integer `2147483648`, expected i32"},
    {"delete", R"({"id":-2147483649})", nullptr,
     "invalid args `id` for command `delete`: invalid value: integer `-2147483649`, expected i32"},
    {"delete", R"({"id":18446744073709551615})", nullptr,
     "invalid args `id` for command `delete`: invalid value: integer `18446744073709551615`, expected i32"},
    {"delete", R"({"id":7.0})", nullptr,
     "invalid args `id` for command `delete`: invalid type: floating point `7.0`, expected i32"},
    {"delete", R"({"id":1e3})", nullptr,
     "invalid args `id` for command `delete`: invalid type: floating point `1000.0`, expected i32"},
    {"delete", R"({"id":1.5})", nullptr,
     "invalid args `id` for command `delete`: invalid type: floating point `1.5`, expected i32"},
    {"delete", R"({"id":-0.0})", nullptr,
     "invalid args `id` for command `delete`: invalid type: floating point `-0.0`, expected i32"},
    {"delete", R"({"id":null})", nullptr, "invalid args `id` for command `delete`: invalid type: null, expected i32"},
    {"delete", R"({"id":"7"})", nullptr,
     "invalid args `id` for command `delete`: invalid type: string \"7\", expected i32"},
    {"delete", R"({"id":true})", nullptr,
     "invalid args `id` for command `delete`: invalid type: boolean `true`, expected i32"},
    {"delete", R"({"id":[7]})", nullptr, "invalid args `id` for command `delete`: invalid type: sequence, expected i32"},

    // save_config: an object or a two-element array; the Config changes only when it decodes.
    {"save_config", "{}", nullptr,
     "invalid args `config` for command `save_config`: command save_config missing required key config"},
    {"save_config", R"({"config":{"device":"CPU","model":"Base"}})", "null", nullptr, {},
     R"({"device":"CPU","model":"Base"})"},
    {"save_config", R"({"config":["CPU","Base"]})", "null", nullptr, {}, R"({"device":"CPU","model":"Base"})"},
    {"save_config", R"({"config":{"model":{"Small":null},"x":1,"device":""},"state":null})", "null", nullptr, {},
     R"({"device":"","model":"Small"})"},
    // Members in the order written: the first faulty one is named; of equal keys the last counts.
    {"save_config", R"({"config":{"model":"Nope","device":5}})", nullptr,
     "invalid args `config` for command `save_config`: unknown variant `Nope`, expected one of `Tiny`, `Base`, "
     "`Small`, `Medium`, `Large`, `Turbo`"},
    {"save_config", R"({"config":{"device":5,"model":"Base","device":"CPU"}})", "null", nullptr, {},
     R"({"device":"CPU","model":"Base"})"},
    {"save_config", R"({"config":true})", nullptr,
     "invalid args `config` for command `save_config`: invalid type: boolean `true`, expected struct Config"},
    {"save_config", R"({"config":null})", nullptr,
     "invalid args `config` for command `save_config`: invalid type: null, expected struct Config"},
    {"save_config", R"({"config":"CPU"})", nullptr,
     "invalid args `config` for command `save_config`: invalid type: string \"CPU\", expected struct Config"},
    {"save_config", R"({"config":[]})", nullptr,
     "invalid args `config` for command `save_config`: invalid length 0, expected struct Config with 2 elements"},
    {"save_config", R"({"config":["CPU"]})", nullptr,
     "invalid args `config` for command `save_config`: invalid length 1, expected struct Config with 2 elements"},
    {"save_config", R"({"config":["CPU","Base","x"]})", nullptr,
     "invalid args `config` for command `save_config`: invalid length 3, expected fewer elements in array"},
    {"save_config", R"({"config":[5]})", nullptr,
     "invalid args `config` for command `save_config`: invalid type: integer `5`, expected a string"},
    {"save_config", R"({"config":{"model":"Tiny"}})", nullptr,
     "invalid args `config` for command `save_config`: missing field `device`"},
    {"save_config", R"({"config":{"device":"CPU"}})", nullptr,
     "invalid args `config` for command `save_config`: missing field `model`"},
    {"save_config", R"({"config":{"device":"CPU","model":"tiny"}})", nullptr,
     "invalid args `config` for command `save_config`: unknown variant `tiny`, expected one of `Tiny`, `Base`, "
     "`Small`, `Medium`, `Large`, `Turbo`"},

    // The two openers take their text whole, the empty text included.
    {"open_url", R"({"url":""})", "null", nullptr},
    {"open_url", "{}", nullptr, "invalid args `url` for command `open_url`: command open_url missing required key url"},
    {"open_url", R"({"url":1.5})", nullptr,
     "invalid args `url` for command `open_url`: invalid type: floating point `1.5`, expected a string"},
    {"open_in_explorer", R"({"path":""})", "null", nullptr},
    {"open_in_explorer", R"({"url":"/tmp"})", nullptr,
     "invalid args `path` for command `open_in_explorer`: command open_in_explorer missing required key path"},
    {"open_in_explorer", R"({"path":null})", nullptr,
     "invalid args `path` for command `open_in_explorer`: invalid type: null, expected a string"},
};

// Each row runs in a fresh CommandTest fixture.
class DispatchTable : public CommandTest, public ::testing::WithParamInterface<Request> {};

TEST_P(DispatchTable, AnswersExactly) {
  const Request& r = GetParam();
  // The WAV lives in the process-wide folder, so it is made once and reused by later rows.
  const auto wav = world_dir() / "talk.wav";
  if (!std::filesystem::exists(wav)) make_wav(wav, 2);

  // The path is spliced in unescaped, so the rows rely on a temp path holding no quote or
  // backslash.
  auto got = invoke(r.command, replace_all(r.args, "@wav", wav.string()));

  if (r.answer) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(r.answer, json_text::dump(*got));
  } else {
    // On an unexpected success the answer's text is shown.
    ASSERT_FALSE(got) << json_text::dump(*got);
    EXPECT_EQ(r.rejection, got.error());
  }
  std::vector<std::string> log;
  for (const auto& line : r.log) log.push_back(replace_all(line, "@wav", wav.string()));
  // Rows without log lines expect none, which shows that a rejection writes nothing.
  EXPECT_EQ(log, take_log_lines());
  // Every row checks the Config, so a failed save_config must leave it unchanged.
  EXPECT_EQ(r.config_after, json_text::dump(config->lock()->to_json_value()));
}

// Makes one test per row of kRequests.
INSTANTIATE_TEST_SUITE_P(Requests, DispatchTable, ::testing::ValuesIn(kRequests));

// A rejected request never reaches the body: no task, no event, no line.
TEST_F(CommandTest, RejectedRequestChangesNothing) {
  const auto wav = world_dir() / "talk.wav";
  if (!std::filesystem::exists(wav)) make_wav(wav, 2);
  // Path and lang decode but output is 5, so the request is rejected only at the last key.
  ASSERT_FALSE(invoke("create", R"({"path":")" + wav.string() + R"(","lang":"auto","output":5})"));
  // 1.0 is a float literal and is refused even though its value is whole.
  ASSERT_FALSE(invoke("delete", R"({"id":1.0})"));
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(take_log_lines().empty());
}

// The system reads a name only up to a NUL: such a path names no file, and nothing is queued.
TEST_F(CommandTest, CreateOfAPathHoldingANulAddsNothing) {
  const auto wav = world_dir() / "talk.wav";
  if (!std::filesystem::exists(wav)) make_wav(wav, 2);
  auto got = invoke("create", R"({"path":")" + wav.string() + R"(\u0000.mp3","lang":"auto","output":"srt"})");
  ASSERT_FALSE(got);
  EXPECT_EQ("No such file or directory (os error 2)", got.error());
  // Neither a task nor a log line follows the rejection.
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(take_log_lines().empty());
}

// get_tasks answers every task with its members in order; read_config exactly two members.
TEST_F(CommandTest, AnswersCarryTheRecords) {
  // A folder name with a space checks that the path is stored and answered exactly as given.
  const auto wav = env.root() / "a b" / "talk.wav";
  make_wav(wav, 3);
  const std::string args = R"({"path":")" + wav.string() + R"(","lang":"auto","output":"srt"})";
  ASSERT_TRUE(invoke("create", args));
  ASSERT_TRUE(invoke("create", args));
  auto list = invoke("get_tasks", "{}");
  ASSERT_TRUE(list);
  const std::string task = R"("name":"talk.wav","path":")" + wav.string() +
                           R"(","lang":"auto","duration":3,"output":"srt","status":"Wait"})";
  // Members appear in the order id, name, path, lang, duration, output, status. The duration 3
  // comes from the 3-second file, and the status is the string "Wait".
  EXPECT_EQ("[{\"id\":1," + task + ",{\"id\":2," + task + "]", json_text::dump(*list));

  auto cfg = invoke("read_config", "{}");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->is_object());
  // No save has run, so the answer is the starting Config.
  EXPECT_EQ(kDefaultConfig, json_text::dump(*cfg));
}

// The managed values are in place before the first request; should one be missing, the call
// is answered with null and the log says why.
TEST_F(CommandTest, MissingManagedValueAnswersNullAndLogs) {
  // Removes the Config for this test only; the fixture's destructor clears it again.
  app->manage<command::ConfigState>(nullptr);
  auto got = invoke("read_config", "{}");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  // The request is answered with null rather than rejected, and one ERROR line names the command.
  EXPECT_EQ(std::vector<std::string>{"ERROR vocalith::command: command read_config: the managed Config is not in place"},
            take_log_lines());
}

}  // namespace
}  // namespace vocalith::testing
