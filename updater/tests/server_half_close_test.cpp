// A download client that shuts its sending side after the request is still
// answered, and the connection then closes; one that really hangs up (an
// HTTP/1.1 client that closes its socket, or any client that resets the
// connection) still cancels its download. An HTTP/1.0 client that closes its
// socket looks like one that shut its sending side, and is answered too.
// Spoken to over raw sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../../support/tests/patience.hpp"
#include "kalo/shell/runtime.hpp"
#include "kalo/test/wait.hpp"
#include "server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kalo::updater;
using namespace kalo::updater::server;

namespace {

bool eventually(const std::function<bool()>& predicate) { return kalo::test::wait_until(predicate, 10s, 5ms); }

// A download that waits until the test releases it, and notes a cancel.
struct HeldDownload {
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<bool> cancelled{false};
};

Operations held_operations(std::shared_ptr<HeldDownload> held) {
  Operations operations;
  operations.download_task = [held](std::string, std::shared_ptr<AppState>) -> asio::awaitable<OperationResult> {
    // However the cancel reaches the task (an aborted wait, or an exception
    // at the next wait when it came between two), the task ends early.
    struct Ending {
      HeldDownload& held;
      bool completed = false;
      ~Ending() {
        if (!completed) held.cancelled = true;
      }
    } ending{*held};
    held->started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!held->released) {
      timer.expires_after(5ms);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return kalo::fail("cancelled");
    }
    ending.completed = true;
    co_return std::string("Download complete.");
  };
  operations.flash = [](const std::string&, const std::string&, AppState&) -> OperationResult {
    return kalo::fail("not used");
  };
  return operations;
}

// The kernel's TCP state of a socket (TCP_ESTABLISHED, TCP_FIN_WAIT2, …).
int tcp_state(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return info.tcpi_state;
}

unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A blocking connection whose reads give up after a while, so a server that
// keeps silent fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const auto limit = kalo::test::patient(5s);
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Bytes up to and with the first empty line.
  std::string read_head() {
    std::string text;
    char byte;
    while (!text.ends_with("\r\n\r\n") && ::recv(fd_, &byte, 1, 0) == 1) text += byte;
    return text;
  }

  // Everything until the server closes; nullopt when it stays open.
  std::optional<std::string> read_to_close() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return text;
      if (n < 0) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HalfClose : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace(2, 4);
    port_ = free_port();
    ServerConfig config = make_server_config("127.0.0.1", port_);
    config.operations = held_operations(held_);
    ::testing::internal::CaptureStdout();  // the listening line
    runtime_->spawn(serve(std::move(config), std::make_shared<AppState>(), *runtime_));
    const bool listening = eventually([&] { return RawClient(port_).connected(); });
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listening) << "server did not start listening";
  }
  void TearDown() override {
    held_->released = true;
    runtime_.reset();
  }

  std::string download_request(const std::string& version) const {
    const std::string body = R"({"firmwareUrl":"http://127.0.0.1:9/image"})";
    return "POST /api/download_firmware HTTP/" + version + "\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::shared_ptr<HeldDownload> held_ = std::make_shared<HeldDownload>();
  std::optional<kalo::shell::Runtime> runtime_;
  unsigned short port_ = 0;
};

const std::string kAnswerBody = R"({"message":"Download complete.","status":"success"})";

// HTTP/1.1 lets the server tell the client it is still at work; the client
// that is still there takes that and, later, the answer.
TEST_F(HalfClose, AnHttp11ClientThatShutsItsSendingSideIsAnsweredThenClosed) {
  RawClient client(port_);
  client.send(download_request("1.1"));
  ASSERT_TRUE(eventually([&] { return held_->started.load(); }));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);

  // Sent once the server has taken the end of file, while the download runs.
  EXPECT_EQ(client.read_head(), "HTTP/1.1 102 Processing\r\n\r\n");
  EXPECT_FALSE(held_->cancelled);
  held_->released = true;

  const std::optional<std::string> answer = client.read_to_close();
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\n" + kAnswerBody)) << *answer;
  EXPECT_FALSE(held_->cancelled);
}

// An HTTP/1.0 client may get no interim answer: only the final one.
TEST_F(HalfClose, AnHttp10ClientThatShutsItsSendingSideIsAnsweredThenClosed) {
  RawClient client(port_);
  client.send(download_request("1.0"));
  ASSERT_TRUE(eventually([&] { return held_->started.load(); }));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  // The download ends only after the server's side took the end of file: its
  // acknowledgement moves the client on from FIN-WAIT-1. The connection's read
  // of it is then due before the download's next wait ends, on the same loop;
  // were it taken as a hang-up, the download would be cancelled unanswered.
  ASSERT_TRUE(eventually([&] { return tcp_state(client.fd()) != TCP_FIN_WAIT1; }));
  held_->released = true;

  const std::optional<std::string> answer = client.read_to_close();
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK\r\n")) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\n" + kAnswerBody)) << *answer;
  EXPECT_FALSE(held_->cancelled);
}

TEST_F(HalfClose, AClientThatHangsUpCancelsItsDownload) {
  struct Case {
    std::string name;
    std::string version;
    bool reset;  // else a plain close, both ways
  } cases[] = {
      {"HTTP/1.1, closed", "1.1", false},
      {"HTTP/1.1, reset", "1.1", true},
      {"HTTP/1.0, reset", "1.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    held_->started = false;
    held_->cancelled = false;
    RawClient client(port_);
    client.send(download_request(c.version));
    ASSERT_TRUE(eventually([&] { return held_->started.load(); }));
    if (c.reset) client.reset();
    else client.close();
    EXPECT_TRUE(eventually([&] { return held_->cancelled.load(); })) << "the download went on";
  }
}

}  // namespace
