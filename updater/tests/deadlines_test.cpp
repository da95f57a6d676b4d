// The connections' shared time-out timer, driven by a hand-moved clock: which
// connections expire at which moment, and how seldom the timer is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deadlines.hpp"

using kalo::updater::server::Deadlines;
using namespace std::chrono_literals;

namespace {

using Clock = Deadlines::Clock;

// The clock and the one wake-up, both moved by the test.
struct ManualTimer final : Deadlines::Timer {
  struct State {
    Clock::time_point now{};
    std::optional<Clock::time_point> wake;
    std::function<void()> fire;
    int armed = 0;
  };
  explicit ManualTimer(std::shared_ptr<State> shared) : state(std::move(shared)) {}
  Clock::time_point now() const override { return state->now; }
  void wake_at(Clock::time_point when, std::function<void()> fire) override {
    state->wake = when;
    state->fire = std::move(fire);
    ++state->armed;
  }
  std::shared_ptr<State> state;
};

struct Connection final : Deadlines::Watched {
  Connection(std::string label, std::vector<std::string>& log) : name(std::move(label)), expired(log) {}
  void expire() override { expired.push_back(name); }
  std::string name;
  std::vector<std::string>& expired;
};

class DeadlinesTest : public ::testing::Test {
 protected:
  // Moves the clock on, letting the timer fire whenever its moment is reached.
  void advance(Clock::duration by) {
    const Clock::time_point target = state_->now + by;
    while (state_->wake && *state_->wake <= target) {
      state_->now = std::max(state_->now, *state_->wake);
      state_->wake.reset();
      std::function<void()> fire = std::move(state_->fire);
      fire();
    }
    state_->now = target;
  }

  std::shared_ptr<ManualTimer::State> state_ = std::make_shared<ManualTimer::State>();
  std::shared_ptr<Deadlines> deadlines_ = std::make_shared<Deadlines>(std::make_unique<ManualTimer>(state_));
  std::vector<std::string> expired_;
};

TEST_F(DeadlinesTest, EachConnectionExpiresAtItsOwnDeadline) {
  Connection a("a", expired_), b("b", expired_), c("c", expired_);
  for (Connection* each : {&a, &b, &c}) deadlines_->add(*each);
  deadlines_->expires_after(a, 300ms);
  deadlines_->expires_after(b, 100ms);
  deadlines_->expires_after(c, 200ms);

  advance(99ms);
  EXPECT_TRUE(expired_.empty());
  advance(1ms);
  EXPECT_EQ(expired_, std::vector<std::string>{"b"});
  advance(150ms);
  EXPECT_EQ(expired_, (std::vector<std::string>{"b", "c"}));
  advance(50ms);
  EXPECT_EQ(expired_, (std::vector<std::string>{"b", "c", "a"}));
  advance(1h);
  EXPECT_EQ(expired_.size(), 3u) << "a deadline fires once";
  EXPECT_FALSE(state_->wake) << "nothing left to wait for";
  for (Connection* each : {&a, &b, &c}) deadlines_->remove(*each);
}

// A deadline moved later is kept, not the one it replaced; the timer already
// set for the earlier moment wakes, finds nothing due and sleeps on.
TEST_F(DeadlinesTest, MovedAndClearedDeadlinesAreKeptWithoutSettingTheTimerPerChange) {
  Connection busy("busy", expired_), waiting("waiting", expired_);
  deadlines_->add(busy);
  deadlines_->add(waiting);
  deadlines_->expires_after(busy, 100ms);
  deadlines_->expires_after(waiting, 1s);
  const int armed_at_start = state_->armed;
  for (int i = 0; i < 50; ++i) {
    advance(10ms);
    deadlines_->expires_after(busy, 100ms);  // every read or write moves it on
  }
  EXPECT_TRUE(expired_.empty());
  EXPECT_LE(state_->armed - armed_at_start, 6) << "the timer is set per wake-up, not per change";

  deadlines_->expires_never(busy);
  advance(600ms);
  EXPECT_EQ(expired_, std::vector<std::string>{"waiting"});
  advance(1h);
  EXPECT_EQ(expired_, std::vector<std::string>{"waiting"});
  deadlines_->remove(busy);
  deadlines_->remove(waiting);
}

// Leaving the watch from the middle keeps every other connection's deadline.
TEST_F(DeadlinesTest, ARemovedConnectionLeavesTheOthersWatched) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (const char* name : {"0", "1", "2", "3"}) {
    connections.push_back(std::make_unique<Connection>(name, expired_));
    deadlines_->add(*connections.back());
  }
  for (std::size_t i = 0; i < connections.size(); ++i) deadlines_->expires_after(*connections[i], (i + 1) * 100ms);
  deadlines_->remove(*connections[1]);
  deadlines_->remove(*connections[0]);
  advance(1s);
  EXPECT_EQ(expired_, (std::vector<std::string>{"2", "3"}));
  deadlines_->remove(*connections[3]);
  deadlines_->remove(*connections[2]);
}

// A wake-up that arrives after its deadlines object has gone does nothing.
TEST_F(DeadlinesTest, AWakeUpAfterTheEndTouchesNothing) {
  {
    Connection a("a", expired_);
    deadlines_->add(a);
    deadlines_->expires_after(a, 100ms);
    deadlines_->remove(a);
  }
  std::function<void()> fire = state_->fire;
  deadlines_.reset();
  ASSERT_TRUE(fire);
  fire();
  EXPECT_TRUE(expired_.empty());
}

}  // namespace
