#pragma once
// A full disk made real: a small tmpfs mounted over a test's folder, in a mount namespace of the
// test process's own, so that nothing shows outside it and nothing is left when a test dies.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vocalith::testing {

// Nothing once the test process has a mount namespace of its own, in which nothing it mounts
// shows outside; else why it has none.
inline std::string own_mount_namespace() {
  static const int unshared = ::unshare(CLONE_NEWNS) == 0 ? 0 : errno;
  if (unshared != 0) return std::string("no mount namespace of its own: ") + std::strerror(unshared);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts are not made private: ") + std::strerror(errno);
  return {};
}

class SmallTmpfs {
 public:
  // 1 MiB and 64 inodes. With `type` "ramfs": a file system without fallocate and without limits.
  explicit SmallTmpfs(std::filesystem::path dir, const char* options = "size=1m,nr_inodes=64",
                      const char* type = "tmpfs")
      : dir_(std::move(dir)) {
    why_not_ = own_mount_namespace();
    if (!why_not_.empty()) return;
    if (::mount(type, dir_.c_str(), type, 0, options) != 0) {
      why_not_ = std::string("mounting a ") + type + " is refused: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

  // Takes every free block: one file, written until the disk refuses more.
  void fill_blocks(const std::string& name = "filler") const {
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    static const std::string chunk(4096, 'x');
    while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  // Takes every free inode: empty files until none can be made.
  void fill_inodes() const {
    for (int i = 0;; ++i) {
      const int fd = ::open((dir_ / ("inode" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) break;
      ::close(fd);
    }
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vocalith::testing
