// The progress channel of a download: unbounded, one sending and one receiving
// end. The receiver sees the channel closed once the sender is gone, after it
// has taken every value that was sent before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kalo::updates {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::int16_t> values;
  bool sender_alive = true;
};
}  // namespace detail

class ProgressSender {
 public:
  ProgressSender() = default;
  explicit ProgressSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  ProgressSender(ProgressSender&&) noexcept = default;
  ProgressSender& operator=(ProgressSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ProgressSender(const ProgressSender&) = delete;
  ProgressSender& operator=(const ProgressSender&) = delete;
  ~ProgressSender() { close(); }

  // Never blocks on the receiver.
  void send(std::int16_t value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->values.push_back(value);
    }
    state_->ready.notify_one();
  }

  // Gives the sending end up; the receiver drains what is queued, then sees the end.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class ProgressReceiver {
 public:
  ProgressReceiver() = default;
  explicit ProgressReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  // The next value in the order sent, or nothing once the sender is gone and
  // the queue is empty. Waits without a time-out.
  std::optional<std::int16_t> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->values.empty() || !state_->sender_alive; });
    if (state_->values.empty()) return std::nullopt;
    const std::int16_t value = state_->values.front();
    state_->values.pop_front();
    return value;
  }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

inline std::pair<ProgressSender, ProgressReceiver> make_progress_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {ProgressSender(state), ProgressReceiver(state)};
}

}  // namespace kalo::updates
