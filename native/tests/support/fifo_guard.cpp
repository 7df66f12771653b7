#include "support/fifo_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vocalith::testing {

FifoGuard::FifoGuard(std::filesystem::path path, std::chrono::seconds patience) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0)
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  watchdog_ = std::thread([this, patience] { watch(patience); });
}

FifoGuard::~FifoGuard() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  watchdog_.join();
}

bool FifoGuard::fired() {
  std::lock_guard lock(mutex_);
  return fired_;
}

void FifoGuard::watch(std::chrono::seconds patience) {
  std::unique_lock lock(mutex_);
  if (stopped_.wait_for(lock, patience, [this] { return stop_; })) return;
  while (!stop_) {
    // A writer's non-blocking open succeeds only while a reader has the FIFO open or waits to.
    if (const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      fired_ = true;
      ::close(fd);
    }
    // A reader's always does, and lets a waiting writer go; a read that finds no end (no data
    // yet, or some) shows that a writer has it open or waits to.
    if (const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      char byte;
      if (::read(fd, &byte, 1) != 0) fired_ = true;
      ::close(fd);
    }
    stopped_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
  }
}

}  // namespace vocalith::testing
