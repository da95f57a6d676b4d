// The pieces of the server's tests: a real server on 127.0.0.1 and an ephemeral
// port with fake operations, spoken to over raw sockets so every byte of the
// exchange is under the test's control.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalo/shell/runtime.hpp"
#include "kalo/test/wait.hpp"
#include "server.hpp"

namespace kalo::updater::server_tests {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace kalo::updater;
using namespace kalo::updater::server;

// Gives the server's tests a running server and a raw HTTP client. ServerTest::start runs serve on
// a fresh runtime, on a newly picked port, with the FIXTURE assets and operations that by default
// record each call in Calls under its mutex. SetUp calls start and then waits until a probe
// connection succeeds. A test can call start again with other operations; the runtime is reset
// first and a new port is picked, while state_ is kept. Tests build raw requests with request and
// send them through a Client, either directly or through exchange.
inline std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The spans come from bytes over string literals, which live for the whole program, so the table
// never points at freed text.
inline const AssetEntry FIXTURE[] = {
    AssetEntry{"index.html", std::nullopt, std::nullopt, {}, bytes("<!doctype html><title>page</title>")},
    AssetEntry{"logo.png", std::nullopt, std::nullopt, {}, bytes("PNG-DATA")},
    AssetEntry{"logo.svg", std::nullopt, std::nullopt, {}, bytes("<svg/>")},
};

// Binding port 0 lets the system choose a free port. The acceptor closes on return, so the server
// binds the port afterwards.
inline unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

using Response = http::response<http::string_body>;

// A blocking client connection with a receive time-out, so a server that
// fails to answer fails the test instead of hanging it.
class Client {
 public:
  // connect throws when nothing listens, and wait_until_listening depends on that to probe the
  // server.
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // With a five-second receive time-out, a blocking read that gets nothing fails with an error
    // instead of waiting forever.
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // Takes over a connected socket made without this class.
  explicit Client(int connected_fd) : socket_(io_) {
    // assign hands the descriptor to socket_, which closes it when the Client is destroyed.
    socket_.assign(tcp::v4(), connected_fd);
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  // body_limit(none) lifts the parser's default body cap. skip(true) tells it that a HEAD response
  // has no body even when Content-Length is set. buffer_ outlives each call, so bytes read past
  // one response are kept for the next.
  Response read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // An interim head, read byte by byte so nothing after it is consumed.
  std::string read_head_block() {
    std::string text;
    char byte;
    while (!text.ends_with("\r\n\r\n") && asio::read(socket_, asio::buffer(&byte, 1)) == 1) text += byte;
    return text;
  }

  // True when the server closed the connection without sending more.
  bool closed_by_server() {
    // Bytes left in buffer_ by an earlier read count as more data, so the connection is not
    // reported as closed.
    if (buffer_.size() > 0) return false;
    char byte;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    // A time-out gives a different error, so a server that stays silent but keeps the connection
    // open counts as not closed.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// For example, request("GET", "/", "h") gives "GET / HTTP/1.1\r\nHost: h\r\n\r\n". A POST always
// gets a Content-Length, so an empty POST sends "Content-Length: 0".
inline std::string request(std::string_view method, std::string_view target, const std::string& host,
                    std::vector<std::string> extra_headers = {}, std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& header : extra_headers) text += header + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

inline std::optional<std::string> header(const Response& response, std::string_view name) {
  auto it = response.find(name);
  if (it == response.end()) return std::nullopt;
  return std::string(it->value());
}

// The fakes run on the runtime's threads while the test thread reads these lists, hence the mutex.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> downloads;
  std::vector<std::pair<std::string, std::string>> flashes;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fake_operations()); }

  void TearDown() override { runtime_.reset(); }

  // A download always succeeds. A flash fails only for ip "fail", with a message that holds CR LF
  // and quotes.
  Operations fake_operations() {
    return Operations{
        [this](std::string url, std::shared_ptr<AppState>) -> asio::awaitable<OperationResult> {
          {
            std::lock_guard lock(calls_.mutex);
            calls_.downloads.push_back(url);
          }
          co_return std::string("Download complete.");
        },
        [this](const std::string& ip, const std::string& endpoint, AppState&) -> OperationResult {
          {
            std::lock_guard lock(calls_.mutex);
            calls_.flashes.emplace_back(ip, endpoint);
          }
          if (ip == "fail") return kalo::fail("Device answered:\r\nHTTP/1.1 500 \"Oops\"");
          return std::string("Flash successful! The device is now rebooting.");
        },
    };
  }

  // The old runtime is reset before the new one is made, so at most one runtime exists at a time.
  void start(Operations operations) {
    runtime_.reset();
    runtime_.emplace(2, 8);
    port_ = free_port();
    ServerConfig config = make_server_config("127.0.0.1", port_);
    config.assets = FIXTURE;
    config.operations = std::move(operations);
    runtime_->spawn(serve(std::move(config), state_, *runtime_));
    wait_until_listening();
  }

  // Probes every 10 ms for up to two seconds; each probe connection is closed right away.
  void wait_until_listening() {
    const bool listening = kalo::test::wait_until(
        [this] {
          try {
            Client probe(port_);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(2), std::chrono::milliseconds(10));
    if (!listening) FAIL() << "server did not start listening";
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Each exchange uses a new connection, which is closed when the call returns.
  Response exchange(const std::string& raw, bool head_request = false) {
    Client client(port_);
    client.send(raw);
    return client.read(head_request);
  }

  std::size_t operation_calls() {
    std::lock_guard lock(calls_.mutex);
    return calls_.downloads.size() + calls_.flashes.size();
  }

  // start never replaces state_, so state set by one server is seen by the next.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::optional<kalo::shell::Runtime> runtime_;
  unsigned short port_ = 0;
  Calls calls_;
};

inline const std::string FLASH_BODY = R"({"ip":"127.0.0.2","endpoint":"/update"})";
inline const std::string JSON_TYPE = "Content-Type: application/json";

}  // namespace kalo::updater::server_tests
