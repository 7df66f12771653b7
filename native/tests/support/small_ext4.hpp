#pragma once
// An ext4 file system of its own, as a user's disk is: a small image mounted over a test's folder
// through a loop device, in the test process's own mount namespace (see SmallTmpfs). The loop
// device goes when the file system is unmounted, also when a test dies.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/small_tmpfs.hpp"
#include "support/temp_env.hpp"

namespace vocalith::testing {

class SmallExt4 {
 public:
  // `image` holds the file system; mkfs.ext4 keeps 5 % of its blocks for root.
  SmallExt4(std::filesystem::path dir, std::filesystem::path image, std::uintmax_t bytes = 4 << 20)
      : dir_(std::move(dir)), image_(std::move(image)) {
    why_not_ = own_mount_namespace();
    if (!why_not_.empty()) return;
    std::error_code ec;
    if (!std::filesystem::exists(kMkfs)) {
      why_not_ = std::string(kMkfs) + " is not installed";
      return;
    }
    write_file(image_, "");
    std::filesystem::resize_file(image_, bytes, ec);
    if (ec || exit_code_of({kMkfs, "-q", "-F", "-m", "5", image_.string()}) != 0) {
      why_not_ = "mkfs.ext4 failed";
      return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int number = control < 0 ? -1 : ::ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0) ::close(control);
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = number < 0 ? -1 : ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int backing = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    const bool attached = loop >= 0 && backing >= 0 && ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    if (!attached) why_not_ = std::string("no loop device: ") + std::strerror(errno);
    if (attached && ::mount(device.c_str(), dir_.c_str(), "ext4", 0, nullptr) != 0)
      why_not_ = std::string("mounting an ext4 is refused: ") + std::strerror(errno);
    if (backing >= 0) ::close(backing);
    if (loop >= 0) ::close(loop);  // the device now lives as long as the mount
    mounted_ = why_not_.empty();
  }
  ~SmallExt4() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
  }
  SmallExt4(const SmallExt4&) = delete;
  SmallExt4& operator=(const SmallExt4&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

  // Takes every block a user may take, leaving root's reserve: written by a child that runs as
  // nobody, without the capability to write into it.
  void fill_all_but_the_reserve() const {
    const std::string chunk(4096, 'x');
    const std::string file = (dir_ / "nobody's").string();
    const pid_t child = ::fork();
    if (child == 0) {
      // Opened as root, as the test's folders are root's own; the blocks go to whoever writes.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
      while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      // What a part-filled block left.
      while (fd >= 0 && ::write(fd, chunk.data(), 1) > 0) {
      }
      ::_exit(fd >= 0 ? 0 : 2);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
  }

 private:
  static constexpr const char* kMkfs = "/usr/sbin/mkfs.ext4";
  std::filesystem::path dir_, image_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vocalith::testing
