// Connections the server ends or cannot take: its time-outs, each
// connection's own deadline, and the descriptor limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"


using namespace kalo::updater::server_tests;

namespace {

class TimeoutServerTest : public ServerTest {
 protected:
  void SetUp() override {
    runtime_.emplace(2, 2);
    port_ = free_port();
    ServerConfig config = make_server_config("127.0.0.1", port_);
    config.assets = FIXTURE;
    config.operations = fake_operations();
    config.timeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                       std::chrono::seconds(2)};
    runtime_->spawn(serve(std::move(config), state_, *runtime_));
    wait_until_listening();
  }
};


}  // namespace

// Idle keep-alive, a half-sent head and a stalled body each lose their
// connection; none holds a descriptor for ever.
TEST_F(TimeoutServerTest, SilentClientsAreDisconnected) {
  const auto within = [](auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(4);
  };
  {
    Client idle(port_);
    idle.send(request("GET", "/logo.png", host()));
    EXPECT_EQ(idle.read().body(), "PNG-DATA");
    EXPECT_TRUE(within([&] { EXPECT_TRUE(idle.closed_by_server()); }));
  }
  {
    Client half(port_);
    half.send("GET /logo.png HTTP/1.1\r\nHo");
    EXPECT_TRUE(within([&] { EXPECT_TRUE(half.closed_by_server()); }));
  }
  {
    Client stalled(port_);
    stalled.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
                 "\r\nContent-Length: 100\r\n\r\n{\"ip\":");
    EXPECT_TRUE(within([&] { EXPECT_TRUE(stalled.closed_by_server()); }));
  }
  EXPECT_EQ(operation_calls(), 0u);
}

// Each connection keeps its own deadline whatever the others do: one kept
// busy outlives the limit many times over, while silent ones opened at
// different moments are each closed when their own limit has passed.
TEST_F(TimeoutServerTest, EachConnectionKeepsItsOwnDeadline) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  constexpr int silent_count = 4;
  // Far above the 300 ms limit, so a busy machine's delays stay inside it,
  // and below the client's 5 s receive time-out.
  constexpr milliseconds upper_bound(4000);
  std::vector<milliseconds> lived(silent_count, milliseconds::max());
  {
    // Joined however the busy connection's part ends.
    std::vector<std::jthread> silent;
    for (int i = 0; i < silent_count; ++i) {
      silent.emplace_back([this, i, &lived] {
        std::this_thread::sleep_for(milliseconds(90 * i));  // opened at different moments
        const auto opened = Clock::now();  // before the server can have started its time
        Client client(port_);
        if (client.closed_by_server()) lived[i] = std::chrono::duration_cast<milliseconds>(Clock::now() - opened);
      });
    }
    Client busy(port_);
    Clock::time_point asked;
    Clock::time_point answered;
    for (int i = 0; i < 10; ++i) {
      // The server's idle time starts after it has read the request and
      // before the client has read the answer: the lower bound is measured
      // from the sending, the upper one from the reading.
      asked = Clock::now();
      busy.send(request("GET", "/logo.png", host()));
      EXPECT_EQ(busy.read().body(), "PNG-DATA");
      answered = Clock::now();
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(busy.closed_by_server());
    const auto closed = Clock::now();
    EXPECT_GE(closed - asked, milliseconds(300));
    EXPECT_LT(closed - answered, upper_bound);
  }
  for (const milliseconds life : lived) {
    EXPECT_GE(life, milliseconds(290));
    EXPECT_LT(life, upper_bound);
  }
}

TEST_F(ServerTest, AnAcceptFailureIsLoggedAndTheLoopGoesOn) {
  // Let the start-up probe's connection close first: nothing else may open
  // or close descriptors while the limit is low.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::internal::CaptureStderr();
  // The descriptor limit caps descriptor numbers: leave exactly one free
  // number, which the client's socket takes, so the server's accept fails.
  std::vector<int> free_numbers;
  for (int fd = 0; free_numbers.size() < 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) free_numbers.push_back(fd);
  }
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(free_numbers[1]);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool connected = false;
  if (fd >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::setrlimit(RLIMIT_NOFILE, &original);
  if (!connected) {
    testing::internal::GetCapturedStderr();
    FAIL() << "the client could not connect under the lowered limit";
  }

  Client client(fd);
  client.send(request("GET", "/logo.png", host()));  // accepted on the retry one second later
  Response response;
  try {
    response = client.read();
  } catch (const std::exception&) {
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.body(), "PNG-DATA");
  EXPECT_NE(err.find("accept error: Too many open files (os error 24)"), std::string::npos) << err;
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}
