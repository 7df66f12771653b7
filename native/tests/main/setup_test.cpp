// The setup step and the single-instance callback, against the recording shell. The log is
// process-wide and set up once, so each test runs in a process of its own (one CTest test each).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/locked.hpp"
#include "main/setup.hpp"
#include "support/fake_app.hpp"
#include "support/temp_env.hpp"
#include "task/queue.hpp"

namespace vocalith {
namespace {

using testing::FakeApp;
using testing::TempEnv;

// No log has been set up in this process, so focus_main_window prints to stderr: one text when
// there is no main window, another when focusing fails, and nothing on success. The arguments and
// folder do not appear in the output.
TEST(FocusMainWindow, WithoutTheLogTheTextsGoToStandardError) {
  struct Case {
    bool with_main, focus_fails;
    std::string expected;
  } cases[] = {
      {false, false, "Sorry, no window found\n"},
      {true, true, "Can't Bring Window to Focus\n"},
      {true, false, ""},
  };
  for (const auto& c : cases) {
    // nullopt gives the app no local data folder; the second argument decides whether a main
    // window exists.
    auto app = std::make_shared<FakeApp>(std::nullopt, c.with_main);
    if (c.with_main) std::static_pointer_cast<testing::FakeWindow>(app->get_window("main"))->fail_focus = c.focus_fails;
    ::testing::internal::CaptureStderr();
    focus_main_window(app, {"/usr/bin/vocalith", "--ignored"}, "/somewhere");
    EXPECT_EQ(c.expected, ::testing::internal::GetCapturedStderr());
    if (c.with_main) {
      // Exactly one focus attempt is made, whether or not it fails.
      EXPECT_EQ(1, std::static_pointer_cast<testing::FakeWindow>(app->get_window("main"))->focus_calls);
    }
  }
}

TEST(Setup, StartsTheLogAndPutsTheQueueUnderManagement) {
  TempEnv env;
  auto app = std::make_shared<FakeApp>(env.app_data());
  ASSERT_TRUE(setup(app));

  const auto log_path = env.app_data() / "logs" / "vocalith.log";
  const std::string log = testing::read_file(log_path);
  // The regex must match the whole file, so the init line has to be the only line.
  const std::regex first(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vocalith: logging initialized at (.*)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, first)) << log;
  EXPECT_EQ(log_path.string(), m[1].str());
  ASSERT_NE(nullptr, app->state<Locked<TaskQueue>>());
  // The queue's model_dir is the model folder under app data.
  EXPECT_EQ((env.app_data() / "model").string(), *app->state<Locked<TaskQueue>>()->lock()->model_dir);
  // setup records that path but does not create the folder.
  EXPECT_FALSE(std::filesystem::exists(env.app_data() / "model"));

  // With the log in place, the callback's texts go there.
  app->remove_window("main");
  // Now there is no main window, and since the log has been set up, the text goes to the log as an
  // ERROR line instead of to stderr.
  focus_main_window(app, {}, "");
  EXPECT_TRUE(testing::read_file(log_path).ends_with(" ERROR vocalith: Sorry, no window found\n"))
      << testing::read_file(log_path);

  // The queue holds the handle that holds the queue: let go of it.
  app->manage(std::shared_ptr<Locked<TaskQueue>>());
}

// Killed outright, a program leaves its runs' temporary WAVs unheld: the next start removes
// them, and nothing else of that folder.
TEST(Setup, RemovesTheTemporaryWavsThatNoRunHolds) {
  TempEnv env;
  // A folder per user under the temporary folder, named after the uid.
  const auto dir = env.tmp() / fmt::format("vocalith-{}", ::getuid());
  std::filesystem::create_directories(dir);
  // Only this name is expected to go. Each kept name differs from it by letter case, a suffix, one
  // character or its length, and talk.wav has another form entirely.
  const std::string left = "01jfb4x9cz8m7tqrvw2k3n5p6h.wav";
  const std::vector<std::string> kept = {"01JFB4X9CZ8M7TQRVW2K3N5P6H.wav", "01jfb4x9cz8m7tqrvw2k3n5p6h.wav.part",
                                         "01jfb4x9cz8m7tqrvw2k3n5p6i.wav", "01jfb4x9cz8m7tqrvw2k3n5p6.wav",
                                         "talk.wav"};
  for (const auto& name : kept) testing::write_file(dir / name, "RIFF");
  testing::write_file(dir / left, "RIFF");
  auto app = std::make_shared<FakeApp>(env.app_data());
  ASSERT_TRUE(setup(app));
  EXPECT_FALSE(std::filesystem::exists(dir / left));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  // Frees the queue, which holds a handle to the app that manages it.
  app->manage(std::shared_ptr<Locked<TaskQueue>>());
}

TEST(Setup, FailsWithoutALogAndManagesNoQueue) {
  TempEnv env;
  // app_data is a regular file, so creating logs under it fails with ENOTDIR.
  testing::write_file(env.app_data(), "a file where the folder belongs");
  struct Case {
    std::optional<std::filesystem::path> local_data;
    std::string error;
  } cases[] = {
      {std::nullopt, "app local data directory is unavailable"},
      {env.app_data(), "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>(c.local_data);
    auto done = setup(app);
    ASSERT_FALSE(done);
    EXPECT_EQ(c.error, done.error().message);
    // When the log cannot start, no queue is managed.
    EXPECT_EQ(nullptr, app->state<Locked<TaskQueue>>());
  }
}

TEST(Setup, FailsOnALogPathThatIsNotUtf8BeforeWritingToIt) {
  TempEnv env;
  // A folder name with a byte that is not UTF-8, making the log path not UTF-8.
  const auto local_data = env.root() / "data\xFF" / "Vocalith";
  auto app = std::make_shared<FakeApp>(local_data);
  auto done = setup(app);
  ASSERT_FALSE(done);
  EXPECT_EQ("the log file's path is not valid UTF-8", done.error().message);
  // The file is created but stays empty, because setup fails before writing any line to it.
  ASSERT_TRUE(std::filesystem::is_regular_file(local_data / "logs" / "vocalith.log"));
  EXPECT_EQ("", testing::read_file(local_data / "logs" / "vocalith.log"));
  EXPECT_EQ(nullptr, app->state<Locked<TaskQueue>>());
}

}  // namespace
}  // namespace vocalith
