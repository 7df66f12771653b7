#pragma once
// The program's runs of sox and whisper and the temporary files of their tasks, kept so that the
// end of the program takes them along: each run is a process group of its own and is ended
// whole, and each file is removed. A program killed outright leaves neither running: each run
// is killed with it, and a later start removes the files no living run holds. Any thread.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vocalith::children {

// Starts argv[0] (no PATH search) as platform::spawn_tied does, `handed` as its descriptor 3
// (-1: none), and keeps its group until `wait` has seen it end. The child is killed should the
// calling thread end first, so that thread waits for it. Once the program has begun to end it
// starts nothing and never returns.
Result<pid_t> start(const std::vector<std::string>& argv, int handed = -1);

// Waits for a child of `start` to end and reaps it; gives its wait status. Once the program has
// begun to end it never returns: the child is the end's to take.
Result<int> wait(pid_t pid);

// A task's temporary file, new, kept for the end of the program and removed when this ends.
// While this lives the file is held (an flock on its own open file, which a program that opens
// the path again and empties it leaves in place): `remove_unheld` in another instance spares it.
class TempFile {
 public:
  // The file made in `dir` under the first name of `new_name` that names nothing yet.
  static Result<TempFile> create(const std::filesystem::path& dir, const std::function<std::string()>& new_name);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  TempFile(std::filesystem::path path, int fd);
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes each regular file in `dir`, a folder of the user's own, whose name `wanted` takes and
// that no TempFile of a living process holds: what the runs of a program killed outright left.
void remove_unheld(const std::filesystem::path& dir, bool (*wanted)(std::string_view name));

// From the first call on, SIGTERM, SIGINT and SIGHUP end the program: `end_all`, then the
// process exits with 128 + the signal's number. One of them that the first call finds ignored
// stays ignored. Main thread, at the start of the process, before anything else can change
// these signals; the web engine leaves them as they are then.
void catch_end_signals();

// Starts no child any more; gives every kept group SIGTERM, and SIGKILL to what is left of it
// after a short grace; then removes every kept file. Returns once the groups are gone.
void end_all();

}  // namespace vocalith::children
