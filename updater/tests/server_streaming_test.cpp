// Operations that take their time: downloads streamed from a stalling origin,
// clients that hang up or end their side while one runs, and flashes that run
// side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalo/test/temp_dir.hpp"
#include "download.hpp"
#include "server_fixture.hpp"


using namespace kalo::updater::server_tests;
using namespace std::chrono_literals;

namespace {

// A firmware server on 127.0.0.1 that answers every GET with the head of a
// 1,000-byte image and a few of its bytes, then stalls until released; it
// notes each client that hangs up before that.
class StallingOrigin {
 public:
  StallingOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    acceptor_.listen(256);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~StallingOrigin() {
    release();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/image"; }
  int connections() const { return connections_; }
  int hung_up() const { return hung_up_; }
  void release() { released_ = true; }

  static constexpr std::size_t kImageBytes = 1000;

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      ++connections_;
      workers_.emplace_back([this, fd = socket.release()] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kImageBytes) + "\r\n\r\nfirst";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    while (!released_) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
        ++hung_up_;
        ::close(fd);
        return;
      }
    }
    const std::string rest(kImageBytes - 5, 'r');
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
  std::atomic<int> hung_up_{0};
  std::atomic<bool> released_{false};
};

class StreamingServerTest : public ServerTest {
 protected:
  void SetUp() override {
    Operations operations = fake_operations();
    operations.download_task = [folder = folder_](std::string url, std::shared_ptr<AppState> state) {
      return download_firmware_async(std::move(url), std::move(state), folder, {});
    };
    ::testing::internal::CaptureStdout();  // the downloads' console lines
    start(std::move(operations));
  }
  void TearDown() override {
    ServerTest::TearDown();
    ::testing::internal::GetCapturedStdout();
  }

  std::string download_request(const std::string& url) const {
    return request("POST", "/api/download_firmware", host(), {JSON_TYPE}, R"({"firmwareUrl":")" + url + R"("})");
  }

  kalo::test::TempDir dir_{"kalo-server-download"};
  std::string folder_ = dir_.path().string();
};

// Stalled downloads hold no thread: a flash, which runs on a thread of its

}  // namespace

TEST_F(ServerTest, FlashesOnTwoConnectionsRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable both_started;
  int started = 0;
  Operations operations = fake_operations();
  operations.flash = [&](const std::string& ip, const std::string&, AppState&) -> OperationResult {
    std::unique_lock lock(mutex);
    ++started;
    both_started.notify_all();
    if (!both_started.wait_for(lock, kalo::test::patient(std::chrono::seconds(5)), [&] { return started == 2; })) {
      return kalo::fail("ran alone");
    }
    return "flashed " + ip;
  };
  start(std::move(operations));

  auto flash = [&](std::string ip) {
    return std::async(std::launch::async, [this, ip] {
      return exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE},
                              R"({"ip":")" + ip + R"(","endpoint":"/update"})"))
          .body();
    });
  };
  auto first = flash("127.0.0.2");
  auto second = flash("127.0.0.3");
  EXPECT_EQ(first.get(), R"({"message":"flashed 127.0.0.2","status":"success"})");
  EXPECT_EQ(second.get(), R"({"message":"flashed 127.0.0.3","status":"success"})");
}

// Stalled downloads hold no thread: a flash, which runs on a thread of its
// own, is answered at once however many downloads wait.
TEST_F(StreamingServerTest, StalledDownloadsMakeNoOtherCallWait) {
  constexpr int kStalled = 70;
  StallingOrigin origin;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kStalled; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    waiting.back()->send(download_request(origin.url()));
  }
  ASSERT_TRUE(kalo::test::wait_until([&] { return origin.connections() == kStalled; }, 10s)) << origin.connections();

  const auto start = std::chrono::steady_clock::now();
  const Response flash = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(flash.result_int(), 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  origin.release();
  for (auto& client : waiting) {
    EXPECT_EQ(client->read().body(), R"({"message":"Download complete.","status":"success"})");
  }
  EXPECT_EQ(std::filesystem::file_size(folder_ + "/firmware.bin"), StallingOrigin::kImageBytes);
  EXPECT_EQ(state_->firmware_path(), folder_ + "/firmware.bin");
}

// A client that hangs up while its download waits cancels the transfer; the
// image and the stored path stay as they were.
TEST_F(StreamingServerTest, AnAbandonedDownloadIsCancelledAndStoresNothing) {
  StallingOrigin origin;
  {
    Client client(port_);
    client.send(download_request(origin.url()));
    ASSERT_TRUE(kalo::test::wait_until([&] { return origin.connections() == 1; }, 10s));
  }
  EXPECT_TRUE(kalo::test::wait_until([&] { return origin.hung_up() == 1; }, 10s)) << "the transfer went on";
  origin.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/firmware.bin"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  EXPECT_EQ(state_->firmware_path(), std::nullopt);
}

// While the body arrives, nothing with a name stands in the folder: a
// download killed now leaves nothing behind.
TEST_F(StreamingServerTest, ThePartialImageHasNoName) {
  StallingOrigin origin;
  Client client(port_);
  client.send(download_request(origin.url()));
  ASSERT_TRUE(kalo::test::wait_until([&] { return origin.connections() == 1; }, 10s));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  origin.release();
  EXPECT_EQ(client.read().result_int(), 200u);
}

// A client that ends its side after its request still gets the answer of a
// download that was done before the server read that end, and then the
// connection closes at once instead of idling for the keep-alive time.
TEST_F(ServerTest, ADownloadAnsweredAfterTheClientsHalfCloseEndsTheConnection) {
  std::promise<void> half_closed;
  std::shared_future<void> client_done = half_closed.get_future().share();
  Operations operations = fake_operations();
  operations.download_task = [client_done](std::string, std::shared_ptr<AppState>) -> asio::awaitable<OperationResult> {
    // Done without giving the connection a turn, once the end of file is
    // surely waiting in the socket: the client watch takes it.
    client_done.wait_for(kalo::test::patient(std::chrono::seconds(10)));
    co_return std::string("Download complete.");
  };
  start(std::move(operations));  // keeps the 60 s idle time

  Client client(port_);
  client.send(request("POST", "/api/download_firmware", host(), {JSON_TYPE}, R"({"firmwareUrl":"x"})"));
  ASSERT_EQ(::shutdown(client.socket().native_handle(), SHUT_WR), 0);
  half_closed.set_value();
  const Response answer = client.read();
  EXPECT_EQ(answer.body(), R"({"message":"Download complete.","status":"success"})");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_by_server());  // false after the client's 5 s receive time-out
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(4));
}
