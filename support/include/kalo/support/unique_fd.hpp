// A file descriptor with one owner, closed exactly once.
#pragma once

namespace kalo {

// Holds a descriptor (or -1) and closes it when destroyed or replaced. Moving
// hands the descriptor on and leaves -1 behind, so no two owners close one
// number: a second close could hit a descriptor another thread opened since.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (unless it is `fd` itself) and takes `fd`.
  void reset(int fd = -1) noexcept;

  // Closes now, for callers that must know whether the last write-back
  // failed; false with errno set when the system reports an error. The
  // descriptor is gone either way: Linux frees it even then.
  [[nodiscard]] bool close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kalo
