/*
 * Runs a Python HTTPS server as a child process that every test shares, and reads back what it
 * recorded. get creates it once through start. start makes a temporary folder, launches the script
 * with --dir and --plain, and reads two port numbers from its stdout. The server writes request
 * lines to requests.log in that folder, which requests and requests_of parse. LogCapture works
 * against a logger that is initialized once into its own temporary folder: it notes the log's size
 * and later returns only the lines written since. content_of sums up a file's contents, naming
 * bodies that match pattern.
 */
#include "https_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "support/fake_app.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace vocalith::testing {
namespace {

// Returns an empty path when mkdtemp fails, and start treats that as failure. mkdtemp overwrites
// the six X's in place, hence tmpl.data().
std::filesystem::path make_temp_dir(const char* name) {
  std::string tmpl = (std::filesystem::path("/tmp") / name).string() + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

}  // namespace

// The function-local static is built on the first call only. A failed start leaves it null, so
// every later call records a failure and aborts rather than running tests without a server.
HttpsServer& HttpsServer::get() {
  static std::unique_ptr<HttpsServer> server = [] {
    std::unique_ptr<HttpsServer> s(new HttpsServer());
    if (!s->start()) s.reset();
    return s;
  }();
  if (!server) {
    ADD_FAILURE() << "the test HTTPS server did not start";
    std::abort();
  }
  return *server;
}

bool HttpsServer::start() {
  dir_ = make_temp_dir("vocalith-https");
  if (dir_.empty()) return false;
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto descriptors 0 and 1
  // still reaches it, because dup2 clears close-on-exec on the copy.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string script = VOCALITH_TEST_HTTPS_SERVER;
  std::string dir = dir_.string();
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), script.data(),
                             const_cast<char*>("--dir"), dir.data(), const_cast<char*>("--plain"),
                             nullptr};
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If out[1] stayed open here, read_port would never see end
  // of file after a failed start. in[1] is kept so the destructor can close the child's stdin.
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return false;
  }

  // The HTTPS port, then the plain one, a line each; end of file means the server failed to start.
  auto read_port = [&] {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // atoi gives 0 for an empty line, so end of file yields port 0 and start returns false.
    return std::atoi(line.c_str());
  };
  port_ = read_port();
  plain_port_ = read_port();
  close(out[0]);
  return port_ > 0 && plain_port_ > 0;
}

// Closing the child's stdin is the only signal sent before waitpid blocks until the child exits.
HttpsServer::~HttpsServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string HttpsServer::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
}

std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches the text before the first space, which is the path. A line with no space is compared
// whole.
std::vector<std::string> HttpsServer::requests_of(std::string_view path) const {
  std::vector<std::string> found;
  for (auto& line : requests())
    if (line.substr(0, line.find(' ')) == path) found.push_back(line);
  return found;
}

namespace {

// The logger's folder, removed when the process ends (the open file doesn't mind).
struct LogFolder {
  // Initialized before the constructor body runs, so logger::init gets the folder.
  std::filesystem::path dir = make_temp_dir("vocalith-download-log");
  std::filesystem::path file;
  LogFolder() {
    // Unset so that whatever the test environment puts there does not reach logger::init.
    unsetenv(logger::kFilterVariable);
    auto opened = logger::init(std::make_shared<FakeApp>(dir));
    if (!opened) {
      ADD_FAILURE() << "logger::init: " << opened.error().message;
      std::abort();
    }
    file = *opened;
  }
  ~LogFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The logger is initialized on the first call only, and every test in the process shares it.
const std::filesystem::path& log_path() {
  static const LogFolder folder;
  return folder.file;
}

}  // namespace

LogCapture::LogCapture() {
  struct stat st {};
  // The file's size becomes the offset that lines() skips, so each capture sees only later lines.
  if (::stat(log_path().c_str(), &st) == 0) start_ = std::size_t(st.st_size);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_path()).substr(start_));
  // "2025-06-01T08:15:30.123456Z " is 28 characters.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 28 ? line.substr(28) : line);
  return lines;
}

// Byte i is i % 251. For example, byte 250 is 250, and byte 251 is 0 again.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

// A missing path or a directory gives "(missing)". Content over 64 bytes becomes "pattern(n)" when
// it matches pattern, or "n other bytes" otherwise; 5000 'x' bytes would give "5000 other bytes".
// Shorter content is returned as it is.
std::string content_of(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "(missing)";
  const std::string content = read_file(path);
  if (content.size() > 64)
    return content == pattern(content.size()) ? "pattern(" + std::to_string(content.size()) + ")"
                                              : std::to_string(content.size()) + " other bytes";
  return content;
}

}  // namespace vocalith::testing
