/*
 * TempEnv makes a fresh folder tree under the system temp folder and points HOME, XDG_DATA_HOME,
 * XDG_RUNTIME_DIR and TMPDIR into it. It does this through set, which saves each variable's
 * earlier value. The destructor puts those values back and removes the tree. The free helpers read
 * and write whole files in binary, run a program for its exit code, and pick a loopback port that
 * was free and is closed again.
 */
#include "support/temp_env.hpp"

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vocalith::testing {

TempEnv::TempEnv() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vocalith-test-XXXXXX").string();
  root_ = mkdtemp(tmpl.data());
  for (auto& d : {home(), data_home(), runtime(), tmp()}) std::filesystem::create_directories(d);
  // This replaces the runtime folder's permissions with owner read, write and search only (0700).
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
  set("HOME", home().string());
  set("XDG_DATA_HOME", data_home().string());
  set("XDG_RUNTIME_DIR", runtime().string());
  set("TMPDIR", tmp().string());
}

TempEnv::~TempEnv() {
  // Each name is saved once, holding its value from before the first set, so the order of
  // restoring does not matter.
  for (auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code ec;
  // Make everything removable again, even folders a test locked down.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are not followed, so nothing outside the root gets its permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root_, ec);
}

void TempEnv::set(const std::string& name, std::optional<std::string> value) {
  // Only the first set of a name saves the old value. A later set would otherwise save a value
  // this TempEnv made itself.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int exit_code_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH lookup, so argv[0] must be a full path. A failed spawn, a failed wait
  // or a death by signal all give -1.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding port 0 lets the kernel choose a free port, and getsockname reads which one. The result
  // is 0 if either call fails. The socket is closed without listening, so a connect there is
  // refused unless something else takes the port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace vocalith::testing
