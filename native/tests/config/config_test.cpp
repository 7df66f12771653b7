/*
 * Checks how Config is decoded from JSON text and from values already parsed, how Model names map
 * to model files, how json_text describes and writes values, and how Config::load and save treat
 * the settings file. Decoding tables pair each parse_json error, which ends with a line and
 * column, with the from_command_arg error for the same record, which has none. Each file test
 * builds a fresh TempEnv, puts a file, link, FIFO, folder or full filesystem at vocalith.json or
 * at the save's temporary name, and then checks both the returned result and what is left in the
 * folder. Guards that lower a file size limit, ignore a signal or drop a capability undo this in
 * their destructors, so each save they cover runs in its own block and its result is checked after
 * the block.
 */
#include "config/config.hpp"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support/fifo_guard.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_env.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

// The message for a lower-case model name: rows in the file form append the position to it, and
// rows in the value form use it unchanged.
const char kUnknownTiny[] =
    "unknown variant `tiny`, expected one of `Tiny`, `Base`, `Small`, `Medium`, `Large`, `Turbo`";

// Turns a parse_json result into one string so a table can compare it: the marker "(accepted)" on
// success, otherwise the error text with its position.
std::string parse_error(std::string_view text) {
  auto parsed = Config::parse_json(text);
  return parsed ? "(accepted)" : parsed.error().to_string();
}

// Like parse_error but for from_command_arg. The text is parsed by nlohmann first, so it must
// already be valid JSON, or json::parse throws before Config sees it.
std::string arg_error(std::string_view text) {
  auto decoded = Config::from_command_arg(json::parse(text));
  return decoded ? "(accepted)" : decoded.error().to_string();
}

// One faulty record, tried both as file text and as a parsed argument. The two errors can differ
// because the reader stops at the first token it can't use, while the value form reports the type
// it found.
struct BadRecord {
  const char* file_text;
  std::string file_error;  // with its position
  const char* value_text;  // nullptr where a parsed value can't hold the fault
  // Compared only when value_text is set; empty otherwise.
  std::string value_error;
};

// Where the model is neither a string nor a one-key map, the text reader reports "expected value"
// at the token it refuses, while the value form names the type. A map whose value is not null is
// refused the same way in both forms.
TEST(ConfigDecoding, RefusesEveryBadRecordInBothForms) {
  // Columns count the characters consumed up to the fault. In the first row, {"model":"Tiny"} has
  // 16 characters, and the missing `device` is only known at the closing brace, column 16. In the
  // third row the space before the second colon moves the report to column 23, one past the key's
  // closing quote.
  const std::vector<BadRecord> cases = {
      {R"({"model":"Tiny"})", "missing field `device` at line 1 column 16", R"({"model":"Tiny"})",
       "missing field `device`"},
      {R"({"device":"GPU"})", "missing field `model` at line 1 column 16", R"({"device":"GPU"})",
       "missing field `model`"},
      {R"({"device":"a","device" :"b","model":"Tiny"})", "duplicate field `device` at line 1 column 23", nullptr, ""},
      {R"({"model":"Tiny","model":"Base"})", "duplicate field `model` at line 1 column 23", nullptr, ""},
      {R"({"device":5,"model":"Tiny"})", "invalid type: integer `5`, expected a string at line 1 column 11",
       R"({"device":5,"model":"Tiny"})", "invalid type: integer `5`, expected a string"},
      {R"({"device":"GPU","model":"tiny"})", std::string(kUnknownTiny) + " at line 1 column 30",
       R"({"device":"GPU","model":"tiny"})", kUnknownTiny},
      {R"({"device":"GPU","model":5})", "expected value at line 1 column 25", R"({"device":"GPU","model":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"device":"GPU","model":null})", "expected value at line 1 column 25",
       R"({"device":"GPU","model":null})", "invalid type: null, expected string or map"},
      {R"({"device":"GPU","model":{"Tiny":null,"Base":null}})", "expected value at line 1 column 36",
       R"({"device":"GPU","model":{"Tiny":null,"Base":null}})", "invalid value: map, expected map with a single key"},
      {R"({"device":"GPU","model":{}})", "expected value at line 1 column 26", R"({"device":"GPU","model":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"device":"GPU","model":{"Small":5}})", "invalid type: integer `5`, expected unit at line 1 column 34",
       R"({"device":"GPU","model":{"Small":5}})", "invalid type: integer `5`, expected unit"},
      {"[]", "invalid length 0, expected struct Config with 2 elements at line 1 column 2", "[]",
       "invalid length 0, expected struct Config with 2 elements"},
      {R"(["GPU"])", "invalid length 1, expected struct Config with 2 elements at line 1 column 7", R"(["GPU"])",
       "invalid length 1, expected struct Config with 2 elements"},
      {R"(["GPU","Tiny","x"])", "trailing characters at line 1 column 15", R"(["GPU","Tiny","x"])",
       "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4", "null",
       "invalid type: null, expected struct Config"},
      {R"({"device":"GPU","model":"Tiny"}{})", "trailing characters at line 1 column 32", nullptr, ""},
      {"", "EOF while parsing a value at line 1 column 0", nullptr, ""},
      {" \n\t ", "EOF while parsing a value at line 2 column 2", nullptr, ""},
      // Members are decoded in the order written; absent ones are reported only at the end.
      {R"({"model":"tiny"})", std::string(kUnknownTiny) + " at line 1 column 15", R"({"model":"tiny"})",
       kUnknownTiny},
      {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2", R"([5])",
       "invalid type: integer `5`, expected a string"},
      {R"(["GPU",5,7])", "expected value at line 1 column 8", R"(["GPU",5,7])",
       "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.file_error, parse_error(c.file_text)) << c.file_text;
    // Rows whose fault only text can carry, such as a duplicate key, trailing text or empty input,
    // skip the value form.
    if (c.value_text) {
      EXPECT_EQ(c.value_error, arg_error(c.value_text)) << c.value_text;
    }
  }
}

// Syntax faults that only the text reader meets. Each column is where reading stopped: in
// {"device" "GPU"}, column 11 is the opening quote of "GPU", found where a colon was required. A
// text with bytes before its opening brace is refused at column 1.
TEST(ConfigDecoding, ReaderRefusesMalformedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF{\"device\":\"GPU\",\"model\":\"Tiny\"}", "expected value at line 1 column 1"},
      {"{\n  \"device\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
      {R"({"device" "GPU"})", "expected `:` at line 1 column 11"},
      {R"({"device":"GPU" "model":"Tiny"})", "expected `,` or `}` at line 1 column 17"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"device":"GPU")", "EOF while parsing an object at line 1 column 15"},
      {R"({"device":"GPU","model":"Tiny",})", "trailing comma at line 1 column 32"},
      {R"(["GPU","Tiny",])", "trailing comma at line 1 column 15"},
      {R"(["GPU" "Tiny"])", "expected `,` or `]` at line 1 column 8"},
      {"{\"device\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {R"({"device":"\x"})", "invalid escape at line 1 column 13"},
      {R"({"device":"GPU)", "EOF while parsing a string at line 1 column 14"},
      {R"({"device":tru})", "expected ident at line 1 column 14"},
      {R"({"device":-x})", "invalid number at line 1 column 12"},
      {R"({"device":1e999})", "number out of range at line 1 column 15"},
      {R"({"device":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {R"({"device":"GPU","model":{"Tiny":null)", "EOF while parsing an object at line 1 column 36"},
      {R"("GPU")", "invalid type: string \"GPU\", expected struct Config at line 1 column 5"},
      {"Tiny", "expected value at line 1 column 1"},
      {"tiny", "expected ident at line 1 column 2"},
      // A member of no meaning is skipped, but it must be well-formed.
      {R"({"device":"GPU","model":"Tiny","x":01})", "invalid number at line 1 column 37"},
      {R"({"device":"GPU","model":"Tiny","x":[1,}})", "expected value at line 1 column 39"},
      {R"({"device":"GPU","model":"Tiny","x":{"a" 1}})", "expected `:` at line 1 column 41"},
      {R"({"device":"GPU","model":"Tiny","x":[[1])", "EOF while parsing a list at line 1 column 39"},
  };
  // Each row uses only the text form; the position is part of the compared message.
  for (const auto& [text, error] : cases) EXPECT_EQ(error, parse_error(text)) << text;
}

// The accepted forms are: members in any order with blanks around them, unknown members of any
// shape (which are skipped), the two-element array, a one-key map with a null value for the model,
// an empty device, and escapes in keys as well as values. A surrogate pair decodes to one
// four-byte UTF-8 character.
TEST(ConfigDecoding, AcceptsEveryFormOfTheRecord) {
  const std::vector<std::pair<std::string, Config>> file_cases = {
      {R"({"device":"GPU","model":"Tiny"})", Config{"GPU", Model::Tiny}},
      {" {\r\n\t\"model\" : \"Large\" ,\n  \"device\" : \"CPU\"\n}\n", Config{"CPU", Model::Large}},
      {R"({"device":"GPU","extra":[1,-2.5e3,{"a":null},true,"s\"\u00e9"],"model":"Turbo"})",
       Config{"GPU", Model::Turbo}},
      {R"(["CPU","Base"])", Config{"CPU", Model::Base}},
      {R"({"device":"","model":{ "Small" : null }})", Config{"", Model::Small}},
      {R"({"dev\u0069ce":"\ud83d\ude00\/","model":"Medium"})", Config{"\xF0\x9F\x98\x80/", Model::Medium}},
  };
  for (const auto& [text, expected] : file_cases) {
    auto parsed = Config::parse_json(text);
    // gtest only builds the streamed message when the assertion fails, so error() is read only
    // from a refused result.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().to_string();
    EXPECT_EQ(expected, *parsed) << text;
  }
  // The value form also skips unknown members and takes members in any order.
  EXPECT_EQ(Config({"CPU", Model::Small}),
            *Config::from_command_arg(json::parse(R"({"model":{"Small":null},"x":1,"device":"CPU"})")));
  EXPECT_EQ(Config({"CPU", Model::Base}), *Config::from_command_arg(json::parse(R"(["CPU","Base"])")));
  // A null value inside the model map counts as unit, but 0 does not. Column 34 is the 0 that
  // follows "Small":.
  EXPECT_EQ("invalid type: integer `0`, expected unit at line 1 column 34",
            parse_error(R"({"device":"GPU","model":{"Small":0}})"));
  EXPECT_EQ("invalid type: integer `0`, expected unit", arg_error(R"({"device":"GPU","model":{"Small":0}})"));
}

// Kinds that the value form meets at the top level or inside a member. A whole-number float keeps
// its point in the description, as 7.0 does here.
TEST(ConfigDecoding, RefusesArgumentsOfOtherKinds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x")", "invalid type: string \"x\", expected struct Config"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
      {"7.0", "invalid type: floating point `7.0`, expected struct Config"},
      {"-3", "invalid type: integer `-3`, expected struct Config"},
      {R"({"device":"GPU","model":[]})", "invalid type: sequence, expected string or map"},
      {R"({"device":{},"model":"Tiny"})", "invalid type: map, expected a string"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error, arg_error(text)) << text;
}

// Lookup is exact, with no case folding or trimming, and the error quotes the given name verbatim,
// even an empty one.
TEST(ModelName, MatchesOnlyTheSixNamesExactly) {
  for (const char* name : {"tiny", "TINY", " Tiny", "Tiny ", ""}) {
    auto m = Model::from_name(name);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(fmt::format("unknown variant `{}`, expected one of `Tiny`, `Base`, `Small`, `Medium`, `Large`, "
                          "`Turbo`",
                          name),
              m.error().to_string());
  }
  // Large and Turbo map to large-v3 files, so for them the file name is not simply the lower-cased
  // name.
  const std::vector<std::tuple<const char*, Model, const char*>> table = {
      {"Tiny", Model::Tiny, "ggml-tiny.bin"},         {"Base", Model::Base, "ggml-base.bin"},
      {"Small", Model::Small, "ggml-small.bin"},      {"Medium", Model::Medium, "ggml-medium.bin"},
      {"Large", Model::Large, "ggml-large-v3.bin"},   {"Turbo", Model::Turbo, "ggml-large-v3-turbo.bin"},
  };
  // Round trip for each model: name to model, model back to the same name, its file name, and the
  // JSON string written for it.
  for (const auto& [name, model, file] : table) {
    EXPECT_EQ(model, *Model::from_name(name));
    EXPECT_EQ(name, model.name());
    EXPECT_EQ(file, Model::file_name(model));
    EXPECT_EQ(json(name), model.to_json_value());
  }
}

// The file form is compact, with device before model and no trailing newline.
TEST(ConfigEncoding, WritesTheCompactFileForm) {
  const std::string text = Config::default_().to_json_text();
  EXPECT_EQ(R"({"device":"GPU","model":"Tiny"})", text);
  // One brace, 8 for the quoted key, a colon, 5 for "GPU", a comma, 7 for the quoted key, a colon,
  // 6 for "Tiny" and the closing brace: 31 bytes.
  EXPECT_EQ(31u, text.size());
  // to_json_text and dumping to_json_value give the same bytes.
  EXPECT_EQ(text, json_text::dump(Config::default_().to_json_value()));

  // Quote, backslash, tab, U+0001, a non-ASCII letter, and the characters left as they are.
  const Config odd{"q\"b\\t\tx\x01\xC3\xA9/\x7F\b\f\n\r\x1F", Model::Small};
  const std::string written = odd.to_json_text();
  EXPECT_EQ("{\"device\":\"q\\\"b\\\\t\\tx\\u0001\xC3\xA9/\x7F\\b\\f\\n\\r\\u001f\",\"model\":\"Small\"}", written);
  EXPECT_EQ(written, json_text::dump(odd.to_json_value()));
  // Reading the written text back gives an equal Config, so the escaping round-trips.
  EXPECT_EQ(odd, *Config::parse_json(written));
}

TEST(JsonText, DescribesFoundValues) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), "null"},
      {json(false), "boolean `false`"},
      {json(-5), "integer `-5`"},
      {json(18446744073709551615u), "integer `18446744073709551615`"},
      {json(7.0), "floating point `7.0`"},
      {json(-0.0), "floating point `-0.0`"},
      {json(1.5), "floating point `1.5`"},
      {json(0.1), "floating point `0.1`"},
      {json(123456.789), "floating point `123456.789`"},
      {json(1e15), "floating point `1000000000000000.0`"},
      {json(1e16), "floating point `1e16`"},
      {json(1e21), "floating point `1e21`"},
      {json(1.5e300), "floating point `1.5e300`"},
      {json(0.0001), "floating point `0.0001`"},
      {json(1.234e-5), "floating point `0.00001234`"},
      {json(1e-7), "floating point `1e-7`"},
      {json(2.5e-10), "floating point `2.5e-10`"},
      {json("a\"b\\c\td\n\x01\x7F\xC3\xA9'"), "string \"a\\\"b\\\\c\\td\\n\\u{1}\\u{7f}\xC3\xA9'\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text, json_text::describe_found(value)) << value.dump();
  // invalid_type joins the description of what was found with the expected kind; the text reader
  // adds a position after it.
  EXPECT_EQ("invalid type: integer `5`, expected unit", json_text::invalid_type(json(5), "unit"));
}

// Keys keep insertion order because the type is ordered_json. 1e21 is written as is, and each of
// the two bad bytes in the string becomes the same three-byte sequence.
TEST(JsonText, DumpsCompactlyInInsertionOrder) {
  json value = json::object();
  value["z"] = json::array({1, -2, 2.5, 1e21, nullptr, true});
  value["a"] = std::string("bad \xFF\xC3 byte");
  value["m"] = json::object();
  EXPECT_EQ("{\"z\":[1,-2,2.5,1e21,null,true],\"a\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\",\"m\":{}}",
            json_text::dump(value));
}

// --- the file -------------------------------------------------------------------------------

fs::path config_file(const TempEnv& env) { return env.home() / "vocalith.json"; }

// Sorted so comparisons don't depend on directory order. Files and folders are listed alike, but
// only at the top level.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// When the file is absent, load returns the default, writes it in the compact form, and leaves
// nothing else, such as a temporary file, in the home.
TEST(ConfigLoad, WritesAndReturnsTheDefaultWhenTheFileIsAbsent) {
  TempEnv env;
  auto config = Config::load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(Config::default_(), *config);
  EXPECT_EQ(R"({"device":"GPU","model":"Tiny"})", read_file(config_file(env)));
  EXPECT_EQ(std::vector<std::string>{"vocalith.json"}, names_in(env.home()));
}

// A file in another accepted form is read as it is and never rewritten by load.
TEST(ConfigLoad, ReadsAnyAcceptedFormAndDoesNotWriteItBack) {
  TempEnv env;
  const std::string text = "{\n  \"model\": \"Base\",\n  \"extra\": 12,\n  \"device\": \"CPU\"\n}\n";
  write_file(config_file(env), text);
  auto config = Config::load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(Config({"CPU", Model::Base}), *config);
  EXPECT_EQ(text, read_file(config_file(env)));

  // Only an explicit save rewrites the file, dropping the unknown member and the layout.
  ASSERT_TRUE(config->save());
  EXPECT_EQ(R"({"device":"CPU","model":"Base"})", read_file(config_file(env)));
}

// A file that can't be used is reported with the reader's message and left untouched, never
// replaced by the default. Bad UTF-8 is reported without a position.
TEST(ConfigLoad, ReportsFilesItCannotUse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"device=GPU", "expected value at line 1 column 1"},
      {R"({"device":"GPU","model":"Huge"})",
       "unknown variant `Huge`, expected one of `Tiny`, `Base`, `Small`, `Medium`, `Large`, `Turbo` at line 1 "
       "column 30"},
      {"{\"device\":\"\xFF\",\"model\":\"Tiny\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    // A fresh TempEnv for each row, so one row's file can't reach the next.
    TempEnv env;
    write_file(config_file(env), text);
    auto config = Config::load();
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(error, config.error().message);
    EXPECT_EQ(text, read_file(config_file(env)));
  }
}

// A FIFO would block the start and a device may never end; no settings file comes near 1 MiB.
// None of them is read, and each is left as it is.
TEST(ConfigLoad, RefusesWhatIsNotARegularFileOrIsTooLarge) {
  // Three things at the file's name that load must refuse without reading them.
  enum Kind { kFifo, kLinkToZero, kLarge };
  const struct {
    Kind kind;
    const char* name;
    const char* problem;
  } cases[] = {
      {kFifo, "a FIFO", "is not a regular file"},
      {kLinkToZero, "a link to /dev/zero", "is not a regular file"},
      {kLarge, "1 MiB and 1 byte", "is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempEnv env;
    const fs::path file = config_file(env);
    std::optional<testing::FifoGuard> fifo;
    // fired() later shows whether the load waited at the FIFO until the guard's 5-second timeout.
    if (c.kind == kFifo) fifo.emplace(file, std::chrono::seconds(5));
    // A link whose target is a device that never ends.
    if (c.kind == kLinkToZero) fs::create_symlink("/dev/zero", file);
    if (c.kind == kLarge) {
      write_file(file, R"({"device":"GPU","model":"Tiny"})");
      // resize_file pads the file with zero bytes to 1 MiB plus one. The expected message shows
      // that the size refuses it before any parse.
      fs::resize_file(file, (1 << 20) + 1);
    }
    auto config = Config::load();
    ASSERT_FALSE(config);
    // The message names the full path and the reason for refusal.
    EXPECT_EQ(fmt::format("the configuration file {} {}", file.string(), c.problem), config.error().message);
    if (fifo) {
      EXPECT_FALSE(fifo->fired()) << "the start waited at the FIFO";
    }
    // Nothing was replaced: the FIFO, the link and the oversized file are still there.
    EXPECT_EQ(c.kind == kFifo, fs::is_fifo(file));
    EXPECT_EQ(c.kind == kLinkToZero, fs::is_symlink(file));
    if (c.kind == kLarge) {
      EXPECT_EQ((1u << 20) + 1, fs::file_size(file));
    }
  }
  // 1 MiB itself still loads.
  TempEnv env;
  // 31 bytes of record plus (1 << 20) - 31 spaces makes exactly 1 MiB, the largest size that still
  // loads. Trailing blanks are allowed.
  write_file(config_file(env), R"({"device":"GPU","model":"Base"})" + std::string((1 << 20) - 31, ' '));
  ASSERT_EQ(std::uintmax_t(1) << 20, fs::file_size(config_file(env)));
  auto config = Config::load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(Config({"GPU", Model::Base}), *config);
}

// A folder at the name gives the system's error text with its number, 21, rather than the "not a
// regular file" message, and the folder stays.
TEST(ConfigLoad, RefusesAFolderOfTheFileName) {
  TempEnv env;
  fs::create_directory(config_file(env));
  auto config = Config::load();
  ASSERT_FALSE(config);
  EXPECT_EQ("Is a directory (os error 21)", config.error().message);
  EXPECT_TRUE(fs::is_directory(config_file(env)));
}

// The HOME name contains a byte that isn't UTF-8. save refuses before creating anything, and the
// message shows the path with that byte replaced. load fails too and creates nothing.
TEST(ConfigSave, RefusesAPathThatIsNotUtf8BeforeTouchingAnyFile) {
  TempEnv env;
  const fs::path home = env.root() / "h\xFF";
  fs::create_directory(home);
  env.set("HOME", home.string());
  auto saved = Config::default_().save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(fmt::format("the configuration file's path is not valid UTF-8: \"{}/h\xEF\xBF\xBD/vocalith.json\"",
                        env.root().string()),
            saved.error().message);
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(Config::load());
  EXPECT_TRUE(fs::is_empty(home));
}

// Writes beyond `limit` bytes fail with EFBIG while the guard lives.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so a write past the limit returns EFBIG
  // instead of killing the test process. Only the soft limit changes, which lets the destructor
  // raise it again.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit is restored before the handler, so the signal is still ignored for as long as the
  // low limit holds.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// A 10-byte limit lets the temporary file be created but not hold the 32-byte Large record. The
// save must report EFBIG (27), keep the previous file, and remove its own temporary file.
TEST(ConfigSave, AFailedWriteLeavesThePreviousFileWhole) {
  TempEnv env;
  const std::string previous = R"({"device":"CPU","model":"Medium"})";
  write_file(config_file(env), previous);
  // Declared outside the block so it outlives the guard and is checked with the normal limit back
  // in place.
  Result<void> saved;
  {
    FileSizeLimit limit(10);
    saved = Config{"GPU", Model::Large}.save();
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ("File too large (os error 27)", saved.error().message);
  EXPECT_EQ(previous, read_file(config_file(env)));
  EXPECT_EQ(std::vector<std::string>{"vocalith.json"}, names_in(env.home()));
}

// A non-empty folder at the file's name makes the final rename fail with EISDIR, because a file
// can't replace a folder. The temporary file written before the rename must be removed.
TEST(ConfigSave, AFailedReplaceLeavesNoTemporaryFile) {
  TempEnv env;
  fs::create_directories(config_file(env) / "inside");
  auto saved = Config::default_().save();
  ASSERT_FALSE(saved);
  EXPECT_EQ("Is a directory (os error 21)", saved.error().message);
  EXPECT_TRUE(fs::is_directory(config_file(env) / "inside"));
  EXPECT_EQ(std::vector<std::string>{"vocalith.json"}, names_in(env.home()));
}

// Takes root's power to write where modes forbid it (CAP_DAC_OVERRIDE) out of the effective set
// while it lives, so that a folder of mode 0555 refuses this process as it refuses a user.
class ModesBindRoot {
 public:
  // With version 3, capabilities come in two 32-bit words, and CAP_DAC_OVERRIDE lies in the first.
  // Only its effective bit is cleared, so the permitted set still holds it and the destructor's
  // capset can raise it again.
  ModesBindRoot() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ::syscall(SYS_capset, &header_, lowered);
  }
  ~ModesBindRoot() { ::syscall(SYS_capset, &header_, saved_); }
  // Not copyable, so only one object restores the saved sets.
  ModesBindRoot(const ModesBindRoot&) = delete;
  ModesBindRoot& operator=(const ModesBindRoot&) = delete;

 private:
  // A pid of 0 in the header means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// Where the folder refuses a file beside it, the file is rewritten in place, keeping its mode;
// a longer old text is cut to the new length. A ramfs has no way to reserve the new length.
TEST(ConfigSave, RewritesInPlaceWhereTheFolderRefusesATemporaryFile) {
  // The same steps run on the tests' disk and on a ramfs mounted over the home. The ramfs case is
  // skipped where it can't be mounted.
  for (const bool on_ramfs : {false, true}) {
    SCOPED_TRACE(on_ramfs ? "on a ramfs" : "on the tests' disk");
    TempEnv env;
    std::optional<testing::SmallTmpfs> ramfs;
    if (on_ramfs) {
      ramfs.emplace(env.home(), "", "ramfs");
      if (!ramfs->mounted()) GTEST_SKIP() << ramfs->why_not();
    }
    write_file(config_file(env), R"({"device":"CPU","model":"Medium"})");
    ::chmod(config_file(env).c_str(), 0640);
    ::chmod(env.home().c_str(), 0555);
    // Comparing st_ino before and after shows whether the same inode was rewritten rather than
    // replaced.
    struct stat before {}, after {};
    ::stat(config_file(env).c_str(), &before);
    // saved is checked only after the folder gets 0755 back, so a failed assertion doesn't leave a
    // read-only folder that TempEnv can't clean.
    Result<void> saved;
    {
      // Without this, a test process running as root would create the temporary file despite mode
      // 0555 and never reach the rewrite in place.
      ModesBindRoot as_a_user;
      saved = Config{"GPU", Model::Small}.save();
    }
    ::chmod(env.home().c_str(), 0755);
    ASSERT_TRUE(saved) << saved.error().message;
    ::stat(config_file(env).c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten in place";
    // The old 33-byte Medium record is one byte longer than the 32-byte Small record, so an exact
    // match shows the leftover byte was cut off.
    EXPECT_EQ(R"({"device":"GPU","model":"Small"})", read_file(config_file(env)));
    // Mode 0640 (owner read and write, group read) is kept.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
              fs::status(config_file(env)).permissions());
    EXPECT_EQ(std::vector<std::string>{"vocalith.json"}, names_in(env.home()));
  }
}

// Any other refusal of the temporary file fails the save and leaves the file alone.
TEST(ConfigSave, OnlyAFolderThatRefusesPermissionLeadsToARewriteInPlace) {
  TempEnv env;
  const std::string previous = R"({"device":"CPU","model":"Medium"})";
  write_file(config_file(env), previous);
  // The save's temporary name is vocalith.json.<pid>.tmp. A folder there makes creating it fail
  // with EISDIR, not a permission error.
  const std::string blocked = fmt::format("vocalith.json.{}.tmp", ::getpid());
  fs::create_directory(env.home() / blocked);
  auto saved = Config{"GPU", Model::Small}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ("Is a directory (os error 21)", saved.error().message);
  EXPECT_EQ(previous, read_file(config_file(env)));
  // The planted folder is neither removed nor written into.
  EXPECT_EQ((std::vector<std::string>{"vocalith.json", blocked}), names_in(env.home()));
}

// HOME on a tmpfs of 1 MiB and 64 inodes; a 20,000-character device can't fit.
TEST(ConfigSave, AFullDiskLeavesThePreviousFileWhole) {
  const struct {
    const char* name;
    bool inodes_full;
    bool folder_refuses;  // a read-only folder: the rewrite in place
  } cases[] = {
      {"blocks full", false, false},
      {"blocks and inodes full", true, false},
      {"blocks full, in place", false, true},
  };
  const std::string previous = R"({"device":"CPU","model":"Medium"})";
  const Config big{std::string(20000, 'd'), Model::Large};
  for (const auto& c : cases) {
    TempEnv env;
    testing::SmallTmpfs disk(env.home());
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    write_file(config_file(env), previous);
    // The disk is filled after the previous file is written, so that file stays whole and
    // readable.
    disk.fill_blocks();
    if (c.inodes_full) disk.fill_inodes();
    if (c.folder_refuses) ::chmod(env.home().c_str(), 0555);
    Result<void> saved;
    {
      std::optional<ModesBindRoot> as_a_user;
      // The capability is dropped only in the in-place case, where the folder must refuse the
      // temporary file.
      if (c.folder_refuses) as_a_user.emplace();
      saved = big.save();
    }
    ASSERT_FALSE(saved) << c.name;
    // Every case reports ENOSPC (28), whether it fails on blocks or inodes, and whether the file
    // is rewritten through a temporary file or in place.
    EXPECT_EQ("No space left on device (os error 28)", saved.error().message) << c.name;
    EXPECT_EQ(previous, read_file(config_file(env))) << c.name;
    auto names = names_in(env.home());
    // No file ending in .tmp may remain.
    EXPECT_EQ(names.end(), std::find_if(names.begin(), names.end(), [](const std::string& n) {
                return n.ends_with(".tmp");
              })) << c.name;

    // With room again the same save goes through.
    ::chmod(env.home().c_str(), 0755);
    // Everything but the settings file is removed, which frees the space that filled the disk.
    for (const auto& name : names)
      if (name != "vocalith.json") fs::remove(env.home() / name);
    ASSERT_TRUE(big.save()) << c.name;
    EXPECT_EQ(big.to_json_text(), read_file(config_file(env))) << c.name;
  }
}

// Ids that no process can have: above the largest the kernel gives.
pid_t unused_pid(int above) { return pid_t(std::stol(read_file("/proc/sys/kernel/pid_max")) + above); }

// Only a leftover named vocalith.json.<decimal pid>.tmp, with no live process for that pid, is
// removed. A running pid, a leading zero, an added suffix, a non-digit, another base name and a
// folder all stay.
TEST(ConfigSave, RemovesLeftoversOfSavesWhoseProcessIsGone) {
  TempEnv env;
  const pid_t dead = unused_pid(1);
  const pid_t dead_too = unused_pid(2);
  const std::string leftover = fmt::format("vocalith.json.{}.tmp", dead);
  const std::vector<std::string> kept_files = {
      fmt::format("vocalith.json.{}.tmp", ::getppid()),  // a process that runs
      "vocalith.json.tmp",
      fmt::format("vocalith.json.0{}.tmp", dead),
      fmt::format("vocalith.json.{}.tmp.old", dead),
      fmt::format("vocalith.json.{}x.tmp", dead),
      fmt::format("other.json.{}.tmp", dead),
  };
  const std::string kept_folder = fmt::format("vocalith.json.{}.tmp", dead_too);
  write_file(env.home() / leftover, std::string(300000, '{'));
  for (const auto& name : kept_files) write_file(env.home() / name, "{}");
  fs::create_directory(env.home() / kept_folder);

  // This save runs the cleanup. Afterwards the home holds the kept files, the kept folder and the
  // new settings file.
  ASSERT_TRUE(Config::default_().save());
  std::vector<std::string> expected = kept_files;
  expected.push_back(kept_folder);
  expected.push_back("vocalith.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, names_in(env.home()));
  EXPECT_EQ(R"({"device":"GPU","model":"Tiny"})", read_file(config_file(env)));
}

// While it lives, a write to a FIFO whose reader has gone fails with EPIPE instead of ending the tests.
struct SigpipeIgnored {
  // Set when the guard is made, so SIGPIPE is ignored from its start and the previous handler
  // comes back at its end.
  sighandler_t saved = ::signal(SIGPIPE, SIG_IGN);
  ~SigpipeIgnored() { ::signal(SIGPIPE, saved); }
};

// Whatever stands at the save's own temporary name is not written through: a link is not
// followed, a FIFO not opened (it would block the save for ever).
TEST(ConfigSave, WritesANewTemporaryFileWhateverStandsAtItsName) {
  enum Planted { kLinkToAFile, kLinkToNowhere, kFifo };
  for (const Planted planted : {kLinkToAFile, kLinkToNowhere, kFifo}) {
    // The label array is indexed by the enum, so the labels must stay in the enum's order.
    SCOPED_TRACE((std::array{"a link to a file", "a link to nowhere", "a FIFO"}[planted]));
    TempEnv env;
    const fs::path temp = env.home() / fmt::format("vocalith.json.{}.tmp", ::getpid());
    const fs::path other = env.root() / "other.txt";
    std::optional<testing::FifoGuard> fifo;
    if (planted == kLinkToAFile) write_file(other, "precious");
    // Either a FIFO or a link to other. other exists only in the link-to-a-file case, so the link
    // to nowhere points at the same missing path.
    if (planted == kFifo) fifo.emplace(temp, std::chrono::seconds(5));
    else fs::create_symlink(other, temp);

    Result<void> saved;
    {
      // If the save did open the FIFO and its reader went away, the write would fail with EPIPE
      // instead of ending the tests.
      SigpipeIgnored if_the_fifo_is_opened;
      saved = Config{"CPU", Model::Base}.save();
    }
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_FALSE(fs::is_symlink(config_file(env)));
    EXPECT_EQ(R"({"device":"CPU","model":"Base"})", read_file(config_file(env)));
    // The link's target is not removed, not written, and not created where it was absent.
    EXPECT_EQ(planted == kLinkToAFile, fs::exists(other));
    if (planted == kLinkToAFile) {
      EXPECT_EQ("precious", read_file(other));
    }
    // The planted link or FIFO has gone from the home as well.
    EXPECT_EQ(std::vector<std::string>{"vocalith.json"}, names_in(env.home()));
    if (fifo) {
      EXPECT_FALSE(fifo->fired()) << "the save waited at the FIFO";
    }
  }
}

// The settings name is a relative link into another folder. save writes through to the target,
// keeps the link and the target's 0600 mode, and leaves no temporary file beside the target.
TEST(ConfigSave, KeepsALinkedFileLinkedAndItsMode) {
  TempEnv env;
  const fs::path real = env.root() / "dotfiles" / "vocalith.json";
  fs::create_directories(real.parent_path());
  write_file(real, "{}");
  ::chmod(real.c_str(), 0600);
  // A relative target is resolved from the link's own folder, the home.
  fs::create_symlink("../dotfiles/vocalith.json", config_file(env));

  ASSERT_TRUE((Config{"CPU", Model::Turbo}.save()));
  EXPECT_TRUE(fs::is_symlink(config_file(env)));
  EXPECT_EQ(R"({"device":"CPU","model":"Turbo"})", read_file(real));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(real).permissions());
  EXPECT_EQ(std::vector<std::string>{"vocalith.json"}, names_in(real.parent_path()));
}

}  // namespace
}  // namespace vocalith
