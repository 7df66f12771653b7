#include "utils/platform.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vocalith::platform {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set to an absolute path.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : nullptr;
}

Result<fs::path> read_exe_path() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      Error e = last_os_error();
      e.message = fmt::format("could not resolve the program's path: {}", e.message);
      return tl::unexpected(std::move(e));
    }
    if (static_cast<std::size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

// Taken while the process starts, before anything can replace or move the executable.
const Result<fs::path> g_exe_path = read_exe_path();

// The variables of set_own_variable, each with the entry ("NAME=value") the program was started
// with, if any. Written before any other thread runs, read-only after.
struct OwnVariable {
  std::string name;
  std::optional<std::string> started_with;
};
std::vector<OwnVariable> g_own_variables;

// The environment of a child: this process's, with each own variable as the program got it.
std::vector<char*> child_environment() {
  std::vector<char*> entries;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool own = std::any_of(g_own_variables.begin(), g_own_variables.end(), [&](const OwnVariable& v) {
      return entry.size() > v.name.size() && entry.starts_with(v.name) && entry[v.name.size()] == '=';
    });
    if (!own) entries.push_back(*e);
  }
  for (auto& v : g_own_variables)
    if (v.started_with) entries.push_back(v.started_with->data());
  entries.push_back(nullptr);
  return entries;
}

// Pointers to the strings, ended by a null pointer, as exec takes them.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Refuses what is not a folder of the user's own; `st` describes `dir`.
Result<void> check_own_folder(const fs::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder; refusing to use it", dir.string()));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} belongs to another user; refusing to use it", dir.string()));
  return {};
}

// Whoever may write to the folder may put a lock and a socket of their own in place of ours and
// be handed our working folder and arguments.
Result<void> check_runtime_folder(const fs::path& dir, const struct stat& st, std::string_view socket_name) {
  if (auto own = check_own_folder(dir, st); !own) return own;
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(fmt::format("{} can be written by other users; refusing to use it", dir.string()));
  const fs::path socket = dir / socket_name;
  if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(fmt::format("{} is too long for a socket address", socket.string()));
  return {};
}

}  // namespace

Result<fs::path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc == 0 && found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
  return fail("could not determine the user's profile folder");
}

Result<fs::path> app_local_data_dir(std::string_view identifier) {
  if (const char* data = absolute_env("XDG_DATA_HOME")) return fs::path(data) / identifier;
  auto profile = profile_dir();
  if (!profile) return tl::unexpected(profile.error());
  return *profile / ".local" / "share" / identifier;
}

RuntimeDir runtime_dir(std::string_view socket_name) {
  RuntimeDir out;
  const fs::path fallback = fs::path("/tmp") / fmt::format("vocalith-runtime-{}", ::getuid());
  // A value that names no folder is no runtime folder: the guard's files could not be made there.
  struct stat st {};
  if (const char* run = absolute_env("XDG_RUNTIME_DIR"); run && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode)) {
    auto usable = check_runtime_folder(run, st, socket_name);
    if (usable) {
      out.dir = fs::path(run);
      return out;
    }
    out.passed_over = fmt::format("{}; falling back to {}", usable.error().message, fallback.string());
  }
  if (auto made = ensure_private_dir(fallback); !made) {
    out.dir = tl::unexpected(made.error());
  } else if (::stat(fallback.c_str(), &st) != 0) {
    Error e = last_os_error();
    e.message = fmt::format("could not examine the folder {}: {}", fallback.string(), e.message);
    out.dir = tl::unexpected(std::move(e));
  } else if (auto usable = check_runtime_folder(fallback, st, socket_name); !usable) {
    out.dir = tl::unexpected(usable.error());
  } else {
    out.dir = fallback;
  }
  return out;
}

Result<fs::path> exe_path() { return g_exe_path; }

fs::path temp_root() {
  if (const char* tmp = absolute_env("TMPDIR")) return fs::path(tmp);
  return fs::path("/tmp");
}

Result<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the owner needs all three.
    if (::chmod(dir.c_str(), 0700) != 0) {
      Error e = last_os_error();
      e.message = fmt::format("could not set the mode of the folder {}: {}", dir.string(), e.message);
      return tl::unexpected(std::move(e));
    }
    return {};
  }
  if (errno != EEXIST) {
    Error e = last_os_error();
    e.message = fmt::format("could not create the folder {}: {}", dir.string(), e.message);
    return tl::unexpected(std::move(e));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    Error e = last_os_error();
    e.message = fmt::format("could not examine the folder {}: {}", dir.string(), e.message);
    return tl::unexpected(std::move(e));
  }
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a symbolic link; refusing to use it", dir.string()));
  return check_own_folder(dir, st);
}

bool is_full(const BlockCounts& blocks, bool may_use_reserve) {
  return blocks.total > 0 && (may_use_reserve ? blocks.free : blocks.available) == 0;
}

bool may_use_reserve() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

bool file_system_full(const fs::path& path) {
  struct statvfs disk {};
  if (::statvfs(path.c_str(), &disk) != 0) return false;
  return is_full({disk.f_blocks, disk.f_bfree, disk.f_bavail}, may_use_reserve());
}

void set_own_variable(const std::string& name, const std::string& value) {
  auto known = std::find_if(g_own_variables.begin(), g_own_variables.end(),
                            [&](const OwnVariable& v) { return v.name == name; });
  if (known == g_own_variables.end()) {
    const char* now = std::getenv(name.c_str());
    g_own_variables.push_back({name, now ? std::optional(name + "=" + now) : std::nullopt});
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

Result<pid_t> spawn(const std::vector<std::string>& argv, bool search_path, int handed) {
  // posix_spawn takes char* const[], but leaves the strings alone; copies keep that honest.
  std::vector<std::string> copies = argv;
  const std::vector<char*> pointers = pointers_to(copies);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return tl::unexpected(os_error(rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return tl::unexpected(os_error(rc));
  }
  // A group of its own, so that the child's own children can be ended with it; and the signal
  // state of a fresh process, not the one the web engine and our own handlers left here.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  // A copy under another number: a descriptor put onto itself would keep its close-on-exec flag.
  const int copy = handed >= 0 ? ::fcntl(handed, F_DUPFD_CLOEXEC, 4) : -1;
  if (handed >= 0 && copy < 0) rc = errno;
  if (rc == 0 && copy >= 0) rc = posix_spawn_file_actions_adddup2(&actions, copy, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, copy >= 0 ? 4 : 3);
  pid_t pid = 0;
  if (rc == 0) {
    auto* start = search_path ? posix_spawnp : posix_spawn;
    std::vector<char*> env = g_own_variables.empty() ? std::vector<char*>() : child_environment();
    rc = start(&pid, pointers[0], &actions, &attr, pointers.data(), env.empty() ? environ : env.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (copy >= 0) ::close(copy);
  if (rc != 0) return tl::unexpected(os_error(rc));
  return pid;
}

namespace {

// What a tied child needs, all of it made before the child exists.
struct TiedChild {
  char* const* argv;
  char* const* envp;
  int handed_copy;  // -1: none
  int report;       // the pipe's write end, above 3
  unsigned first;   // the first descriptor the child closes
  long open_max;    // for a kernel without close_range only
  pid_t parent;
};

// The child's side of spawn_tied. It shares the parent's memory until it execs: plain system
// calls only, its own locals only, and no return.
[[noreturn]] __attribute__((noinline)) void become_tied_child(const TiedChild& c) {
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &fresh, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Ended before the signal was asked for: no one is left to take this child along.
  if (::getppid() != c.parent) ::_exit(127);
  if (c.handed_copy >= 0) ::dup2(c.handed_copy, 3);
  // The report's end is kept until the exec closes it.
  const auto keep = static_cast<unsigned>(c.report);
  if ((keep > c.first && ::close_range(c.first, keep - 1, 0) != 0) || ::close_range(keep + 1, ~0u, 0) != 0) {
    for (long fd = c.first; fd < c.open_max; ++fd)
      if (fd != c.report) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.argv[0], c.argv, c.envp);
  const int failed = errno;
  [[maybe_unused]] const ssize_t n = ::write(c.report, &failed, sizeof failed);
  ::_exit(127);
}

}  // namespace

Result<pid_t> spawn_tied(const std::vector<std::string>& argv, int handed) {
  std::vector<std::string> copies = argv;
  const std::vector<char*> pointers = pointers_to(copies);
  std::vector<char*> env = g_own_variables.empty() ? std::vector<char*>() : child_environment();

  // How a failed exec is told: its errno through a pipe that the exec closes. Above 3, which the
  // handed file takes in the child.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  auto close_both = [&] {
    ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
  };
  if (report[1] <= 3) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
    const int saved = errno;
    ::close(report[1]);
    report[1] = moved;
    if (moved < 0) {
      close_both();
      return tl::unexpected(os_error(saved));
    }
  }
  // A copy under another number: dup2 onto itself would keep the close-on-exec flag.
  const int copy = handed >= 0 ? ::fcntl(handed, F_DUPFD_CLOEXEC, 4) : -1;
  if (handed >= 0 && copy < 0) {
    const Error e = last_os_error();
    close_both();
    return tl::unexpected(e);
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const TiedChild child{pointers.data(), env.empty() ? environ : env.data(), copy, report[1],
                        copy >= 0 ? 4u : 3u, open_max > 0 ? open_max : 1024, ::getpid()};

  // No handler of ours may run in the child before its signals are back at their defaults.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // vfork, as posix_spawn does: a copy of a large process's pages would cost more than the run's
  // start.
  const pid_t pid = ::vfork();
  if (pid == 0) become_tied_child(child);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child.handed_copy >= 0) ::close(child.handed_copy);
  ::close(report[1]);
  report[1] = -1;
  if (pid < 0) {
    close_both();
    return tl::unexpected(os_error(fork_error));
  }
  int failed = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  close_both();
  if (n != static_cast<ssize_t>(sizeof failed)) return pid;
  // It never ran: reaped here, as a failed posix_spawn leaves nothing behind.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return tl::unexpected(os_error(failed));
}

}  // namespace vocalith::platform
