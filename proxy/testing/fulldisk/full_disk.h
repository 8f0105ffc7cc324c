// A full disk for a test: a small tmpfs mounted on a folder and filled until
// no write fits, as a user's disk is when it runs out of space. Mounting
// needs the right to mount (root in the test container); callers fail or
// skip with why_not() when it is missing.
#ifndef QV_TESTING_FULLDISK_FULL_DISK_H_
#define QV_TESTING_FULLDISK_FULL_DISK_H_

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace qv::fulldisk {

class FullDisk {
 public:
  // Mounts a 64 KiB tmpfs (mode 0700) on `dir`, made when missing.
  explicit FullDisk(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      why_not_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    }
  }
  ~FullDisk() {
    if (mounted()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // Takes every free block with a filler file; false when it cannot be made.
  bool Fill() {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return true;
  }
  // Gives the space back.
  bool Free() { return ::unlink(Filler().c_str()) == 0; }

 private:
  std::string Filler() const { return dir_ + "/filler"; }

  std::string dir_;
  std::string why_not_;
};

}  // namespace qv::fulldisk

#endif  // QV_TESTING_FULLDISK_FULL_DISK_H_
