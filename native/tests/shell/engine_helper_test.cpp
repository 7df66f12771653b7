// The web engine's helper, found where the engine finds it, on folders of the test's own.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/qt/engine_helper.hpp"
#include "support/temp_env.hpp"

namespace vocalith::shell::qt {
namespace {

namespace fs = std::filesystem;

// Qt's helper programs, Qt's programs and the program's own folder, in the engine's order.
class EngineHelper : public ::testing::Test {
 protected:
  // Creating all three folders up front lets each case only add or remove the helper file;
  // fs::create_directories does nothing to a folder that already exists.
  void SetUp() override {
    for (const auto& f : folders()) fs::create_directories(f);
  }
  fs::path library() const { return env_.root() / "libexec"; }
  fs::path binaries() const { return env_.root() / "bin"; }
  fs::path program() const { return env_.root() / "program"; }
  // The order of this vector is the search order given to find_engine_helper: the cases expect
  // library before binaries before program.
  std::vector<fs::path> folders() const { return {library(), binaries(), program()}; }
  // Creates the folder when it is missing, so it also serves a folder outside folders() such as
  // root/own; returns the full path of the helper it wrote.
  static fs::path put_helper(const fs::path& folder) {
    fs::create_directories(folder);
    testing::write_file(folder / "QtWebEngineProcess", "#!/bin/sh\n");
    return folder / "QtWebEngineProcess";
  }

  testing::TempEnv env_;
};

TEST_F(EngineHelper, TheFirstFolderThatHoldsOneWhenNoneIsNamed) {
  struct Case {
    const char* what;
    std::vector<fs::path> holders;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"in the library folder only", {library()}, library()},
      {"beside the program only", {program()}, program()},
      {"in both", {library(), program()}, library()},
      {"in neither", {}, std::nullopt},
      {"in Qt's programs and beside the program", {binaries(), program()}, binaries()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left; fs::remove returns false, without throwing, where no
    // file is.
    for (const auto& f : folders()) fs::remove(f / "QtWebEngineProcess");
    for (const auto& f : c.holders) put_helper(f);
    // An empty name means none is named, so only folders() are searched.
    const auto found = find_engine_helper("", folders());
    EXPECT_EQ(c.found ? std::optional(*c.found / "QtWebEngineProcess") : std::nullopt, found);
  }
}

TEST_F(EngineHelper, ALinkCountsWhereItLeadsToAFile) {
  const fs::path target = put_helper(env_.root());
  // A link to nothing in the first folder: the expected answer is binaries, so this link is passed
  // over while the one in binaries, leading to a real file, is taken.
  fs::create_symlink(env_.root() / "gone", library() / "QtWebEngineProcess");
  fs::create_symlink(target, binaries() / "QtWebEngineProcess");
  put_helper(program());
  EXPECT_EQ(binaries() / "QtWebEngineProcess", find_engine_helper("", folders()));
}

TEST_F(EngineHelper, ANamedHelperIsTheOnlyPlaceLookedAt) {
  for (const auto& f : folders()) put_helper(f);
  const fs::path own = put_helper(env_.root() / "own");
  const fs::path before = fs::current_path();
  // The relative names below resolve against the root; the old working folder is put back at the
  // end.
  fs::current_path(env_.root());
  struct Case {
    std::string named;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {own.string(), own},
      {"own/QtWebEngineProcess", own},
      {(env_.root() / "missing").string(), std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    // All three folders hold a helper, yet a named path that is missing gives nullopt: no fallback
    // to the folders.
    EXPECT_EQ(c.found, find_engine_helper(c.named, folders()));
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace vocalith::shell::qt
