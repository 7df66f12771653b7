#include "logger/logger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "logger/format.hpp"

namespace vocalith::logger {
namespace {

// The installed logger: the filter and the writer factory's reference to the file.
struct Installed {
  detail::Filter filter;
  SharedLogFile file;
};

// Set once by `init` and never freed: the file stays open until the process ends.
std::atomic<const Installed*> g_installed{nullptr};

constexpr std::string_view kAlreadyInstalled =
    "attempted to set a logger after the logging system was already initialized";

// mkdir -p, keeping the system's error: the whole path first, the missing parents only on ENOENT.
Result<void> create_folders(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = create_folders(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return tl::unexpected(os_error(err));
}

// Takes the run's lock on the open log; true only when another run holds it.
bool held_by_another_run(int fd) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r != 0 && errno == EWOULDBLOCK;
}

void report_lost_line(std::string_view why) {
  const std::string text = fmt::format("log line could not be written: {}\n", why);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> LogWriter::write(std::string_view bytes) {
  auto file = file_->lock();
  // A copy only after a cut, which takes a full disk.
  std::string after_cut;
  std::string_view out = bytes;
  const std::size_t lead = file->line_cut() ? 1 : 0;
  if (lead) {
    after_cut.reserve(bytes.size() + 1);
    after_cut.append(1, '\n').append(bytes);
    out = after_cut;
  }
  std::size_t done = 0;
  Result<std::size_t> result;
  while (done < out.size()) {
    const ssize_t n = ::write(file->fd(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = tl::unexpected(last_os_error());
    if (n <= 0) break;
    done += std::size_t(n);
  }
  // The file ends in a fragment when some, but not all, of the line went in.
  if (done > 0) file->set_line_cut(done != lead && done < out.size());
  if (!result) return result;
  return done - std::min(done, lead);
}

Result<void> LogWriter::flush() {
  auto file = file_->lock();
  return {};
}

Result<std::filesystem::path> init(const shell::AppHandle& app) {
  const auto data_dir = app->app_local_data_dir();
  if (!data_dir) return fail("app local data directory is unavailable");
  const auto log_dir = *data_dir / "logs";
  if (auto made = create_folders(log_dir); !made) return tl::unexpected(made.error());

  // Checked before the file is opened: emptying it again would erase the lines of this run.
  if (g_installed.load(std::memory_order_acquire)) return fail(std::string(kAlreadyInstalled));

  auto path = log_dir / "vocalith.log";
  // Every run holds a lock on its log: a run that finds it held (one that could not tell it was
  // a second instance) adds its lines to the running instance's instead of emptying them, and
  // appending keeps either's lines from overwriting the other's.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(last_os_error());
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);  // what O_TRUNC would empty
  if (regular && !held_by_another_run(fd) && ::ftruncate(fd, 0) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return tl::unexpected(std::move(e));
  }
  auto file = std::make_shared<Locked<LogFile>>(fd);

  auto installed = std::make_unique<Installed>(
      Installed{detail::filter_from_variable(std::getenv(kFilterVariable)), std::move(file)});
  const Installed* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, installed.get(), std::memory_order_acq_rel))
    return fail(std::string(kAlreadyInstalled));
  installed.release();
  return path;
}

std::optional<LogWriter> make_log_writer() {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  if (!installed) return std::nullopt;
  return LogWriter(installed->file);
}

bool enabled(Level level, std::string_view target) {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  return installed && installed->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto* installed = g_installed.load(std::memory_order_acquire);
  if (!installed || !installed->filter.enabled(level, target)) return;

  // The thread's own buffer, reused from line to line.
  thread_local std::string line;
  line.clear();
  detail::append_line(line, std::chrono::system_clock::now(), level, target, message);

  auto written = LogWriter(installed->file).write(line);
  if (!written) report_lost_line(written.error().message);
  else if (*written != line.size()) report_lost_line("the whole line was not taken");
}

}  // namespace vocalith::logger
