#include "utils/children.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/locked.hpp"
#include "utils/platform.hpp"

namespace vocalith::children {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time a run has to end by itself after SIGTERM, and time a killed one has to go.
constexpr auto kGrace = 2s;
constexpr auto kKillWait = 1s;
constexpr auto kPoll = 20ms;

struct Registry {
  bool ending = false;
  // Leaders of the runs, each its group's number. A leader is reaped only after it has left
  // this list, so a number here can't have passed to another process's group.
  std::vector<pid_t> groups;
  std::vector<fs::path> files;
};

// Never destroyed: threads may still reach it while the process ends.
Locked<Registry>& registry() {
  static auto* r = new Locked<Registry>();
  return *r;
}

template <class T>
void erase_one(std::vector<T>& list, const T& value) {
  if (auto it = std::find(list.begin(), list.end(), value); it != list.end()) list.erase(it);
}

// True while a process of one of `groups` still runs (zombies don't count).
bool any_running(const std::vector<pid_t>& groups) {
  if (groups.empty()) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    if (std::find(groups.begin(), groups.end(), pgrp) != groups.end()) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

void wait_while_running(const std::vector<pid_t>& groups, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (any_running(groups) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
}

// For a thread that reaches a child while the program ends: it goes no further (no task fails,
// nothing is logged) until the process is gone.
[[noreturn]] void stay() {
  for (;;) ::pause();
}

// Names a TempFile tries before it gives up: each is new, so only a race repeats.
constexpr int kNameAttempts = 8;

// True while `name` in `dir_fd` is the file open as `fd`.
bool same_file_at(int fd, int dir_fd, const char* name) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool same_file(int fd, const fs::path& path) { return same_file_at(fd, AT_FDCWD, path.c_str()); }

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the thread that ends the program.
int g_signal_pipe[2] = {-1, -1};
// The end signals that were not ignored when the program started; set before the thread starts.
sigset_t g_caught;

void on_end_signal(int sig) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &number, 1);
  errno = saved;
}

[[noreturn]] void end_on_signal() {
  unsigned char sig = 0;
  for (;;) {
    const ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    // The pipe can't fail while its write end is open; should it, the defaults end the program.
    for (int end_signal : kEndSignals)
      if (sigismember(&g_caught, end_signal) == 1) ::signal(end_signal, SIG_DFL);
    for (;;) ::pause();
  }
  end_all();
  ::_exit(128 + sig);
}

// The signals to catch, the pipe and the thread, made once; false when the pipe or the thread
// could not be had.
bool make_ender() {
  // Read before any handler is in place: a signal ignored at launch (nohup, a script's `cmd &`)
  // stays ignored, as it does for any other program.
  sigemptyset(&g_caught);
  for (int sig : kEndSignals) {
    struct sigaction inherited {};
    if (::sigaction(sig, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN) sigaddset(&g_caught, sig);
  }
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  // A full pipe already holds a signal to end on: the handler must never block.
  ::fcntl(g_signal_pipe[1], F_SETFL, ::fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(end_on_signal).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

Result<pid_t> start(const std::vector<std::string>& argv, int handed) {
  {
    auto reg = registry().lock();
    if (!reg->ending) {
      auto pid = platform::spawn_tied(argv, handed);
      if (pid) reg->groups.push_back(*pid);
      return pid;
    }
  }
  stay();
}

Result<int> wait(pid_t pid) {
  // Seen, not reaped: until it is reaped its number stays its own.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  const Error seen_error = rc != 0 ? last_os_error() : Error{};
  bool ending;
  {
    auto reg = registry().lock();
    ending = reg->ending;
    if (!ending) erase_one(reg->groups, pid);
  }
  if (ending) stay();
  if (rc != 0) return tl::unexpected(seen_error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(last_os_error());
  }
  return status;
}

Result<TempFile> TempFile::create(const fs::path& dir, const std::function<std::string()>& new_name) {
  Error last;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path path = dir / new_name();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      last = os_error(error);
      if (error == EEXIST) continue;
      break;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // Between the making and the lock, another instance's start may have taken the file for a
    // dead run's and removed it: then the lock holds nothing.
    if (rc == 0 && same_file(fd, path)) return TempFile(std::move(path), fd);
    last = rc != 0 ? last_os_error() : os_error(ENOENT);
    ::close(fd);
    if (rc != 0) break;
  }
  last.message = fmt::format("could not create a temporary file in {}: {}", dir.string(), last.message);
  return tl::unexpected(std::move(last));
}

TempFile::TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {
  registry().lock()->files.push_back(path_);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  erase_one(registry().lock()->files, path_);
  // Removed while still held, so that no start of another instance finds it free meanwhile.
  ::unlink(path_.c_str());
  ::close(fd_);
}

void remove_unheld(const fs::path& dir, bool (*wanted)(std::string_view name)) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat dir_st {};
  DIR* entries = ::fstat(dir_fd, &dir_st) == 0 && dir_st.st_uid == ::geteuid() ? ::fdopendir(dir_fd) : nullptr;
  if (!entries) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (!wanted(entry->d_name)) continue;
    // Not blocking on a FIFO, following no link.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        same_file_at(fd, dir_fd, entry->d_name))
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(entries);
}

void catch_end_signals() {
  static const bool ready = make_ender();
  if (!ready) return;  // the defaults stay: the signals still end the program
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the other threads' calls go on undisturbed
  for (int sig : kEndSignals)
    if (sigismember(&g_caught, sig) == 1) ::sigaction(sig, &action, nullptr);
}

void end_all() {
  std::vector<pid_t> groups;
  std::vector<fs::path> files;
  {
    auto reg = registry().lock();
    reg->ending = true;
    groups = reg->groups;
    files = reg->files;
  }
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  wait_while_running(groups, kGrace);
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  // Gone before the files go, so that no run can write one again.
  wait_while_running(groups, kKillWait);
  // The leaders their workers saw end but left unreaped: no zombie is handed on.
  for (pid_t group : groups) ::waitpid(group, nullptr, WNOHANG);
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace vocalith::children
