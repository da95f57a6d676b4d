// The feed's and the archives' transfers: their redirect limit, their texts,
// and what the shared client gives every caller (proxies, refused URLs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../support/tests/loopback_http_server.hpp"
#include "../src/transport.hpp"

namespace kalo::updates {
namespace {

using kalo::test::http_reply;
using kalo::test::LoopbackHttpServer;
using kalo::test::Request;
using namespace std::chrono_literals;

detail::Clock::time_point soon() { return detail::Clock::now() + 30s; }

LoopbackHttpServer::Handler routes() {
  return [](const Request& request) {
    // /hop/N sends N further redirects before the answer.
    if (request.target.starts_with("/hop/")) {
      const int left = std::stoi(request.target.substr(5));
      if (left == 0) return http_reply(200, "OK", "feed");
      return http_reply(302, "Found", "", "Location: /hop/" + std::to_string(left - 1) + "\r\n");
    }
    if (request.target == "/big") return http_reply(200, "OK", std::string(101, 'b'));
    return http_reply(404, "Not Found", "no such file");
  };
}

TEST(Transport, FeedTransfersAndTheirTexts) {
  LoopbackHttpServer server(routes());
  const ManagerOptions options;
  struct Case {
    std::string path;
    std::string error;  // empty: "feed" arrives
  };
  const Case cases[] = {
      {"/hop/5", ""},
      {"/hop/6", "Maximum (5) redirects followed"},
      {"/missing", "The requested URL returned error: 404"},
      {"/big", "larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto fetched = detail::fetch_small(server.url(c.path), 100, options, soon());
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(*fetched, "feed");
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), "Cannot fetch " + server.url(c.path) + ": " + c.error);
    }
  }
  // The feed's location is not told to the servers it redirects to.
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Referer"), "") << request.target;
}

TEST(Transport, ArchiveBodyGoesToTheSinkUntilItRefuses) {
  LoopbackHttpServer server(routes());
  const ManagerOptions options;
  std::string received;
  const auto whole = detail::fetch_streaming(server.url("/hop/2"), options, 30s, [&](const char* data, std::size_t n) {
    received.append(data, n);
    return true;
  });
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(received, "feed");

  const auto refused = detail::fetch_streaming(server.url("/big"), options, 30s, [](const char*, std::size_t) {
    return false;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Cannot fetch " + server.url("/big") + ": ", 0), 0u) << refused.error();
}

// HTTP_PROXY in upper case reaches the feed too, and a NUL cannot shorten the
// URL into another address.
TEST(Transport, ProxyAndRefusedUrls) {
  LoopbackHttpServer proxy([](const Request& request) { return http_reply(200, "OK", "via proxy " + request.target); });
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const ManagerOptions options;
  // The name is never resolved: the proxy is asked for it.
  const auto proxied = detail::fetch_small("http://updates.invalid/feed.json", 1000, options, soon());
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(*proxied, "via proxy http://updates.invalid/feed.json");

  const std::string with_nul("http://127.0.0.1:1/feed.json\0@evil.invalid/", 43);
  const auto refused = detail::fetch_small(with_nul, 1000, options, soon());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Cannot fetch ", 0), 0u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace kalo::updates
