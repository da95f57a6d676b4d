// A real server on 127.0.0.1 and an ephemeral port, spoken to over raw
// sockets so every byte of the exchange is under the test's control.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "body.hpp"
#include "download.hpp"
#include "kalo/shell/runtime.hpp"
#include "server.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace kalo::updater;
using namespace kalo::updater::server;

namespace {

// Views the characters of text as unsigned bytes without copying them, so the view is only good
// while text lives; string literals last for the whole run, and the local string in
// PreparedAnswers outlives its server.
std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Three assets served by every ServerTest server, each given only a name and its content. The
// tests expect Content-Type to follow the extension (text/html, image/png, image/svg+xml), and "/"
// and unknown GET paths to get index.html.
const AssetEntry FIXTURE[] = {
    AssetEntry{"index.html", std::nullopt, std::nullopt, {}, bytes("<!doctype html><title>page</title>")},
    AssetEntry{"logo.png", std::nullopt, std::nullopt, {}, bytes("PNG-DATA")},
    AssetEntry{"logo.svg", std::nullopt, std::nullopt, {}, bytes("<svg/>")},
};

// Binds to port 0 so the system picks an unused port, reads its number, and lets the acceptor
// close at the end of the scope, so the server can bind the same number afterwards.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

using Response = http::response<http::string_body>;

// A blocking client connection with a receive time-out, so a server that
// fails to answer fails the test instead of hanging it.
class Client {
 public:
  // connect without an error code throws when nothing listens yet; wait_until_listening and
  // PreparedAnswers rely on that throw to retry.
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Each blocking receive gives up after 5 s with an error, so read() throws and
    // closed_by_server() returns false instead of the test hanging on a silent server.
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // Takes over a connected socket made without this class.
  explicit Client(int connected_fd) : socket_(io_) {
    // The Client owns the descriptor from here on and closes it when it is destroyed.
    socket_.assign(tcp::v4(), connected_fd);
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // Writes every byte or throws; tests that expect the server to stop reading early write through
  // socket() with an error code instead.
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  // Reads exactly one response. Bytes that arrive past its end stay in buffer_ for the next call,
  // which is what lets pipelined answers be read one after another on the same connection.
  Response read(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    // Removes the parser's default body cap so the 200 KiB asset in PreparedAnswers can be read
    // whole.
    parser.body_limit(boost::none);
    // A HEAD answer carries Content-Length but no body; skip tells the parser not to wait for
    // those bytes, which would otherwise block until the 5 s time-out.
    parser.skip(head_request);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // An interim head, read byte by byte so nothing after it is consumed.
  std::string read_head_block() {
    // Reads past buffer_ on purpose: bytes kept there would be missed by nothing, but a
    // byte-by-byte read stops right at the blank line so the final response is still read whole by
    // read().
    std::string text;
    char byte;
    while (!text.ends_with("\r\n\r\n") && asio::read(socket_, asio::buffer(&byte, 1)) == 1) text += byte;
    return text;
  }

  // True when the server closed the connection without sending more.
  bool closed_by_server() {
    // Bytes already buffered mean the server sent more than the last parsed response, so the
    // connection was not simply closed.
    if (buffer_.size() > 0) return false;
    char byte;
    boost::system::error_code ec;
    // An orderly close reads as zero bytes with eof, an abortive one as connection_reset; a
    // receive time-out gives a different error and so counts as not closed.
    const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Builds a raw HTTP/1.1 request; for example request("GET", "/", "h") gives "GET /
// HTTP/1.1\r\nHost: h\r\n\r\n". Host is always written, so an empty host still yields an empty
// Host line.
std::string request(std::string_view method, std::string_view target, const std::string& host,
                    std::vector<std::string> extra_headers = {}, std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& header : extra_headers) text += header + "\r\n";
  // A POST always states its length, so an empty POST body is sent as Content-Length: 0 and the
  // server does not wait for more.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// Returns the first field of that name or nullopt, so tests can compare an absent header directly
// against std::nullopt.
std::optional<std::string> header(const Response& response, std::string_view name) {
  auto it = response.find(name);
  if (it == response.end()) return std::nullopt;
  return std::string(it->value());
}

// Arguments each fake operation received; the operations run on the runtime's threads while the
// test thread reads these lists, hence the mutex.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> downloads;
  std::vector<std::pair<std::string, std::string>> flashes;
};

// Each test gets a fresh runtime and a server on a new port with the fixture assets and fake
// operations; tests that need other operations call start() again, which replaces the first
// server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fake_operations()); }

  // The runtime must go before the other members: calls_ is declared after runtime_ and so is
  // destroyed first, while the fake operations still capture this and write to calls_.
  void TearDown() override { runtime_.reset(); }

  // The download fake records its URL and always succeeds; the flash fake records ip and endpoint
  // and fails only for the ip "fail", whose message holds CR LF and quotes so the tests can check
  // how the JSON answer escapes them.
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

  // Resets before emplacing so the previous server and its threads are gone before another one is
  // made.
  void start(Operations operations) {
    runtime_.reset();
    runtime_.emplace(2, 8);
    // A new port on every start, so a replaced server never competes with its predecessor for the
    // same number.
    port_ = free_port();
    ServerConfig config = make_server_config("127.0.0.1", port_);
    config.assets = FIXTURE;
    config.operations = std::move(operations);
    // The server gets the fixture's shared state_, so tests can inspect what an operation stored,
    // such as the firmware path.
    runtime_->spawn(serve(std::move(config), state_, *runtime_));
    // spawn returns before the server has bound its port; without this wait the first request
    // could be refused.
    wait_until_listening();
  }

  // Tries up to 200 connections 10 ms apart, about two seconds in all; each probe is closed again
  // at once when it leaves its scope.
  void wait_until_listening() {
    for (int i = 0; i < 200; ++i) {
      try {
        Client probe(port_);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    FAIL() << "server did not start listening";
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request on its own connection: the response is read and the connection closed before
  // returning.
  Response exchange(const std::string& raw, bool head_request = false) {
    Client client(port_);
    client.send(raw);
    return client.read(head_request);
  }

  // Counts both kinds of operation calls under the lock; tests use zero to show that a refused
  // request reached no operation.
  std::size_t operation_calls() {
    std::lock_guard lock(calls_.mutex);
    return calls_.downloads.size() + calls_.flashes.size();
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::optional<kalo::shell::Runtime> runtime_;
  unsigned short port_ = 0;
  Calls calls_;
};

// A trivial task used to show that the runtime still runs work after the server task has ended.
asio::awaitable<void> answer(std::promise<int>* promise) {
  promise->set_value(42);
  co_return;
}

const std::string FLASH_BODY = R"({"ip":"127.0.0.2","endpoint":"/update"})";
const std::string JSON_TYPE = "Content-Type: application/json";

}  // namespace

// Path decides first, then method: API paths accept only POST and answer others 405 with Allow:
// POST, every other path answers non-GET methods 405 with Allow: GET,HEAD, and a GET of any
// unknown path gets index.html.
TEST_F(ServerTest, RoutesByPathThenMethod) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::optional<std::string> allow;
    std::string body_prefix;
  } cases[] = {
      {"GET", "/", 200, std::nullopt, "<!doctype html>"},
      {"GET", "/index.html", 200, std::nullopt, "<!doctype html>"},
      {"GET", "/logo.png?v=2", 200, std::nullopt, "PNG-DATA"},
      {"GET", "/wizard/deeper", 200, std::nullopt, "<!doctype html>"},
      {"GET", "/api/download_firmware/", 200, std::nullopt, "<!doctype html>"},
      {"GET", "/api/download_firmware", 405, "POST", ""},
      {"GET", "/api/flash_device", 405, "POST", ""},
      {"PUT", "/api/flash_device?x=1", 405, "POST", ""},
      {"POST", "/", 405, "GET,HEAD", ""},
      {"POST", "/logo.png", 405, "GET,HEAD", ""},
      {"DELETE", "/anything", 405, "GET,HEAD", ""},
      {"GET", "http://" + host() + "/logo.png", 200, std::nullopt, "PNG-DATA"},
  };
  // Every case also checks the cross-origin headers that any response carries, even when the
  // request names no Origin.
  for (const auto& c : cases) {
    const Response response = exchange(request(c.method, c.target, host()));
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(header(response, "Allow"), c.allow);
    EXPECT_TRUE(response.body().starts_with(c.body_prefix)) << response.body();
    // A 405 has no body and says so with Content-Length 0, so a kept connection can read the next
    // answer right after it.
    if (c.status == 405) {
      EXPECT_EQ(response.body(), "");
      EXPECT_EQ(header(response, "Content-Length"), "0");
    }
    EXPECT_EQ(header(response, "Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "*");
    EXPECT_EQ(header(response, "Access-Control-Allow-Credentials"), std::nullopt);
    EXPECT_EQ(header(response, "Access-Control-Max-Age"), std::nullopt);
  }
  // Not even the 405 answers on the API paths ran an operation.
  EXPECT_EQ(operation_calls(), 0u);

  // Assets carry a Content-Type and none of the caching headers: no Cache-Control, ETag or
  // Last-Modified.
  const Response png = exchange(request("GET", "/logo.png", host()));
  EXPECT_EQ(header(png, "Content-Type"), "image/png");
  EXPECT_EQ(header(png, "Cache-Control"), std::nullopt);
  EXPECT_EQ(header(png, "ETag"), std::nullopt);
  EXPECT_EQ(header(png, "Last-Modified"), std::nullopt);
  EXPECT_EQ(header(exchange(request("GET", "/", host())), "Content-Type"), "text/html");
}

TEST_F(ServerTest, ListensOnlyOnTheIpv4LoopbackAddress) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("::1"), port_), ec);
  EXPECT_TRUE(ec) << "connected over ::1";
}

// Content-Length 6 is the size of the "<svg/>" asset although no body bytes follow the head.
TEST_F(ServerTest, HeadGivesTheHeadersOfGetWithoutABody) {
  Client client(port_);
  client.send(request("HEAD", "/logo.svg", host()));
  // Reading as a HEAD answer so the parser does not wait for the six announced bytes.
  const Response head = client.read(true);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(header(head, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(header(head, "Content-Length"), "6");
  EXPECT_EQ(head.body(), "");
  // Had a body been sent, it would be read here as the next reply's head.
  client.send(request("GET", "/logo.png", host()));
  const Response next = client.read();
  EXPECT_EQ(next.result_int(), 200u);
  EXPECT_EQ(next.body(), "PNG-DATA");
}

// Preflight is answered before routing, so even a path no route names gets 200 with an empty body,
// wildcard methods and headers, and the allowed Origin echoed back.
TEST_F(ServerTest, PreflightIsAnsweredOnAnyPath) {
  for (const std::string target : {"/api/flash_device", "/no/route/names/this", "/"}) {
    SCOPED_TRACE(target);
    const Response response = exchange(request("OPTIONS", target, host(),
                                               {"Origin: http://localhost:" + std::to_string(port_),
                                                "Access-Control-Request-Method: POST",
                                                "Access-Control-Request-Headers: content-type"}));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(header(response, "Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://localhost:" + std::to_string(port_));
    // Unlike other answers, the preflight carries no Access-Control-Expose-Headers.
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), std::nullopt);
    EXPECT_EQ(header(response, "Vary"), "origin, access-control-request-method, access-control-request-headers");
  }
  EXPECT_EQ(operation_calls(), 0u);
}

// An Origin is allowed only when it equals one of the server's own origins exactly; a changed
// scheme or port, a trailing slash, "null" or no Origin at all get no Access-Control-Allow-Origin.
TEST_F(ServerTest, AllowsOnlyItsOwnOrigins) {
  const std::string port = std::to_string(port_);
  // A neighbouring port that stays in range: 8085 gives 8086, while 65535 gives 65534.
  const std::string other_port = std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1);
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:" + port, true},  {"http://localhost:" + port, true},
      {"http://localhost:" + other_port, false}, {"https://localhost:" + port, false},
      {"http://localhost:" + port + "/", false}, {"http://evil.example", false},
      {"null", false},                       {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no origin)"));
    std::vector<std::string> headers{JSON_TYPE};
    if (c.origin) headers.push_back("Origin: " + *c.origin);
    const Response post = exchange(request("POST", "/api/flash_device", host(), headers, FLASH_BODY));
    EXPECT_EQ(post.result_int(), 200u);  // the layer decides headers, never refuses
    // The origin is echoed only when allowed, on the POST and on its preflight alike.
    EXPECT_EQ(header(post, "Access-Control-Allow-Origin"), c.allowed ? c.origin : std::nullopt);
    const Response preflight = exchange(request("OPTIONS", "/api/flash_device", host(), headers));
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), c.allowed ? c.origin : std::nullopt);
  }
}

// Host must name this server with its port; the name is compared without regard to case, and a
// missing port, another name or an empty Host get 403 for GET, OPTIONS and POST alike.
TEST_F(ServerTest, RefusesHostHeadersThatNameAnotherSite) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},   {"localhost:" + port, 200}, {"LocalHost:" + port, 200},
      {"evil.example", 403},        {"evil.example:" + port, 403}, {"localhost", 403},
      {"127.0.0.1", 403},           {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const std::string method : {"GET", "OPTIONS", "POST"}) {
      const Response response =
          exchange(request(method, method == "POST" ? "/api/flash_device" : "/", c.host,
                           {JSON_TYPE, "Origin: http://localhost:" + port}, method == "POST" ? FLASH_BODY : ""));
      EXPECT_EQ(response.result_int(), c.status) << method;
      if (c.status == 403) {
        EXPECT_EQ(response.body(), "403 Forbidden: unexpected Host header");
        EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
        // The cross-origin headers still apply, so the page can read the refusal.
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://localhost:" + port);
        EXPECT_TRUE(header(response, "Vary").has_value());
      }
    }
  }
  // Three allowed hosts times one POST each; none of the refused POSTs reached the flash
  // operation.
  EXPECT_EQ(calls_.flashes.size(), 3u);  // one per allowed host

  // A second Host header cannot smuggle another name past the check: two
  // Host lines are a malformed request.
  const Response doubled = exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(doubled.result_int(), 400u);
  const Response apart = exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-A: 1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(apart.result_int(), 400u);

  // HTTP/1.0 without Host names no site and is served.
  Client client(port_);
  // An HTTP/1.0 request needs no Host; without keep-alive the server closes after its answer,
  // which closed_by_server confirms.
  client.send("GET /logo.png HTTP/1.0\r\n\r\n");
  const Response old = client.read();
  EXPECT_EQ(old.result_int(), 200u);
  EXPECT_EQ(old.body(), "PNG-DATA");
  EXPECT_TRUE(client.closed_by_server());
}

// The flash payload may be an object or an array of ip and endpoint, and answers are JSON with a
// message and a status of success (200) or error (500).
TEST_F(ServerTest, ApiRoutesPassPayloadsAndAnswerJson) {
  const Response flash = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(flash.result_int(), 200u);
  EXPECT_EQ(header(flash, "Content-Type"), "application/json");
  EXPECT_EQ(flash.body(), R"({"message":"Flash successful! The device is now rebooting.","status":"success"})");

  const Response failed = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE},
                                           R"(["fail","/update"])"));
  // The fake's message is sent back with its CR LF and quotes escaped inside the JSON string.
  EXPECT_EQ(failed.result_int(), 500u);
  EXPECT_EQ(failed.body(), R"({"message":"Device answered:\r\nHTTP/1.1 500 \"Oops\"","status":"error"})");

  // A structured-syntax JSON type such as application/vnd.example+json is accepted as JSON, and an
  // empty URL is passed on to the operation unchanged.
  const Response download = exchange(request("POST", "/api/download_firmware", host(),
                                             {"Content-Type: application/vnd.example+json"}, R"({"firmwareUrl":""})"));
  EXPECT_EQ(download.result_int(), 200u);
  EXPECT_EQ(download.body(), R"({"message":"Download complete.","status":"success"})");

  std::lock_guard lock(calls_.mutex);
  EXPECT_EQ(calls_.downloads, std::vector<std::string>{""});
  ASSERT_EQ(calls_.flashes.size(), 2u);
  EXPECT_EQ(calls_.flashes[0], (std::pair<std::string, std::string>{"127.0.0.2", "/update"}));
  EXPECT_EQ(calls_.flashes[1], (std::pair<std::string, std::string>{"fail", "/update"}));
}

// Each refusal is plain text with its own status: 415 for a missing or wrong type, 400 for text
// that is not JSON, 422 for JSON without the needed field, and 413 for a body over the limit.
TEST_F(ServerTest, RejectsBodiesWithoutRunningTheOperation) {
  // One byte over REQUEST_BODY_LIMIT_BYTES, the smallest body that must be refused.
  const std::string big(REQUEST_BODY_LIMIT_BYTES + 1, ' ');
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {{}, FLASH_BODY, 415, "Expected request with `Content-Type: application/json`"},
      {{"Content-Type: text/plain"}, FLASH_BODY, 415, "Expected request with `Content-Type: application/json`"},
      {{JSON_TYPE}, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {{JSON_TYPE}, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `ip` at line 1 column 2"},
      {{JSON_TYPE}, big, 413, "Failed to buffer the request body: length limit exceeded"},
      // Content type is judged before size.
      {{"Content-Type: text/plain"}, big, 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Response response = exchange(request("POST", "/api/flash_device", host(), c.headers, c.body));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.text);
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "*");
  }
  EXPECT_EQ(operation_calls(), 0u);
}

// A body of exactly the limit is accepted, whether its length is declared or it arrives in chunks;
// trailing spaces after the JSON value are not parsed.
TEST_F(ServerTest, BodyLimitIsTwoMebibytesWithLengthOrChunks) {
  std::string exact = FLASH_BODY;
  exact.resize(REQUEST_BODY_LIMIT_BYTES, ' ');  // text after the value is not read
  EXPECT_EQ(exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, exact)).result_int(), 200u);

  // Splits the body into chunks of 100000 bytes, each with its size in hex: a full chunk gets
  // "186a0\r\n", and a zero-size chunk ends the body.
  auto chunked = [&](const std::string& body) {
    std::string raw = "POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100000) {
      const std::string piece = body.substr(at, 100000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      raw += size + piece + "\r\n";
    }
    raw += "0\r\n\r\n";
    Client client(port_);
    boost::system::error_code ec;
    // The write may fail once the server has answered 413 and closed, so its error is ignored and
    // the answer is read anyway.
    asio::write(client.socket(), asio::buffer(raw), ec);  // the server may stop reading early
    return client.read();
  };
  EXPECT_EQ(chunked(exact).result_int(), 200u);
  const Response too_big = chunked(exact + " ");
  EXPECT_EQ(too_big.result_int(), 413u);
  EXPECT_EQ(too_big.body(), "Failed to buffer the request body: length limit exceeded");
  // Only the two bodies of exactly the limit reached the flash: the padded one and its chunked
  // copy.
  EXPECT_EQ(calls_.flashes.size(), 2u);
}

// Both responses come over one connection in order, and the flash answer keeps the connection
// alive.
TEST_F(ServerTest, KeepsConnectionsAliveAcrossRequests) {
  Client client(port_);
  // Two requests in one write: the second must not be lost in the first's buffer.
  client.send(request("GET", "/logo.png", host()) +
              request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(client.read().body(), "PNG-DATA");
  const Response flash = client.read();
  EXPECT_EQ(flash.result_int(), 200u);
  EXPECT_TRUE(flash.keep_alive());
  // A body on a route that does not read it is skipped, not taken as a request.
  client.send(request("POST", "/logo.png", host(), {}, "GET /smuggled HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.read().result_int(), 405u);
  client.send(request("GET", "/", host()));
  EXPECT_EQ(client.read().result_int(), 200u);
}

// The body is itself a complete flash request. The server refuses from the head alone, 415 for the
// type or 413 for a declared length one over the limit, then closes so those bytes are never
// parsed as a request.
TEST_F(ServerTest, EarlyRejectionClosesSoALeftoverBodyIsNeverARequest) {
  const std::string smuggled = request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY);
  for (const auto& content_type : {std::string("Content-Type: text/plain"), JSON_TYPE}) {
    SCOPED_TRACE(content_type);
    Client client(port_);
    const bool too_large = content_type == JSON_TYPE;
    // With the JSON type only the declared length can cause the refusal; far fewer bytes than
    // declared are actually sent.
    std::string raw = "POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + content_type +
                      "\r\nContent-Length: " + std::to_string(too_large ? REQUEST_BODY_LIMIT_BYTES + 1 : smuggled.size()) +
                      "\r\n\r\n" + smuggled;
    client.send(raw);
    const Response response = client.read();
    EXPECT_EQ(response.result_int(), too_large ? 413u : 415u);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_EQ(header(response, "Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(operation_calls(), 0u);
  // Both refusals only ended their own connections; the server goes on answering new ones.
  EXPECT_EQ(exchange(request("GET", "/", host())).result_int(), 200u);
}

// With Expect: 100-continue the server sends the interim head after accepting the head and before
// reading the body, and only then the final answer.
TEST_F(ServerTest, AnswersContinueBeforeReadingAnAwaitedBody) {
  Client client(port_);
  client.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(FLASH_BODY.size()) + "\r\n\r\n");
  EXPECT_EQ(client.read_head_block(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(FLASH_BODY);
  EXPECT_EQ(client.read().result_int(), 200u);

  // A refused request never gets "100 Continue": its body is not wanted.
  Client refused(port_);
  refused.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(refused.read().result_int(), 415u);
}

// Each malformed exchange is sent, the client ends its side and drains until the server closes or
// the 5 s time-out, then a fresh request shows the server still serves.
TEST_F(ServerTest, KeepsServingAfterBadRequests) {
  const std::vector<std::string> bad = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(100000, 'x') + "\r\n\r\n",
      "POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE + "\r\nContent-Length: 100\r\n\r\n{",
      "GET / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: nine\r\n\r\n",
  };
  for (const auto& raw : bad) {
    {
      Client client(port_);
      boost::system::error_code ec;
      asio::write(client.socket(), asio::buffer(raw), ec);
      // Ending the send side turns the truncated body case, 100 bytes announced but one sent, into
      // an end of file instead of a wait.
      client.socket().shutdown(tcp::socket::shutdown_send, ec);
      char scratch[4096];
      while (client.socket().read_some(asio::buffer(scratch), ec) > 0) {
      }
    }
    EXPECT_EQ(exchange(request("GET", "/logo.png", host())).body(), "PNG-DATA") << raw.substr(0, 40);
  }

  // A chunked body that breaks off with a bad chunk is a transport failure.
  Client client(port_);
  client.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
              "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  const Response unreadable = client.read();
  EXPECT_EQ(unreadable.result_int(), 400u);
  EXPECT_TRUE(unreadable.body().starts_with("Failed to buffer the request body: ")) << unreadable.body();
  EXPECT_EQ(operation_calls(), 0u);
  EXPECT_EQ(exchange(request("GET", "/logo.png", host())).body(), "PNG-DATA");
}

// Each flash blocks until the other has started, for up to 5 s; if the server ran flashes one at a
// time, the first would time out and answer "ran alone".
TEST_F(ServerTest, FlashesOnTwoConnectionsRunAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable both_started;
  int started = 0;
  Operations operations = fake_operations();
  operations.flash = [&](const std::string& ip, const std::string&, AppState&) -> OperationResult {
    std::unique_lock lock(mutex);
    ++started;
    both_started.notify_all();
    if (!both_started.wait_for(lock, std::chrono::seconds(5), [&] { return started == 2; })) {
      return kalo::fail("ran alone");
    }
    return "flashed " + ip;
  };
  start(std::move(operations));

  // std::launch::async puts both requests in flight at once on their own threads.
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

// With the real operations a flash before any download is answered 500 with an error message.
TEST_F(ServerTest, FlashBeforeAnyDownloadIsRefusedByTheRealOperation) {
  start(firmware_operations());
  const Response response = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(response.result_int(), 500u);
  EXPECT_EQ(response.body(), R"({"message":"No firmware has been downloaded.","status":"error"})");
}

// Lowers the soft descriptor limit so the client's connect succeeds but the server's accept gets
// EMFILE, then restores it and expects the server to log the error and accept on a later try.
TEST_F(ServerTest, AnAcceptFailureIsLoggedAndTheLoopGoesOn) {
  // Let the start-up probe's connection close first: nothing else may open
  // or close descriptors while the limit is low.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::internal::CaptureStderr();
  // The descriptor limit caps descriptor numbers: leave exactly one free
  // number, which the client's socket takes, so the server's accept fails.
  std::vector<int> free_numbers;
  // Finds the two lowest unused descriptor numbers. Example: if 0 to 9 and 11 are taken, it finds
  // 10 and 12, the limit becomes 12, the client socket takes 10, and accept can use neither 11,
  // taken, nor 12, at the limit.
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
  // Keeps the limit low long enough for the server's first accept attempt to fail before restoring
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::setrlimit(RLIMIT_NOFILE, &original);
  // The stderr capture is ended before failing so it does not stay open into later tests.
  if (!connected) {
    testing::internal::GetCapturedStderr();
    FAIL() << "the client could not connect under the lowered limit";
  }

  Client client(fd);
  client.send(request("GET", "/logo.png", host()));  // accepted on the retry one second later
  Response response;
  // A read that throws leaves an empty response, which the body check below reports, while the
  // captured log is still collected.
  try {
    response = client.read();
  } catch (const std::exception&) {
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.body(), "PNG-DATA");
  EXPECT_NE(err.find("accept error: Too many open files (os error 24)"), std::string::npos) << err;
}

// A port already listening makes serve fail to bind; the completion handler of co_spawn runs when
// the task ends, with the exception it ended by.
TEST(ServerBind, ATakenPortEndsOnlyTheServerTaskWithAReport) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  holder.listen();
  const unsigned short port = holder.local_endpoint().port();

  kalo::shell::Runtime runtime(2, 2);
  std::promise<void> ended;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  asio::co_spawn(runtime.context(), serve(make_server_config("127.0.0.1", port), std::make_shared<AppState>(), runtime),
                 [&](std::exception_ptr) { ended.set_value(); });
  // Waits up to 5 s for the server task to end; both captures are taken before asserting so they
  // are always released.
  const bool finished = ended.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(out, "Server listening on http://" + address + "\n");
  EXPECT_NE(err.find("failed to bind " + address + ": Address already in use (os error 98)"), std::string::npos) << err;
  EXPECT_NE(err.find("fatal error in thread '"), std::string::npos) << err;
  EXPECT_NE(err.find("server.cpp:"), std::string::npos) << err;  // names where it failed

  // The run time itself goes on.
  std::promise<int> still_running;
  runtime.spawn(answer(&still_running));
  EXPECT_EQ(still_running.get_future().get(), 42);
}

TEST(ServerConfigDefaults, NameOnlyTheServersOwnAddress) {
  const ServerConfig config = make_server_config(std::string(SERVER_HOST), SERVER_PORT);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8085);
  EXPECT_EQ(config.allowed_origins, (std::vector<std::string>{"http://localhost:8085", "http://127.0.0.1:8085"}));
  EXPECT_EQ(config.allowed_hosts, (std::vector<std::string>{"localhost:8085", "127.0.0.1:8085"}));
}

namespace {

// A firmware server on 127.0.0.1 that answers every GET with the head of a
// 1,000-byte image and a few of its bytes, then stalls until released; it
// notes each client that hangs up before that.
class StallingOrigin {
 public:
  // Port 0 gives an ephemeral port; the backlog of 256 holds all 70 clients of the stall test.
  StallingOrigin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    acceptor_.listen(256);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~StallingOrigin() {
    release();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    // The accept thread is joined before the workers, so workers_ no longer grows while it is
    // iterated.
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/image"; }
  // Counts every accepted connection, read atomically from the test thread.
  int connections() const { return connections_; }
  int hung_up() const { return hung_up_; }
  // Workers check this flag between polls of 20 ms, so each notices the release within about that
  // time.
  void release() { released_ = true; }

  static constexpr std::size_t kImageBytes = 1000;

 private:
  // Each accepted connection gets its own thread; release() hands the raw descriptor to that
  // thread, which closes it. The error after shutdown ends the loop.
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

  // Reads until the end of the request head, sends a head announcing kImageBytes and the five
  // bytes "first", then waits; a readable socket whose recv gives zero or an error means the
  // client left and counts as a hang-up.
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
      // Data the client sends while it waits is read and ignored; only an end of file or an error
      // counts as leaving.
      if (::poll(&watch, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
        ++hung_up_;
        ::close(fd);
        return;
      }
    }
    // 1000 minus the five bytes of "first" leaves 995, so the whole body matches the announced
    // length.
    const std::string rest(kImageBytes - 5, 'r');
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  // io_ is declared before acceptor_ because the acceptor is built on it in the constructor's
  // initializer.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
  std::atomic<int> hung_up_{0};
  std::atomic<bool> released_{false};
};

// Polls every 10 ms until the predicate holds; it returns false only when the deadline has passed
// and the last check still failed.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Uses the real download_firmware_async writing into a fresh directory per test, so each test
// starts with an empty folder and its own firmware path.
class StreamingServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing six X characters in place, so pattern then holds the created
    // directory's name.
    char pattern[] = "/tmp/kalo-server-download-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    Operations operations = fake_operations();
    // The folder is captured by value, so the operation does not depend on the fixture object's
    // lifetime.
    operations.download_task = [folder = folder_](std::string url, std::shared_ptr<AppState> state) {
      return download_firmware_async(std::move(url), std::move(state), folder, {});
    };
    ::testing::internal::CaptureStdout();  // the downloads' console lines
    start(std::move(operations));
  }
  // Stops the server before removing the folder, so no download is still writing there.
  void TearDown() override {
    ServerTest::TearDown();
    ::testing::internal::GetCapturedStdout();
    std::filesystem::remove_all(folder_);
  }

  std::string download_request(const std::string& url) const {
    return request("POST", "/api/download_firmware", host(), {JSON_TYPE}, R"({"firmwareUrl":")" + url + R"("})");
  }

  std::string folder_;
};

// Stalled downloads hold no thread: a flash, which runs on a thread of its
// own, is answered at once however many downloads wait.
TEST_F(StreamingServerTest, StalledDownloadsMakeNoOtherCallWait) {
  // Seventy downloads stalled at once, each waiting on the origin while holding an open
  // connection.
  constexpr int kStalled = 70;
  StallingOrigin origin;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kStalled; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    waiting.back()->send(download_request(origin.url()));
  }
  // All seventy requests must have reached the origin before the flash is timed.
  ASSERT_TRUE(eventually([&] { return origin.connections() == kStalled; })) << origin.connections();

  const auto start = std::chrono::steady_clock::now();
  const Response flash = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(flash.result_int(), 200u);
  // The flash must be answered within 2 s while every download still waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Once released, every download ends with success; all of them write the same firmware.bin,
  // whose final size is the whole 1000-byte image.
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
  // The client closes its connection on leaving the block; the server must cancel the transfer so
  // the origin sees the hang-up.
  StallingOrigin origin;
  {
    Client client(port_);
    client.send(download_request(origin.url()));
    ASSERT_TRUE(eventually([&] { return origin.connections() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return origin.hung_up() == 1; })) << "the transfer went on";
  origin.release();
  // Gives a transfer that went on despite the hang-up time to reach the folder, so the empty
  // checks below would catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/firmware.bin"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  EXPECT_EQ(state_->firmware_path(), std::nullopt);
}

// While the body arrives, nothing with a name stands in the folder: a
// download killed now leaves nothing behind.
TEST_F(StreamingServerTest, ThePartialImageHasNoName) {
  // While the origin holds the transfer after five bytes, the folder must be empty; the release
  // then lets the download finish with 200.
  StallingOrigin origin;
  Client client(port_);
  client.send(download_request(origin.url()));
  ASSERT_TRUE(eventually([&] { return origin.connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  origin.release();
  EXPECT_EQ(client.read().result_int(), 200u);
}

// A client that ends its side after its request still gets the answer of a
// download that was done before the server read that end, and then the
// connection closes at once instead of idling for the keep-alive time.
TEST_F(ServerTest, ADownloadAnsweredAfterTheClientsHalfCloseEndsTheConnection) {
  // The promise is fulfilled only after the client has ended its side, so the download returns
  // when the end of file is already waiting in the socket.
  std::promise<void> half_closed;
  std::shared_future<void> client_done = half_closed.get_future().share();
  Operations operations = fake_operations();
  operations.download_task = [client_done](std::string, std::shared_ptr<AppState>) -> asio::awaitable<OperationResult> {
    // Done without giving the connection a turn, once the end of file is
    // surely waiting in the socket: the client watch takes it.
    client_done.wait_for(std::chrono::seconds(10));
    co_return std::string("Download complete.");
  };
  start(std::move(operations));  // keeps the 60 s idle time

  Client client(port_);
  client.send(request("POST", "/api/download_firmware", host(), {JSON_TYPE}, R"({"firmwareUrl":"x"})"));
  // Ending only the send side lets the client still read the answer.
  ASSERT_EQ(::shutdown(client.socket().native_handle(), SHUT_WR), 0);
  half_closed.set_value();
  const Response answer = client.read();
  EXPECT_EQ(answer.body(), R"({"message":"Download complete.","status":"success"})");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_by_server());  // false after the client's 5 s receive time-out
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(4));
}

// Builds its server without start(): two runtime threads and short limits, three of 300 ms and one
// of 2 s.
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

// Idle keep-alive, a half-sent head and a stalled body each lose their
// connection; none holds a descriptor for ever.
TEST_F(TimeoutServerTest, SilentClientsAreDisconnected) {
  // Times a step and accepts it under 4 s, below the client's 5 s receive time-out, so a close by
  // the server can be told apart from a time-out.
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
    // A head cut off in the middle of a field name, never completed.
    half.send("GET /logo.png HTTP/1.1\r\nHo");
    EXPECT_TRUE(within([&] { EXPECT_TRUE(half.closed_by_server()); }));
  }
  {
    Client stalled(port_);
    // The body announces 100 bytes and sends only six of them.
    stalled.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
                 "\r\nContent-Length: 100\r\n\r\n{\"ip\":");
    EXPECT_TRUE(within([&] { EXPECT_TRUE(stalled.closed_by_server()); }));
  }
  // None of the three connections ran an operation.
  EXPECT_EQ(operation_calls(), 0u);
}

// Each connection keeps its own deadline whatever the others do: one kept
// busy outlives the limit many times over, while silent ones opened at
// different moments are each closed when their own limit has passed.
TEST_F(TimeoutServerTest, EachConnectionKeepsItsOwnDeadline) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // Four silent clients opened 0, 90, 180 and 270 ms after their threads start.
  constexpr int silent_count = 4;
  // Far above the 300 ms limit, so a busy machine's delays stay inside it,
  // and below the client's 5 s receive time-out.
  constexpr milliseconds upper_bound(4000);
  // A client that was not closed keeps the maximum, which then fails the upper bound check.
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
    // Ten requests about 100 ms apart keep the busy connection alive for over a second, several
    // times the 300 ms limit, which works only if its idle time restarts after each request.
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
    // The close must come no sooner than 300 ms after the last request was sent.
    EXPECT_GE(closed - asked, milliseconds(300));
    EXPECT_LT(closed - answered, upper_bound);
  }
  for (const milliseconds life : lived) {
    // Each silent connection lived at least 290 ms, just under the 300 ms limit, and was closed
    // well before the client's time-out.
    EXPECT_GE(life, milliseconds(290));
    EXPECT_LT(life, upper_bound);
  }
}

// Each case gives the raw request, the expected status, whether the server must close and the
// start of the body. Bodies that cannot be delimited, bad head lines and oversized fields close
// the connection; a target naming another site gets 403 but keeps it.
TEST_F(ServerTest, HeadsAreFramedStrictly) {
  const std::string h = host();
  struct Case {
    std::string raw;
    unsigned status;
    bool closes;
    std::string body_start;
  } cases[] = {
      // A body that cannot be delimited is refused, never taken as a request.
      {"POST /api/flash_device HTTP/1.1\r\nHost: " + h + "\r\n" + JSON_TYPE + "\r\nTransfer-Encoding: gzip\r\n\r\n" +
           FLASH_BODY,
       400, true, "400 Bad Request: "},
      {"POST /api/flash_device HTTP/1.1\r\nHost: " + h + "\r\n" + JSON_TYPE +
           "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       400, true, "400 Bad Request: "},
      {"POST /api/flash_device HTTP/1.1\r\nHost: " + h + "\r\n" + JSON_TYPE +
           "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, true, "400 Bad Request: "},
      {"GET /logo.png HTTP/1.1\r\n\r\n", 400, true, "400 Bad Request: an HTTP/1.1 request needs exactly one Host"},
      {"GET /logo.png HTTP/1.1\r\nHost : " + h + "\r\n\r\n", 400, true, "400 Bad Request: malformed request head"},
      {"GET /logo.png HTTP/1.1\r\nHost: " + h + "\r\nno colon here\r\n\r\n", 400, true,
       "400 Bad Request: malformed request head"},
      {"GET /logo.png HTTP/1.1\r\nHost: " + h + "\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431, true,
       "431 Request Header Fields Too Large"},
      // An absolute-form target must name this server, as Host must.
      {"GET http://evil.example/logo.png HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403, false,
       "403 Forbidden: unexpected Host header"},
      {"GET https://" + h + "/logo.png HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403, false,
       "403 Forbidden: unexpected Host header"},
      {"GET http://" + h + "/logo.png HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 200, false, "PNG-DATA"},
      // Empty lines before the request line are no request.
      {"\r\n\r\nGET /logo.png HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 200, false, "PNG-DATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 80));
    Client client(port_);
    client.send(c.raw);
    const Response response = client.read();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_TRUE(response.body().starts_with(c.body_start)) << response.body();
    // Only the refusals that end the connection are checked for Connection: close and the actual
    // close.
    if (c.closes) {
      EXPECT_EQ(header(response, "Connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  // No case, including the 200 ones, reached an operation, since all of them target assets.
  EXPECT_EQ(operation_calls(), 0u);
}

// Lowers the soft limit to 256 or the hard limit if that is lower, checks that
// raise_open_file_limit brings it up to the hard limit, then restores the original.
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

// Page files asked for in the common form come from answers put together at
// start (the large one sent from a file); they must be the very answers the
// general path gives, here reached with an Origin the server does not allow,
// and leave the connection usable for the next request.
TEST(PreparedAnswers, MatchTheGeneralPathAndKeepTheConnection) {
  // 200 KiB of the letters a to w repeating every 23 bytes; for example index 23 holds 'a' again,
  // so no byte stays zero.
  std::string large(200 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  // The assets view strings that must outlive the server; runtime is declared after them and so is
  // destroyed first.
  const AssetEntry assets[] = {
      AssetEntry{"assets/main.js", std::nullopt, std::nullopt, {}, bytes(large)},
      AssetEntry{"index.html", std::nullopt, std::nullopt, {}, bytes("<!doctype html><title>page</title>")},
  };
  kalo::shell::Runtime runtime(2, 2);
  const unsigned short port = free_port();
  ServerConfig config = make_server_config("127.0.0.1", port);
  config.assets = assets;
  testing::internal::CaptureStdout();
  runtime.spawn(serve(std::move(config), std::make_shared<AppState>(), runtime));
  // Retries like wait_until_listening, up to 200 attempts 10 ms apart, but keeps the first
  // connection that succeeds for the requests.
  std::optional<Client> client;
  for (int i = 0; i < 200 && !client; ++i) {
    try {
      client.emplace(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(client);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Lists header names and values in order, so the comparison checks the set of fields, their
  // order and their exact text.
  auto fields = [](const Response& response) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& field : response) list.emplace_back(field.name_string(), field.value());
    return list;
  };
  // "/missing" is served the index page like "/", so all four targets expect 200.
  for (const std::string target : {"/", "/index.html", "/assets/main.js", "/missing"}) {
    SCOPED_TRACE(target);
    // Both in one write: the second waits in the buffer while the first is sent.
    client->send(request("GET", target, host) + request("GET", target, host, {"Origin: http://elsewhere.example"}));
    const Response prepared = client->read();
    const Response general = client->read();
    EXPECT_EQ(prepared.result_int(), 200u);
    // Beast encodes HTTP/1.1 as version 11.
    EXPECT_EQ(prepared.version(), 11u);
    EXPECT_EQ(prepared.result_int(), general.result_int());
    // The answer without Origin and the one with a disallowed Origin must match field for field
    // and byte for byte.
    EXPECT_EQ(fields(prepared), fields(general));
    EXPECT_EQ(prepared.body(), general.body());
    EXPECT_EQ(prepared.body(), target == "/assets/main.js" ? large : "<!doctype html><title>page</title>");
    // The prepared answer keeps the connection, which the next target's requests on the same
    // client then confirm.
    EXPECT_TRUE(prepared.keep_alive());
  }
}

}  // namespace
