// The updater's one piece of shared mutable state: the path of the last
// firmware image that a download wrote. The lock is held only to store or copy
// the path, never across a wait, a file or a network operation.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kalo::updater {

class AppState {
 public:
  std::optional<std::string> firmware_path() const {
    std::lock_guard lock(mutex_);
    return firmware_path_;
  }

  void set_firmware_path(std::string path) {
    std::lock_guard lock(mutex_);
    firmware_path_ = std::move(path);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> firmware_path_;
};

}  // namespace kalo::updater
