#include "disk_reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

namespace quillet {

namespace {

// Bytes an unprivileged writer may still take on the file system holding `path`.
std::uint64_t free_bytes(const std::string& path) {
  struct statvfs fs {};
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

DiskReserve::DiskReserve(std::string path, std::uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {
  struct stat st {};
  // Blocks, not the length: a file left half written by a full disk has its length and not its room.
  if (bytes_ > 0 && ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == bytes_ &&
      static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes_) {
    held_ = true;
    return;
  }
  ::unlink(path_.c_str());
  restore();
}

bool DiskReserve::release() {
  if (!held_) return false;
  held_ = false;
  if (::unlink(path_.c_str()) != 0) {
    std::cerr << "store: cannot free the disk reserve " << path_ << ": " << std::strerror(errno) << '\n';
    return false;
  }
  std::cerr << "store: the disk is full; the reserve's " << bytes_ << " bytes go to a write that frees room\n";
  return true;
}

void DiskReserve::restore() {
  if (held_ || bytes_ == 0 || free_bytes(path_) / 2 < bytes_) return;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Allocated, not only sized: a sparse file would hold no room at all.
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
  ::close(fd);
  if (rc != 0) {
    ::unlink(path_.c_str());
    return;
  }
  held_ = true;
}

}  // namespace quillet
