#pragma once
// A FIFO that a test puts where a file is expected, with a watchdog: whatever still waits on it
// after `patience`, to read or to write, is let go (the FIFO is opened from the other side, again
// and again, so the open returns and reads find its end, writes a broken pipe), and the test can
// report that instead of hanging.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vocalith::testing {

class FifoGuard {
 public:
  // Makes the FIFO at `path`, where nothing may stand yet.
  explicit FifoGuard(std::filesystem::path path,
                     std::chrono::seconds patience = std::chrono::seconds(20));
  ~FifoGuard();
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether something had to be let go: it opened the FIFO and waited on it.
  bool fired();

 private:
  void watch(std::chrono::seconds patience);

  std::filesystem::path path_;
  std::mutex mutex_;  // guards stop_ and fired_
  std::condition_variable stopped_;
  bool stop_ = false;
  bool fired_ = false;
  std::thread watchdog_;
};

}  // namespace vocalith::testing
