#pragma once
// Where this platform keeps the user's folders, the executable's path, and how a program is
// started. Any thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vocalith::platform {

// $HOME when set and not empty, else the home of the user's passwd entry.
Result<std::filesystem::path> profile_dir();
// $XDG_DATA_HOME when absolute, else <profile>/.local/share; joined with `identifier`.
Result<std::filesystem::path> app_local_data_dir(std::string_view identifier);
struct RuntimeDir {
  Result<std::filesystem::path> dir;  // the folder, or why none can be had
  std::string passed_over;            // why $XDG_RUNTIME_DIR, naming a folder, was not used
};
// The folder for the user's sockets: $XDG_RUNTIME_DIR when it is an absolute path to a folder,
// else a 0700 folder of the user's own under /tmp. Either is used only when it is the user's own,
// no one else may write to it, and `socket_name` in it fits a Unix socket address; else
// $XDG_RUNTIME_DIR gives way to the folder under /tmp, and that to an error.
RuntimeDir runtime_dir(std::string_view socket_name);
// /proc/self/exe, resolved once at process start.
Result<std::filesystem::path> exe_path();
// $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_root();
// Creates `dir` with mode 0700 when missing; refuses a link, a non-folder, or someone else's.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// What a file system states of its blocks (statvfs's f_blocks, f_bfree, f_bavail).
struct BlockCounts {
  std::uint64_t total = 0;
  std::uint64_t free = 0;       // the reserved blocks included
  std::uint64_t available = 0;  // to a process that may not write into the reserve
};
// True when the file system states its size and has no block left that the process may use.
// One that states none (ramfs, tmpfs without a limit, FUSE or gvfs without sizes) takes writes.
bool is_full(const BlockCounts& blocks, bool may_use_reserve);
// Root, or a process with CAP_SYS_RESOURCE in effect, may write into the reserved blocks.
bool may_use_reserve();
// is_full for this process, of the file system that holds `path`; false when it can't be told.
bool file_system_full(const std::filesystem::path& path);

// Sets a variable for this process and the libraries in it only: the children that `spawn`
// starts get it as the program was started with it (set or not). For what the program tells
// the web engine. Main thread, before any other thread runs.
void set_own_variable(const std::string& name, const std::string& value);

// Starts argv[0] with `argv` (no shell), inheriting the environment (see set_own_variable), the folder and the standard
// streams and no other descriptor: libraries in this process (the web engine) leave some open
// without close-on-exec, and a child that outlives us must not hold them. The child leads a
// process group of its own (its pid), with every signal at its default and none blocked.
// `search_path`: a bare name is looked up in PATH. `handed`: an open file the child gets as its
// descriptor 3 (-1: none). Gives the child's pid, or the OS error (a failed exec too).
Result<pid_t> spawn(const std::vector<std::string>& argv, bool search_path, int handed = -1);

// As spawn without the PATH search, for a child that must not outlive the program however it
// ends (a SIGKILL, the out-of-memory killer): the kernel sends the child SIGKILL once its
// parent is gone. That signal follows the thread that calls this, not the process: the thread
// must live until the child has ended (it waits for it). The child's own children are not
// covered.
Result<pid_t> spawn_tied(const std::vector<std::string>& argv, int handed = -1);

}  // namespace vocalith::platform
