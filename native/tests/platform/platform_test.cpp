/*
 * Tests the platform helpers that pick the profile, data, temporary and runtime folders, make or
 * refuse a private folder, name the running executable, keep the program's own environment
 * variables from its children, and tell whether a file system is full. Most tests run inside a
 * TempEnv, whose root(), home(), data_home(), tmp() and runtime() give the folders the helpers are
 * expected to pick, and whose set() changes or removes one variable. The reserve and real-mount
 * tests need root and skip themselves without it.
 */
#include "utils/platform.hpp"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/small_tmpfs.hpp"
#include "support/temp_env.hpp"

namespace vocalith::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempEnv;

// lstat gives a link's own mode rather than its target's; 07777 keeps the permission bits with
// setuid, setgid and sticky, and a failed lstat leaves st zeroed, giving 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Platform, ProfileFolderIsHomeElseThePasswdEntry) {
  TempEnv env;
  EXPECT_EQ(env.home(), *profile_dir());

  const fs::path passwd_home = getpwuid(getuid())->pw_dir;
  // An empty HOME and an absent one (the empty optional) are both passed over for the passwd
  // entry's home.
  for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    env.set("HOME", home);
    EXPECT_EQ(passwd_home, *profile_dir());
  }
}

TEST(Platform, DataAndTemporaryRootsTakeOnlyAbsoluteVariables) {
  TempEnv env;
  EXPECT_EQ(env.data_home() / "Vocalith", *app_local_data_dir("Vocalith"));
  EXPECT_EQ(env.tmp(), temp_root());
  EXPECT_EQ(env.runtime(), *runtime_dir("Vocalith-siw").dir);

  // A relative, empty or absent value is ignored: data falls back to <home>/.local/share/<name>
  // and the temporary root to /tmp.
  for (std::optional<std::string> value : {std::optional<std::string>("relative/dir"),
                                           std::optional<std::string>(""), std::optional<std::string>()}) {
    env.set("XDG_DATA_HOME", value);
    env.set("TMPDIR", value);
    EXPECT_EQ(env.home() / ".local/share/Vocalith", *app_local_data_dir("Vocalith"));
    EXPECT_EQ(fs::path("/tmp"), temp_root());
  }
}

TEST(Platform, RuntimeFolderFallsBackToAPrivateFolderUnderTmp) {
  TempEnv env;
  const fs::path file = env.root() / "file";
  testing::write_file(file, "x");
  fs::create_directory_symlink(env.runtime(), env.root() / "link");
  // The fallback is named by the user's number, e.g. /tmp/vocalith-runtime-1000 for uid 1000.
  const fs::path expected = fmt::format("/tmp/vocalith-runtime-{}", getuid());
  const std::string falling_back = "; falling back to " + expected.string();
  // Anyone who may write to the folder can put a guard of their own there.
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
    const fs::path dir = env.root() / name;
    fs::create_directory(dir);
    EXPECT_EQ(0, chmod(dir.c_str(), mode));
    EXPECT_EQ(0, chown(dir.c_str(), owner, getgid()));
    return dir;
  };
  // Giving "theirs" to uid 12345 needs privilege; the other three are ours but writable by group
  // or others, the sticky one included.
  const fs::path theirs = folder("theirs", 0700, 12345), open = folder("open", 0777, getuid()),
                 group = folder("group", 0770, getuid()), sticky = folder("sticky", 01777, getuid());
  // "<root>/<name>/Vocalith-siw" may have at most 107 bytes: sun_path holds 108 with the NUL.
  const std::size_t room = 107 - env.root().string().size() - std::string_view("//Vocalith-siw").size();
  // With a root of "/tmp/x" (6 bytes), room is 107 - 6 - 14 = 87, so "fits" makes a 107-byte
  // socket path and "too_long" one of 108.
  const fs::path fits = folder(std::string(room, 'f'), 0700, getuid()),
                 too_long = folder(std::string(room + 1, 'l'), 0700, getuid());
  // passed_over is the message reported when the variable's folder is skipped; empty when nothing
  // is reported.
  const struct {
    std::string value;
    fs::path dir;
    std::string passed_over;
  } cases[] = {
      {"run", expected, ""},  // not absolute
      {file.string(), expected, ""},
      {(env.root() / "missing").string(), expected, ""},
      {(env.root() / "link").string(), env.root() / "link", ""},  // a link to a folder is a folder
      {theirs.string(), expected, theirs.string() + " belongs to another user; refusing to use it" + falling_back},
      {open.string(), expected, open.string() + " can be written by other users; refusing to use it" + falling_back},
      {group.string(), expected, group.string() + " can be written by other users; refusing to use it" + falling_back},
      {sticky.string(), expected, sticky.string() + " can be written by other users; refusing to use it" + falling_back},
      {fits.string(), fits, ""},
      {too_long.string(), expected,
       (too_long / "Vocalith-siw").string() + " is too long for a socket address" + falling_back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.set("XDG_RUNTIME_DIR", c.value);
    // Taken before the call so that only a fallback this call made is checked and removed.
    const bool existed = fs::exists(expected);
    auto runtime = runtime_dir("Vocalith-siw");
    ASSERT_TRUE(runtime.dir) << runtime.dir.error().message;
    EXPECT_EQ(c.dir, *runtime.dir);
    EXPECT_EQ(c.passed_over, runtime.passed_over);
    EXPECT_TRUE(fs::is_directory(*runtime.dir));
    if (!existed && fs::exists(expected)) {
      EXPECT_EQ(0700u, mode_of(expected));
      std::error_code ignored;  // a program started meanwhile may be using it
      fs::remove(expected, ignored);
    }
  }
}

TEST(Platform, PrivateFolderIsMadeOrRefused) {
  TempEnv env;
  // With a umask of 0777, the 0700 expected below shows the helper sets the mode itself; the old
  // umask is restored at once so later steps are unaffected.
  const mode_t old_umask = umask(0777);  // the new folder must still get all of the owner's bits
  const fs::path made = env.root() / "made";
  auto created = ensure_private_dir(made);
  umask(old_umask);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(0700u, mode_of(made));

  fs::permissions(made, fs::perms::owner_all | fs::perms::group_read);
  EXPECT_TRUE(ensure_private_dir(made));
  EXPECT_EQ(0740u, mode_of(made));  // an existing folder of ours is used as it is

  const fs::path link = env.root() / "link", file = env.root() / "file", theirs = env.root() / "theirs";
  fs::create_directory_symlink(made, link);
  testing::write_file(file, "x");
  fs::create_directory(theirs);
  // Giving the folder to another user needs root; the ASSERT stops the test when that fails.
  ASSERT_EQ(0, chown(theirs.c_str(), 12345, 12345));
  // A missing parent is not made along the way: the OS error text and number end the message.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {link, link.string() + " is a symbolic link; refusing to use it"},
      {file, file.string() + " is not a folder; refusing to use it"},
      {theirs, theirs.string() + " belongs to another user; refusing to use it"},
      {env.root() / "no" / "dir",
       "could not create the folder " + (env.root() / "no" / "dir").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& [path, message] : refused) {
    auto r = ensure_private_dir(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(message, r.error().message);
  }
}

TEST(Platform, ExecutablePathIsTheRunningProgram) {
  auto exe = exe_path();
  ASSERT_TRUE(exe) << exe.error().message;
  // Compared with the link's target as read, not a canonical path.
  EXPECT_EQ(fs::read_symlink("/proc/self/exe"), *exe);
  EXPECT_EQ("vocalith_platform_tests", exe->filename());
}

// What the program sets for the web engine (its helper's launcher) must not reach the programs
// it starts: another program of the same engine, opened through the opener, would run our helper.
TEST(Platform, ChildrenGetOwnVariablesAsTheProgramWasStartedWithThem) {
  ::setenv("VOCALITH_TEST_GIVEN", "the user's", 1);
  ::unsetenv("VOCALITH_TEST_UNSET");
  // The process sees its own latest value; a child must see the value the process started with, or
  // none where it had none.
  set_own_variable("VOCALITH_TEST_GIVEN", "ours");
  set_own_variable("VOCALITH_TEST_UNSET", "ours");
  set_own_variable("VOCALITH_TEST_GIVEN", "ours again");  // still restored to the user's
  EXPECT_STREQ("ours again", std::getenv("VOCALITH_TEST_GIVEN"));
  EXPECT_STREQ("ours", std::getenv("VOCALITH_TEST_UNSET"));

  // Named by the process number so that concurrent test runs write different files.
  const fs::path out = fs::temp_directory_path() / fmt::format("vocalith-env-{}", ::getpid());
  // ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty; HOME shows
  // that other variables pass through unchanged.
  auto pid = spawn({"/bin/sh", "-c",
                    "printf '%s|%s|%s' \"$VOCALITH_TEST_GIVEN\" \"${VOCALITH_TEST_UNSET-unset}\" \"$HOME\" > " +
                        out.string()},
                   false);
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  // Waited for before reading, so the shell has finished writing the file.
  ASSERT_EQ(*pid, ::waitpid(*pid, &status, 0));
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(fmt::format("the user's|unset|{}", home ? home : ""), seen);
}

// statvfs's f_blocks, f_bfree and f_bavail as file systems state them.
TEST(Platform, FullOnlyWhereTheFileSystemStatesItsSizeAndNoBlockIsLeftForTheProcess) {
  struct Case {
    const char* what;
    // In f_blocks, f_bfree, f_bavail order; is_full's second argument says whether the process may
    // use the reserve.
    BlockCounts blocks;
    bool full_for_reserve_user, full_for_others;
  } cases[] = {
      {"ramfs, tmpfs size=0, FUSE or gvfs without sizes", {0, 0, 0}, false, false},
      {"no size, but free blocks stated", {0, 5, 5}, false, false},
      {"a full tmpfs", {256, 0, 0}, true, true},
      {"ext4 with only its reserve left", {45859, 2292, 0}, false, true},
      {"room for all", {45859, 2292, 1}, false, false},
      {"one block left", {1, 1, 1}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // {45859, 2292, 0}: a process that may use the reserve still has 2292 free blocks, while
    // others have none available, so only the latter are full.
    EXPECT_EQ(c.full_for_reserve_user, is_full(c.blocks, true));
    EXPECT_EQ(c.full_for_others, is_full(c.blocks, false));
  }
}

// Root may write into the reserve, and so may a process of another user with CAP_SYS_RESOURCE in
// effect (a capability kept across setuid); others may not.
TEST(Platform, ReserveIsForRootAndForTheCapabilityInEffect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_TRUE(may_use_reserve());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The effective set goes with the setuid; the permitted one stays, to be taken up again.
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    // After setresuid to 65534 the effective set is empty, so the reserve must be refused.
    if (may_use_reserve()) ::_exit(11);
    // Version 3 of the capability calls takes two 32-bit words per set; a pid of 0 in the header
    // means this process.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(12);
    auto& word = data[CAP_TO_INDEX(CAP_SYS_RESOURCE)];
    // Exit 20 stands for a capability this process was never given, turned into a skip below
    // rather than a failure.
    if (!(word.permitted & CAP_TO_MASK(CAP_SYS_RESOURCE))) ::_exit(20);  // a container may not grant it
    word.effective |= CAP_TO_MASK(CAP_SYS_RESOURCE);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(13);
    ::_exit(may_use_reserve() ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Any status other than 20 or 0 is a failure, explained by the message's table of codes.
  if (WEXITSTATUS(status) == 20) GTEST_SKIP() << "CAP_SYS_RESOURCE is not among this process's";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no other user; 11: reserve without the capability; "
                                       "12, 13: capability calls; 14: the capability not seen";
}

TEST(Platform, FullFileSystemsOnRealMounts) {
  TempEnv env;
  const fs::path dir = env.root() / "disk";
  fs::create_directories(dir);
  struct Case {
    const char* type;
    const char* options;
    bool fill;
    bool full;
  } cases[] = {
      {"ramfs", "", true, false},  // takes writes until memory runs out: not filled here
      {"tmpfs", "size=0", false, false},
      {"tmpfs", "size=64k,nr_inodes=64", false, false},
      {"tmpfs", "size=64k,nr_inodes=64", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.type, c.options, c.fill ? "filled" : "with room"));
    // A mount of the given type and options over dir; a mount that cannot be made skips the rest
    // of the test with its reason.
    testing::SmallTmpfs disk(dir, c.options, c.type);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    // Only tmpfs can be filled up to its stated size; ramfs gets a 1 MiB file yet, stating no
    // size, must not read as full.
    if (c.fill && std::string_view(c.type) == "tmpfs") disk.fill_blocks();
    if (c.fill && std::string_view(c.type) == "ramfs")
      std::ofstream(dir / "some") << std::string(1 << 20, 'x');
    EXPECT_EQ(c.full, file_system_full(dir));
    // A path inside the mount, file or not, gives the same answer as the mount's folder.
    EXPECT_EQ(c.full, file_system_full(dir / "filler")) << "a file's path";
  }
  // A path whose folders do not exist gives false rather than an error.
  EXPECT_FALSE(file_system_full(env.root() / "gone" / "x")) << "what can't be told is no full disk";
}

}  // namespace
}  // namespace vocalith::platform
