// The server's address, its routes and the cross-origin layer: which requests
// reach which answer, and the headers every answer carries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_fixture.hpp"


using namespace kalo::updater::server_tests;

namespace {

// Tests that the server accepts connections only on the IPv4 loopback address, matches the path
// first and then the method, and puts cross-origin headers on every answer. They also check that
// the Host header must name the server, that the API routes pass JSON payloads to the operations,
// and what the default configuration is. Most tests use the ServerTest fixture, whose calls_
// record is written by server threads and read under its mutex. The bind test spawns answer on the
// runtime after the server task has failed to bind, which shows that the failure ends only that
// task.
asio::awaitable<void> answer(std::promise<int>* promise) {
  promise->set_value(42);
  co_return;
}

}  // namespace

TEST_F(ServerTest, ListensOnlyOnTheIpv4LoopbackAddress) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // The same port over IPv6 loopback must be refused, because the server binds only 127.0.0.1.
  socket.connect(tcp::endpoint(asio::ip::make_address("::1"), port_), ec);
  EXPECT_TRUE(ec) << "connected over ::1";
}

// In this table, the path picks the route and then the method is judged against it.
// "/logo.png?v=2" shows that the query is not part of the match. "/api/download_firmware/" with a
// trailing slash is not the API route and gets the page. DELETE on an unknown path gets 405 with
// Allow "GET,HEAD", the methods of the page fallback.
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
  for (const auto& c : cases) {
    const Response response = exchange(request(c.method, c.target, host()));
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(header(response, "Allow"), c.allow);
    EXPECT_TRUE(response.body().starts_with(c.body_prefix)) << response.body();
    // Method refusals carry no body and state a length of 0 explicitly.
    if (c.status == 405) {
      EXPECT_EQ(response.body(), "");
      EXPECT_EQ(header(response, "Content-Length"), "0");
    }
    // Every answer, refusals included, varies on the three request headers and exposes all
    // headers, but never allows credentials or sets a max age.
    EXPECT_EQ(header(response, "Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "*");
    EXPECT_EQ(header(response, "Access-Control-Allow-Credentials"), std::nullopt);
    EXPECT_EQ(header(response, "Access-Control-Max-Age"), std::nullopt);
  }
  EXPECT_EQ(operation_calls(), 0u);

  const Response png = exchange(request("GET", "/logo.png", host()));
  EXPECT_EQ(header(png, "Content-Type"), "image/png");
  // Files are served without cache or validator headers.
  EXPECT_EQ(header(png, "Cache-Control"), std::nullopt);
  EXPECT_EQ(header(png, "ETag"), std::nullopt);
  EXPECT_EQ(header(png, "Last-Modified"), std::nullopt);
  EXPECT_EQ(header(exchange(request("GET", "/", host())), "Content-Type"), "text/html");
}

TEST_F(ServerTest, HeadGivesTheHeadersOfGetWithoutABody) {
  Client client(port_);
  client.send(request("HEAD", "/logo.svg", host()));
  const Response head = client.read(true);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(header(head, "Content-Type"), "image/svg+xml");
  // The length is the one the GET body would have, even though no body follows.
  EXPECT_EQ(header(head, "Content-Length"), "6");
  EXPECT_EQ(head.body(), "");
  // Had a body been sent, it would be read here as the next reply's head.
  client.send(request("GET", "/logo.png", host()));
  const Response next = client.read();
  EXPECT_EQ(next.result_int(), 200u);
  EXPECT_EQ(next.body(), "PNG-DATA");
}

TEST_F(ServerTest, PreflightIsAnsweredOnAnyPath) {
  for (const std::string target : {"/api/flash_device", "/no/route/names/this", "/"}) {
    SCOPED_TRACE(target);
    // A full preflight with an allowed origin; some of these paths have no route, yet all are
    // answered.
    const Response response = exchange(request("OPTIONS", target, host(),
                                               {"Origin: http://localhost:" + std::to_string(port_),
                                                "Access-Control-Request-Method: POST",
                                                "Access-Control-Request-Headers: content-type"}));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(header(response, "Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://localhost:" + std::to_string(port_));
    // Unlike other answers, a preflight exposes no headers.
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), std::nullopt);
    EXPECT_EQ(header(response, "Vary"), "origin, access-control-request-method, access-control-request-headers");
  }
  EXPECT_EQ(operation_calls(), 0u);
}

TEST_F(ServerTest, AllowsOnlyItsOwnOrigins) {
  const std::string port = std::to_string(port_);
  // Picks a nearby port that is not the server's without overflowing; for example, 65535 gives
  // 65534.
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
    // A POST with any origin, or none, is still served.
    EXPECT_EQ(post.result_int(), 200u);  // the layer decides headers, never refuses
    // The origin is echoed back only when scheme, host and port all match exactly; a trailing
    // slash, https, "null" or a missing Origin get no header.
    EXPECT_EQ(header(post, "Access-Control-Allow-Origin"), c.allowed ? c.origin : std::nullopt);
    const Response preflight = exchange(request("OPTIONS", "/api/flash_device", host(), headers));
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), c.allowed ? c.origin : std::nullopt);
  }
}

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
    // Each host is tried with a page GET, a preflight and a flash POST.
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
  // Three accepted hosts times one POST each; the POSTs with refused hosts never reached the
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
  client.send("GET /logo.png HTTP/1.0\r\n\r\n");
  const Response old = client.read();
  EXPECT_EQ(old.result_int(), 200u);
  EXPECT_EQ(old.body(), "PNG-DATA");
  // Without keep-alive, the server closes an HTTP/1.0 connection after the answer.
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, ApiRoutesPassPayloadsAndAnswerJson) {
  const Response flash = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(flash.result_int(), 200u);
  EXPECT_EQ(header(flash, "Content-Type"), "application/json");
  EXPECT_EQ(flash.body(), R"({"message":"Flash successful! The device is now rebooting.","status":"success"})");

  // The payload sent as a two-element array also deserializes, and its fields are recorded in
  // order.
  const Response failed = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE},
                                           R"(["fail","/update"])"));
  EXPECT_EQ(failed.result_int(), 500u);
  // The failure message goes into the JSON answer with its CR, LF and quotes escaped.
  EXPECT_EQ(failed.body(), R"({"message":"Device answered:\r\nHTTP/1.1 500 \"Oops\"","status":"error"})");

  const Response download = exchange(request("POST", "/api/download_firmware", host(),
                                             {"Content-Type: application/vnd.example+json"}, R"({"firmwareUrl":""})"));
  EXPECT_EQ(download.result_int(), 200u);
  EXPECT_EQ(download.body(), R"({"message":"Download complete.","status":"success"})");

  // Locks the call record because server threads write to it.
  std::lock_guard lock(calls_.mutex);
  EXPECT_EQ(calls_.downloads, std::vector<std::string>{""});
  ASSERT_EQ(calls_.flashes.size(), 2u);
  EXPECT_EQ(calls_.flashes[0], (std::pair<std::string, std::string>{"127.0.0.2", "/update"}));
  EXPECT_EQ(calls_.flashes[1], (std::pair<std::string, std::string>{"fail", "/update"}));
}

TEST_F(ServerTest, FlashBeforeAnyDownloadIsRefusedByTheRealOperation) {
  // Replaces the fixture's operations with the real firmware ones, so the refusal comes from the
  // flash itself.
  start(firmware_operations());
  const Response response = exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  EXPECT_EQ(response.result_int(), 500u);
  EXPECT_EQ(response.body(), R"({"message":"No firmware has been downloaded.","status":"error"})");
}

TEST(ServerBind, ATakenPortEndsOnlyTheServerTaskWithAReport) {
  asio::io_context io;
  // Holds a listening port on the same address, so the server's bind on it must fail.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  holder.listen();
  const unsigned short port = holder.local_endpoint().port();

  kalo::shell::Runtime runtime(2, 2);
  std::promise<void> ended;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The completion handler runs when serve ends, with or without an exception, and signals the
  // promise.
  asio::co_spawn(runtime.context(), serve(make_server_config("127.0.0.1", port), std::make_shared<AppState>(), runtime),
                 [&](std::exception_ptr) { ended.set_value(); });
  // The wait is bounded, so a server that went on running fails the test instead of hanging it.
  const bool finished =
      ended.get_future().wait_for(kalo::test::patient(std::chrono::seconds(5))) == std::future_status::ready;
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The listening line is printed before the bind fails, and the failure goes to stderr.
  EXPECT_EQ(out, "Server listening on http://" + address + "\n");
  EXPECT_NE(err.find("failed to bind " + address + ": Address already in use (os error 98)"), std::string::npos) << err;
  EXPECT_NE(err.find("fatal error in thread '"), std::string::npos) << err;
  EXPECT_NE(err.find("server.cpp:"), std::string::npos) << err;  // names where it failed

  // The run time itself goes on.
  std::promise<int> still_running;
  // A coroutine spawned after the failure still runs to completion, so the runtime survived.
  runtime.spawn(answer(&still_running));
  EXPECT_EQ(still_running.get_future().get(), 42);
}

TEST(ServerConfigDefaults, NameOnlyTheServersOwnAddress) {
  // Built from the default host and port, both allow lists name only this server, under its
  // localhost name and its IPv4 address.
  const ServerConfig config = make_server_config(std::string(SERVER_HOST), SERVER_PORT);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8085);
  EXPECT_EQ(config.allowed_origins, (std::vector<std::string>{"http://localhost:8085", "http://127.0.0.1:8085"}));
  EXPECT_EQ(config.allowed_hosts, (std::vector<std::string>{"localhost:8085", "127.0.0.1:8085"}));
}
