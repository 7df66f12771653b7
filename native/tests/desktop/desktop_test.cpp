/*
 * Tests the desktop helpers: the folder worked out from a path to be opened, the opener process
 * started for links and folders, the per-user temporary folder, and the list of GPU adapters. The
 * opener tests swap in a shell script through set_opener_for_tests; the script records its
 * arguments in the file named by OPENER_RECORD. Because the opener runs apart from the test, they
 * poll for that file. TempEnv gives each test its own root, temporary folder and environment.
 */
#include "utils/desktop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/temp_env.hpp"
#include "utils/desktop_internal.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

// The answer comes from the text alone, so missing folders are fine. A trailing slash is dropped
// before the parent is taken, doubled slashes collapse, and a path with nothing above it gives
// nullopt.
TEST(FolderToOpen, ParentFromTheTextAlone) {
  struct Case {
    const char* path;
    std::optional<std::string> folder;
  } cases[] = {
      {"/music/song.mp3", "/music"},
      {"/music/no such folder/song.mp3", "/music/no such folder"},
      {"/song.mp3", "/"},
      {"/music/album/", "/music"},
      {"/music//song.mp3", "/music"},
      {"relative/song.mp3", "relative"},
      {"song.mp3", ""},  // a bare name: the opener gets an empty text
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.folder, desktop::folder_to_open(c.path)) << '"' << c.path << '"';
  }
}

// An opener that writes its argument count and its NUL-terminated arguments to $OPENER_RECORD.
class Opener : public ::testing::Test {
 protected:
  // The script writes to a .part file and renames it, so received() never reads a half-written
  // record. owner_all (0700) lets it run.
  void SetUp() override {
    fs::path script = env_.root() / "opener";
    write_file(script,
               "#!/bin/sh\n"
               "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }"
               " > \"$OPENER_RECORD.part\" && mv \"$OPENER_RECORD.part\" \"$OPENER_RECORD\"\n");
    fs::permissions(script, fs::perms::owner_all);
    desktop::set_opener_for_tests(script.string());
  }
  // An empty text restores the usual opener for the next test.
  void TearDown() override { desktop::set_opener_for_tests(""); }

  // What the opener received, once it has written it.
  std::string received(const std::string& name) {
    // Polls up to 3000 times 10 ms, about 30 s, and then reads the record whether or not it
    // appeared.
    fs::path record = env_.root() / name;
    for (int i = 0; i < 3000 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return read_file(record);
  }
  // Each case gets its own record file, so a late opener from one case can't satisfy the next.
  void record_to(const std::string& name) {
    env_.set("OPENER_RECORD", (env_.root() / name).string());
  }

  TempEnv env_;
};

TEST_F(Opener, GetsTheTargetAsOneArgument) {
  // The link holds spaces, quotes and shell characters. The opener must receive it as one
  // argument, byte for byte, and no shell may run the command substitution in it; the check after
  // the loop confirms this.
  const std::string link =
      "https://example.invalid/a b?x=1&y=\"2\"%20^ '$(touch pwned)' `id` ; | >";
  // Both functions take one string_view. open_folder passes on what folder_to_open gives, so a
  // bare name reaches the opener as an empty argument.
  struct Case {
    const char* name;
    void (*call)(std::string_view);
    std::string argument, expected;
  } cases[] = {
      {"link", open_link, link, link},
      {"not a link", open_link, "just some text", "just some text"},
      {"empty link", open_link, "", ""},
      {"folder", open_folder, "/music/my \"best\" & worst/song.mp3", "/music/my \"best\" & worst"},
      {"bare name", open_folder, "song.mp3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_to(c.name);
    c.call(c.argument);
    // A record reads as the argument count 1, a newline, the single argument and its closing NUL.
    EXPECT_EQ("1\n" + c.expected + std::string(1, '\0'), received(c.name));
  }
  EXPECT_FALSE(fs::exists(env_.root() / "pwned"));
}

// Children of this process that are still there (zombies included).
int children() {
  // Counts every process whose parent is this one, so leftover children of earlier tests count
  // too.
  const auto all = testing::processes();
  return int(std::count_if(all.begin(), all.end(), [](const auto& p) { return p.ppid == getpid(); }));
}

// After the opener has written its record, waits up to about 30 s for its process to leave the
// table. A zombie would keep the count at 1.
TEST_F(Opener, ChildIsReaped) {
  record_to("reaped");
  open_folder("/music/song.mp3");
  EXPECT_EQ("1\n/music" + std::string(1, '\0'), received("reaped"));
  int left = children();
  for (int i = 0; i < 3000 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = children();
  }
  EXPECT_EQ(0, left);
}

// The opener, and so the browser or file manager it starts, gets none of this process's other
// descriptors, though they lack close-on-exec as the web engine's do.
TEST_F(Opener, GetsOnlyTheStandardStreams) {
  // pipe() without flags gives descriptors without close-on-exec, and neither of them may reach
  // the child.
  int stray[2];
  ASSERT_EQ(0, ::pipe(stray));
  // The stand-in recogniser records what it was started with; it ignores the target.
  desktop::set_opener_for_tests((fs::canonical("/proc/self/exe").parent_path() / "whisper").string());
  env_.set("VOCALITH_STANDIN_FDS", (env_.root() / "fds").string());
  open_link("-ng");
  EXPECT_EQ("[0,1,2]\n", received("fds"));
  ::close(stray[0]);
  ::close(stray[1]);
}

// With no opener to run, both calls return and leave no child, not even a zombie.
TEST_F(Opener, MissingOpenerIsIgnored) {
  desktop::set_opener_for_tests("/no/such/opener");
  open_link("https://example.invalid/");
  open_folder("/music/song.mp3");
  EXPECT_EQ(0, children());
}

// The folder is vocalith-<uid> under the temporary root, a real folder (lstat doesn't follow
// links) with mode 0700. A second call returns the same path rather than failing because it
// exists.
TEST(TempWavDir, TheUsersOwnFolder) {
  TempEnv env;
  const fs::path expected = env.tmp() / fmt::format("vocalith-{}", getuid());
  auto first = temp_wav_dir();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(expected, *first);
  struct stat st;
  ASSERT_EQ(0, lstat(first->c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  auto second = temp_wav_dir();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(expected, *second);
}

// A regular file or a link at the folder's name is refused and left as it is. A file above the
// temporary root makes creating the root fail with ENOTDIR, reported with the full intended path.
TEST(TempWavDir, RefusesWhatIsNotAFolderOfOurs) {
  TempEnv env;
  const fs::path dir = env.tmp() / fmt::format("vocalith-{}", getuid());
  write_file(dir, "");
  auto file = temp_wav_dir();
  ASSERT_FALSE(file);
  EXPECT_EQ(dir.string() + " is not a folder; refusing to use it", file.error().message);
  EXPECT_TRUE(fs::is_regular_file(dir));

  fs::remove(dir);
  fs::create_directory(env.root() / "elsewhere");
  fs::create_directory_symlink(env.root() / "elsewhere", dir);
  auto link = temp_wav_dir();
  ASSERT_FALSE(link);
  EXPECT_EQ(dir.string() + " is a symbolic link; refusing to use it", link.error().message);

  // A file above the temporary root: the root can't be made.
  fs::remove(dir);
  env.set("TMPDIR", (env.root() / "file" / "tmp").string());
  write_file(env.root() / "file", "");
  auto blocked = temp_wav_dir();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(fmt::format("could not create the folder {}/file/tmp/vocalith-{}: Not a directory (os error 20)",
                        env.root().string(), getuid()),
            blocked.error().message);
}

// Missing folders above the root are created too, and the last one still gets 0700.
TEST(TempWavDir, MakesAMissingRootAndTheFoldersAboveIt) {
  TempEnv env;
  const fs::path root = env.root() / "not" / "yet";
  env.set("TMPDIR", root.string());
  auto made = temp_wav_dir();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(root / fmt::format("vocalith-{}", getuid()), *made);
  struct stat st;
  ASSERT_EQ(0, lstat(made->c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Passes only where the software Vulkan driver is installed. Its adapter name begins with
// llvmpipe, and rfind at 0 checks that prefix.
TEST(GpuAdapters, LavapipeIsListed) {
  auto names = collect_adapter_names(list_gpu_adapters());
  ASSERT_FALSE(names.empty());
  bool lavapipe = false;
  for (const auto& name : names) lavapipe = lavapipe || name.rfind("llvmpipe", 0) == 0;
  EXPECT_TRUE(lavapipe) << names.front();
}

// Pointing both driver-list variables at a missing file leaves no driver, and the list comes back
// empty rather than as an error.
TEST(GpuAdapters, NoDriverNoAdapter) {
  TempEnv env;
  env.set("VK_DRIVER_FILES", (env.root() / "none.json").string());
  env.set("VK_ICD_FILENAMES", (env.root() / "none.json").string());
  EXPECT_TRUE(list_gpu_adapters().empty());
}

// collect_adapter_names copies names in order, without sorting, merging duplicates or dropping
// empty ones.
TEST(GpuAdapters, NamesKeepDuplicatesAndEmptiesInOrder) {
  EXPECT_EQ((std::vector<std::string>{"llvmpipe", "", "llvmpipe", "B"}),
            collect_adapter_names({{"llvmpipe"}, {""}, {"llvmpipe"}, {"B"}}));
  EXPECT_TRUE(collect_adapter_names({}).empty());
}

}  // namespace
}  // namespace vocalith
