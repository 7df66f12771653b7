#pragma once
// A slow medium under every media::Container while it lives: a read from the start of a file
// first waits `spin_up` (a disk spinning up, a share or a cloud folder fetching a file that is not
// cached), and every read takes its bytes at `bytes_per_second`. One at a time.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "media/container.hpp"

namespace vocalith::testing {

class SlowMedium {
 public:
  SlowMedium(std::chrono::milliseconds spin_up, std::int64_t bytes_per_second) {
    spin_up_ = spin_up;
    bytes_per_second_ = bytes_per_second;
    previous_ = media::replace_read_for_tests(&read);
  }
  ~SlowMedium() { media::replace_read_for_tests(previous_); }
  SlowMedium(const SlowMedium&) = delete;
  SlowMedium& operator=(const SlowMedium&) = delete;

 private:
  static ssize_t read(int fd, void* buf, std::size_t count) {
    if (::lseek(fd, 0, SEEK_CUR) == 0) std::this_thread::sleep_for(spin_up_.load());
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        static_cast<std::int64_t>(count) * 1'000'000'000 / bytes_per_second_.load()));
    return ::read(fd, buf, count);
  }

  static inline std::atomic<std::chrono::milliseconds> spin_up_{};
  static inline std::atomic<std::int64_t> bytes_per_second_{1};
  media::ReadCall previous_;
};

// `wav` with a chunk of `size` zero bytes named `id` put before its chunk `before`
// ("fmt " or "data"), and the RIFF size that goes with it.
inline std::string with_chunk(std::string wav, const std::string& before, const std::string& id,
                              std::uint32_t size) {
  std::string chunk = id;
  for (int i = 0; i < 4; ++i) chunk += static_cast<char>((size >> (8 * i)) & 0xff);
  chunk += std::string(size, '\0');
  wav.insert(wav.find(before, 12), chunk);
  const auto riff = static_cast<std::uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  return wav;
}

}  // namespace vocalith::testing
