// A server that trickles a few bytes a second passes the low-speed limit for
// ever; the feed and the archive each end at a deadline instead.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kalo/updates/manager.hpp"
#include "update_fixture.hpp"
#include "../../support/tests/loopback_listener.hpp"

namespace kalo::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Answers every request on 127.0.0.1 with a long body, one byte at a time.
class TrickleServer {
 public:
  explicit TrickleServer(std::chrono::milliseconds every) : every_(every) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

 private:
  void serve() {
    std::vector<std::thread> clients;
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) clients.emplace_back([this, client] { trickle(client); });
    }
    for (auto& t : clients) t.join();
  }
  // Each client on its own, so one that hung up cannot hold up the next.
  void trickle(int client) {
    char request[4096];
    (void)::recv(client, request, sizeof request, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    bool open = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop_) {
      std::this_thread::sleep_for(every_);
      open = ::send(client, "x", 1, MSG_NOSIGNAL) == 1;
    }
    ::close(client);
  }

  std::chrono::milliseconds every_;
  kalo::test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TransferDeadline, ATrickleEndsTheCheckAndTheDownloadAtTheirDeadlines) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  TrickleServer server(100ms);  // 10 bytes a second: well above the low-speed limit of 1
  struct Case {
    const char* what;
    std::chrono::milliseconds feed_deadline;
    std::uint64_t archive_size;
    std::uint64_t slowest_rate;
    std::chrono::milliseconds margin;
    std::chrono::milliseconds expected;  // when the operation gives up
  };
  const Case cases[] = {
      {"feed", 1500ms, 0, 0, 0ms, 1500ms},
      {"archive, margin only", 60s, 10'000, 1 << 30, 1500ms, 1500ms},
      // The deadline grows with the announced size: 2000 bytes at 1000 a second, plus the margin.
      {"archive, by its size", 60s, 2'000, 1'000, 500ms, 2500ms},
  };
  for (const Case& c : cases) {
    ManagerOptions o;
    o.public_key = generate_key_pair()->public_key;
    o.executable = installed.exe;
    o.connect_timeout_seconds = 2;
    o.low_speed_seconds = 5;  // a trickle passes it: only the deadlines can end these
    o.feed_deadline = c.feed_deadline;
    o.archive_slowest_bytes_per_second = c.slowest_rate;
    o.archive_deadline_margin = c.margin;
    o.exit = [](int) {};
    auto manager = UpdateManager::create(server.url("/feed"), o);
    ASSERT_TRUE(manager) << manager.error();
    const auto started = std::chrono::steady_clock::now();
    Status result = success();
    if (c.archive_size == 0) {
      auto outcome = manager->check();
      if (!outcome) result = fail(outcome.error());
    } else {
      result = manager->download(ReleaseRecord{"0.2.0", "a.tar.gz", c.archive_size, std::string(64, 'a')},
                                 make_progress_channel().first);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result) << c.what;
    EXPECT_NE(result.error().find("Cannot fetch"), std::string::npos) << c.what << ": " << result.error();
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << c.what << ": " << result.error();
    EXPECT_GE(took, c.expected - 100ms) << c.what;
    EXPECT_LT(took, c.expected + 1500ms) << c.what;
    for (const auto& e : fs::directory_iterator(installed.layout.packages()))
      EXPECT_EQ(e.path().filename(), kLockFileName) << c.what << ": left behind";
  }
}

// A feed may announce any size up to the counter's end; the deadline grows
// with it and saturates, so such an archive fails by its size as a smaller
// one does, never as a transfer that timed out at once.
TEST(TransferDeadline, ASizeNearTheCounterEndFailsByItsSize) {
  TempDir dir;
  auto installed = test::install_app(dir.path(), "0.1.0", "#!/bin/sh\n");
  kalo::test::LoopbackHttpServer server(
      [](const kalo::test::Request&) { return kalo::test::http_reply(200, "OK", "hello"); });
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t size;
    std::uint64_t slowest_rate;
  };
  const Case cases[] = {
      {kLast, kArchiveSlowestBytesPerSecond},
      {kLast, 1},
      {kLast / 1000 + 1, 1},
      {std::uint64_t{1} << 63, kArchiveSlowestBytesPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.slowest_rate));
    ManagerOptions o;
    o.public_key = generate_key_pair()->public_key;
    o.executable = installed.exe;
    o.archive_slowest_bytes_per_second = c.slowest_rate;
    o.exit = [](int) {};
    auto manager = UpdateManager::create(server.url("/feed"), o);
    ASSERT_TRUE(manager) << manager.error();
    const Status result = manager->download(ReleaseRecord{"0.2.0", "a.tar.gz", c.size, std::string(64, 'a')},
                                            make_progress_channel().first);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The archive a.tar.gz has 5 bytes, not " + std::to_string(c.size));
  }
}

}  // namespace
}  // namespace kalo::updates
