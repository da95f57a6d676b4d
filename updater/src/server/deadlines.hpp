// The time-outs of the connections of one single-thread context, kept with
// one timer: a connection only notes its deadline, and the timer wakes at the
// earliest one, closes the connections past theirs and sleeps until the next.
// Deadlines mostly move later, so the timer is seldom set again: no timer is
// armed or cancelled per read or write. Used on its context's thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kalo::updater::server {

class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Clock = std::chrono::steady_clock;

  // The clock the deadlines are read on and the one wake-up they need: the
  // context's steady timer in the program, a hand-driven one in tests.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual Clock::time_point now() const = 0;
    // Calls `fire` once, at `when` or later; a later call replaces the wait
    // before it, whose `fire` is then never called.
    virtual void wake_at(Clock::time_point when, std::function<void()> fire) = 0;
  };

  // A connection under watch; `expire` runs on the timer's turn once its
  // deadline has passed, and may close the connection but not leave the watch.
  class Watched {
   public:
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   protected:
    Watched() = default;
    virtual ~Watched() = default;
    virtual void expire() = 0;

   private:
    friend class Deadlines;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::size_t index_ = 0;
  };

  explicit Deadlines(std::unique_ptr<Timer> timer) : timer_(std::move(timer)) {}

  // Deadlines on the context's steady clock.
  static std::shared_ptr<Deadlines> on(boost::asio::io_context& context);

  void add(Watched& watched);
  void remove(Watched& watched);
  void expires_after(Watched& watched, Clock::duration limit);
  void expires_never(Watched& watched) { watched.deadline_ = Clock::time_point::max(); }

 private:
  void arm(Clock::time_point when);
  void on_timer();

  std::unique_ptr<Timer> timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::vector<Watched*> watched_;
};

}  // namespace kalo::updater::server
