#pragma once
// Room on the database's disk that only a write freeing room may use. When the disk is full, a user must still
// be able to delete and purge to make room, yet both write first (a log entry, the overwritten pages of a
// purged text) before they free anything. A file of the reserve's size, kept beside the database, holds that
// room; it is given back when such a write meets a full disk, and taken again once the disk has room for it
// twice over, so that what a purge frees goes to the saves waiting for it first.
#include <cstdint>
#include <string>

namespace quillet {

class DiskReserve {
 public:
  // `bytes` 0: no reserve, and a file left by an earlier run is removed.
  DiskReserve(std::string path, std::uint64_t bytes);
  DiskReserve(const DiskReserve&) = delete;
  DiskReserve& operator=(const DiskReserve&) = delete;

  // Frees the reserve's room; false when it held none.
  bool release();
  // Takes the room again, when it is not held and the disk has twice as much free.
  void restore();
  bool held() const { return held_; }

 private:
  std::string path_;
  std::uint64_t bytes_;
  bool held_ = false;
};

}  // namespace quillet
