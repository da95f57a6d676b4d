/*
 * Implements Deadlines with one timer: SteadyTimer wraps a Boost.Asio steady_timer, add and remove
 * keep an unordered list of watched connections, expires_after records a deadline and rearms only
 * when it is earlier than the armed one, and on_timer expires everything due and rearms for the
 * earliest deadline left.
 */
#include "deadlines.hpp"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>

namespace kalo::updater::server {

namespace {

class SteadyTimer final : public Deadlines::Timer {
 public:
  explicit SteadyTimer(boost::asio::io_context& context) : timer_(context) {}

  Deadlines::Clock::time_point now() const override { return Deadlines::Clock::now(); }

  void wake_at(Deadlines::Clock::time_point when, std::function<void()> fire) override {
    timer_.expires_at(when);  // cancels the wait before
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();  // set again meanwhile, or ended
    });
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

std::shared_ptr<Deadlines> Deadlines::on(boost::asio::io_context& context) {
  return std::make_shared<Deadlines>(std::make_unique<SteadyTimer>(context));
}

void Deadlines::add(Watched& watched) {
  // The stored index lets remove find the entry without searching.
  watched.index_ = watched_.size();
  watched_.push_back(&watched);
}

// Moves the last entry into the removed one's slot and fixes its index; order does not matter
// because on_timer scans every entry.
void Deadlines::remove(Watched& watched) {
  Watched* last = watched_.back();
  watched_[watched.index_] = last;
  last->index_ = watched.index_;
  watched_.pop_back();
}

void Deadlines::expires_after(Watched& watched, Clock::duration limit) {
  watched.deadline_ = timer_->now() + limit;
  // A later deadline leaves the armed wake-up alone; on_timer picks it up when that wake-up comes.
  if (watched.deadline_ < armed_) arm(watched.deadline_);
}

void Deadlines::arm(Clock::time_point when) {
  armed_ = when;
  // The weak pointer makes a wake-up that arrives after Deadlines is gone do nothing.
  timer_->wake_at(when, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_timer();
  });
}

void Deadlines::on_timer() {
  // Cleared before the scan, so any deadline set from here on compares against max and arms anew.
  armed_ = Clock::time_point::max();
  const Clock::time_point now = timer_->now();
  Clock::time_point next = Clock::time_point::max();
  for (Watched* watched : watched_) {
    if (watched->deadline_ <= now) {
      // Reset before expire runs, so the entry does not expire again unless given a new deadline.
      watched->deadline_ = Clock::time_point::max();
      watched->expire();
    } else {
      next = std::min(next, watched->deadline_);
    }
  }
  if (next != Clock::time_point::max()) arm(next);
}

}  // namespace kalo::updater::server
