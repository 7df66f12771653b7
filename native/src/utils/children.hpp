#pragma once
// The program's runs of sox and whisper and the temporary files of their tasks, kept so that the
// end of the program takes them along: each run is a process group of its own and is ended
// whole, and each file is removed. Any thread.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vocalith::children {

// Starts argv[0] (no PATH search) as platform::spawn does, `handed` as its descriptor 3 (-1:
// none), and keeps its group until `wait` has seen it end. Once the program has begun to end it
// starts nothing and never returns.
Result<pid_t> start(const std::vector<std::string>& argv, int handed = -1);

// Waits for a child of `start` to end and reaps it; gives its wait status. Once the program has
// begun to end it never returns: the child is the end's to take.
Result<int> wait(pid_t pid);

// Keeps a task's temporary file for the end of the program while this lives.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

 private:
  std::filesystem::path path_;
};

// From the first call on, SIGTERM, SIGINT and SIGHUP end the program: `end_all`, then the
// process exits with 128 + the signal's number. One of them that the first call finds ignored
// stays ignored. Main thread, at the start of the process, before anything else can change
// these signals; the web engine leaves them as they are then.
void catch_end_signals();

// Starts no child any more; gives every kept group SIGTERM, and SIGKILL to what is left of it
// after a short grace; then removes every kept file. Returns once the groups are gone.
void end_all();

}  // namespace vocalith::children
