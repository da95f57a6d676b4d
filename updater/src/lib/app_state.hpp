// The updater's one piece of shared mutable state: the path of the last
// firmware image that a download wrote, with the identity the file had when
// the download finished. The lock is held only to store or copy them and,
// for a download, across the rename that puts its image in place; never
// across a wait, a transfer or a network operation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kalo/support/result.hpp"

namespace kalo::updater {

// What tells one file apart from another and from a later version of itself:
// a file replaced at the path has another inode, one rewritten in place
// another modification time or size.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::time_t modified_seconds = 0;
  long modified_nanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

inline FileIdentity identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

struct DownloadedImage {
  std::string path;
  FileIdentity identity;  // as the download left the file
};

class AppState {
 public:
  std::optional<std::string> firmware_path() const {
    std::lock_guard lock(mutex_);
    if (!image_) return std::nullopt;
    return image_->path;
  }

  std::optional<DownloadedImage> downloaded_image() const {
    std::lock_guard lock(mutex_);
    return image_;
  }

  // Moves a complete image into place and records it as one step: with the
  // rename under the lock, the file at the path and the recorded identity
  // always belong to the same download, however many end together, and a
  // flash that compares the file it opened with the record after the open
  // sees either both or neither. place() puts the file at path; when it
  // fails nothing is recorded.
  template <class Place>
  kalo::Status publish_image(const std::string& path, FileIdentity identity, Place&& place) {
    std::lock_guard lock(mutex_);
    kalo::Status placed = std::forward<Place>(place)();
    if (placed) image_ = DownloadedImage{path, identity};
    return placed;
  }

  void set_downloaded_image(std::string path, FileIdentity identity) {
    DownloadedImage image{std::move(path), identity};
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DownloadedImage> image_;
};

}  // namespace kalo::updater
