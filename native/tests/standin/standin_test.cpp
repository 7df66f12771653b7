// The stand-in recogniser keeps the promises the worker's tests rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner/process.hpp"
#include "support/temp_env.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

// The folder of this test binary, found through /proc/self/exe, is where the whisper program is
// looked for.
const fs::path kStandin = fs::canonical("/proc/self/exe").parent_path() / "whisper";

class Standin : public ::testing::Test {
 protected:
  // Each test writes a fresh model and input under its own root; the cases below use the input
  // file as a model and the model file as audio, and expect both to fail.
  void SetUp() override {
    write_file(model_, testing::kModelBytes);
    write_file(input_, testing::kWavBytes);
  }
  Result<void> run(std::vector<std::string> args) {
    return runner::run_program(kStandin, args, "exit code");
  }
  TempEnv env_;
  // The space in the input's name checks that arguments pass unsplit: the outputs and the log hold
  // it verbatim.
  std::string model_ = (env_.root() / "m.bin").string(),
              input_ = (env_.root() / "a b.wav").string();
  std::string base_ = (env_.root() / "out").string();
};

TEST_F(Standin, WritesEachFormatAndLogsItsArguments) {
  // The log is appended once per run, so the two runs below give two JSON lines.
  env_.set("VOCALITH_STANDIN_LOG", (env_.root() / "log").string());
  ASSERT_TRUE(run({"-m", model_, "-f", input_, "-l", "auto", "-osrt", "-of", base_, "-ng"}));
  ASSERT_TRUE(run({"-m", model_, "-f", input_, "-otxt", "-olrc", "-of", base_}));
  EXPECT_EQ("1\n00:00:00,000 --> 00:00:01,000\n transcript of " + input_ + "\n\n",
            read_file(base_ + ".srt"));
  EXPECT_EQ(" transcript of " + input_ + "\n", read_file(base_ + ".txt"));
  EXPECT_EQ("[by:whisper.cpp]\n[00:00.00] transcript of " + input_ + "\n",
            read_file(base_ + ".lrc"));
  EXPECT_EQ("[\"-m\",\"" + model_ + "\",\"-f\",\"" + input_ +
                "\",\"-l\",\"auto\",\"-osrt\",\"-of\",\"" + base_ + "\",\"-ng\"]\n[\"-m\",\"" +
                model_ + "\",\"-f\",\"" + input_ + "\",\"-otxt\",\"-olrc\",\"-of\",\"" + base_ +
                "\"]\n",
            read_file(env_.root() / "log"));
}

// As the real one writes a result without a segment.
TEST_F(Standin, SilenceGivesResultsWithoutASegment) {
  env_.set("VOCALITH_STANDIN_SILENT", "1");
  ASSERT_TRUE(run({"-m", model_, "-f", input_, "-otxt", "-osrt", "-olrc", "-of", base_}));
  EXPECT_EQ("", read_file(base_ + ".txt"));
  EXPECT_EQ("", read_file(base_ + ".srt"));
  EXPECT_EQ("[by:whisper.cpp]\n", read_file(base_ + ".lrc"));
  // read_file gives "" for these; is_regular_file shows the files were really written, only empty.
  EXPECT_TRUE(fs::is_regular_file(base_ + ".txt"));
  EXPECT_TRUE(fs::is_regular_file(base_ + ".srt"));
}

TEST_F(Standin, FailuresAndControls) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    bool succeeds;
    bool writes;
  } cases[] = {
      {"missing model",
       {},
       {"-m", model_ + "x", "-f", input_, "-otxt", "-of", base_},
       false,
       false},
      {"missing input",
       {},
       {"-m", model_, "-f", input_ + "x", "-otxt", "-of", base_},
       false,
       false},
      {"not a model",
       {},
       {"-m", input_, "-f", input_, "-otxt", "-of", base_},
       false,
       false},
      {"undecodable audio",
       {},
       {"-m", model_, "-f", model_, "-otxt", "-of", base_},
       true,
       false},
      {"unwritable output folder",
       {},
       {"-m", model_, "-f", input_, "-otxt", "-of", base_ + "/missing/out"},
       true,
       false},
      {"usage only",
       {},
       {"-m", model_, "-f", input_, "-otxt", "-of", base_, "--bogus"},
       true,
       false},
      {"no output",
       {{"VOCALITH_STANDIN_NO_OUTPUT", "1"}},
       {"-m", model_, "-f", input_, "-otxt", "-of", base_},
       true,
       false},
      {"exit code",
       {{"VOCALITH_STANDIN_EXIT", "7"}},
       {"-m", model_, "-f", input_, "-otxt", "-of", base_},
       false,
       true},
      {"sleep",
       {{"VOCALITH_STANDIN_SLEEP_MS", "1"}},
       {"-m", model_, "-f", input_, "-otxt", "-of", base_},
       true,
       true},
      {"default base", {}, {"-m", model_, "-f", input_, "-otxt"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its variables through its own TempEnv.
    TempEnv scoped;
    for (const auto& [k, v] : c.env) scoped.set(k, v);
    // Removes the previous case's result, so `writes` reflects this run alone.
    fs::remove(base_ + ".txt");
    auto result = run(c.args);
    // "exit code" writes its result and still fails, since the program ends with 7.
    EXPECT_EQ(c.succeeds, bool(result));
    EXPECT_EQ(c.writes, fs::exists(base_ + ".txt"));
  }
  // Without -of the base is the input path, so the result is "a b.wav.txt".
  EXPECT_TRUE(fs::exists(input_ + ".txt"));  // "default base" wrote beside the input
}

// The real one looks at the input first, then the language, then the model.
TEST_F(Standin, ChecksInTheRealOrder) {
  auto exit_code = [](std::vector<std::string> args) {
    // exit_code_of takes the whole argument vector, the program's path first.
    args.insert(args.begin(), kStandin.string());
    return testing::exit_code_of(args);
  };
  const std::string missing = (env_.root() / "missing").string();
  // A missing input ends with 2, even with an unknown language and a missing model.
  EXPECT_EQ(2, exit_code({"-m", missing, "-f", missing, "-l", "xx", "-otxt", "-of", base_}));
  // With the input present, an unknown language ends with 0 before the model is looked at.
  EXPECT_EQ(0, exit_code({"-m", missing, "-f", input_, "-l", "xx", "-otxt", "-of", base_}));
  // With the language known, a missing model ends with 3.
  EXPECT_EQ(3, exit_code({"-m", missing, "-f", input_, "-l", "auto", "-otxt", "-of", base_}));
  // A file without the model magic also ends with 3, before the audio is checked.
  EXPECT_EQ(3, exit_code({"-m", input_, "-f", model_, "-l", "auto", "-otxt", "-of", base_}));
  EXPECT_FALSE(fs::exists(base_ + ".txt"));
}

// Like the real recogniser: "auto" or one of its names in any case; anything else, its codes
// included, gets the error and the usage, exit 0 and no result.
TEST_F(Standin, KnowsOnlyTheRealLanguageNames) {
  struct Case {
    const char* language;
    const char* reported;  // as the error names it; nullptr: known
  } cases[] = {
      {"auto", nullptr},         {"AUTO", nullptr},          {"english", nullptr},
      {"Haitian Creole", nullptr}, {"cantonese", nullptr},   {"Luxembourgish", nullptr},
      {"Castilian", "castilian"}, {"MANDARIN", "mandarin"}, {"haitian", "haitian"},
      {"en", "en"},              {"", ""},                   {" english", " english"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    fs::remove(base_ + ".txt");
    ::testing::internal::CaptureStderr();
    auto result = run({"-m", model_, "-f", input_, "-l", c.language, "-otxt", "-of", base_});
    // The error line has to start what reaches stderr during the run.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result);
    // Known names write the result; unknown ones exit 0 without it.
    EXPECT_EQ(c.reported == nullptr, fs::exists(base_ + ".txt"));
    if (c.reported) {
      // The error names the language in lower case; " english" keeps its leading space, so it is
      // unknown.
      EXPECT_TRUE(err.starts_with(std::string("error: unknown language '") + c.reported + "'\n")) << err;
    } else {
      EXPECT_EQ("", err);
    }
  }
}

}  // namespace
}  // namespace vocalith
