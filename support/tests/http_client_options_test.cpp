// The client's limits and choices that callers set: time limits, the body
// cap, https only, the Referer, the blocking sink GET and the transfer
// library's own words for a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kalo/support/http_client.hpp"
#include "loopback_http_server.hpp"

namespace {

using kalo::http::ClientOptions;
using kalo::http::Stage;
using kalo::test::http_reply;
using kalo::test::LoopbackHttpServer;
using kalo::test::Reply;
using kalo::test::Request;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Formats a size as lower-case hex digits with no prefix, as a chunk-size line needs: 10 gives "a"
// and 11 gives "b". The 32-byte buffer holds the 16 digits of any 64-bit value plus the
// terminating NUL.
std::string hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// A head and a first piece of a body that never ends.
Reply stalled_body() { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes", true}; }

// Both ways of bounding time must end the same stalled transfer as a body-stage failure with the
// same text and library phrase. Only the start of the library's detail tells the two apart.
TEST(HttpClientLimits, TimeLimitsEndAStalledBody) {
  LoopbackHttpServer server([](const Request&) { return stalled_body(); });
  struct Case {
    const char* what;
    ClientOptions options;
    std::string detail_start;
    std::chrono::milliseconds expected;
  };
  ClientOptions deadline;
  // The deadline is an absolute time point, taken while the cases are built. It starts counting
  // before the first get, so the measured time can fall a little short of 1500 ms, and the lower
  // bound leaves 100 ms for that.
  deadline.deadline = Clock::now() + 1500ms;
  ClientOptions low_speed;
  // With these two settings the transfer ends once it has stayed under 1000 bytes per second for a
  // whole second. The stalled reply sends its first bytes and then nothing more.
  low_speed.low_speed_bytes = 1000;
  low_speed.low_speed_time = 1s;
  const Case cases[] = {
      {"deadline", deadline, "Operation timed out after", 1500ms},
      {"low speed", low_speed, "Operation too slow.", 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = Clock::now();
    const auto response = kalo::http::get(server.url("/stall"), c.options);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().stage, Stage::body);
    EXPECT_EQ(response.error().text, "request or response body error for url (" + server.url("/stall") + ")");
    EXPECT_EQ(response.error().library_phrase, "Timeout was reached");
    // rfind with position 0 only looks for the text at the very start, so this is a starts-with
    // check.
    EXPECT_EQ(response.error().library_detail.rfind(c.detail_start, 0), 0u) << response.error().library_detail;
    // The window runs from 100 ms before to 3 s after the expected limit. For the deadline case
    // that is between 1400 ms and 4500 ms.
    EXPECT_GE(took, c.expected - 100ms);
    EXPECT_LT(took, c.expected + 3s);
  }
}

// The deadline is the whole chain's: a slow redirect leaves the next request
// only what is left of it.
TEST(HttpClientLimits, TheDeadlineSpansTheRedirects) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/slow-redirect") {
      // The server takes its time before it answers at all.
      std::this_thread::sleep_for(1500ms);
      return http_reply(302, "Found", "", "Location: /stall\r\n");
    }
    return stalled_body();
  });
  ClientOptions options;
  const auto started = Clock::now();
  // The deadline counts from the same instant as the measurement. The redirect uses 1500 ms of the
  // 2500, so the request for /stall has about 1000 ms left before it times out.
  options.deadline = started + 2500ms;
  const auto response = kalo::http::get(server.url("/slow-redirect"), options);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().stage, Stage::body);
  EXPECT_EQ(response.error().library_phrase, "Timeout was reached");
  EXPECT_GE(took, 2400ms);
  // Each request with the whole allowance would end at 4 s.
  EXPECT_LT(took, 3800ms);
}

// The cap is met at exactly its size and broken by one byte more, both with a length and with
// chunked framing. A cap of zero admits only an empty body.
TEST(HttpClientLimits, TheBodyCapCountsTheFinalBodyOnly) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/redirect") {
      return http_reply(302, "Found", std::string(100, 'r'), "Location: /fixed/10\r\n");
    }
    if (request.target.starts_with("/chunked/")) {
      // substr(9) drops the nine characters of "/chunked/", so "/chunked/11" asks for 11 bytes.
      const std::size_t size = std::stoul(request.target.substr(9));
      // A size of zero sends only the last chunk, "0\r\n\r\n". Otherwise one chunk carries the
      // whole body: for 11 bytes, under the size line "b".
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                   (size > 0 ? hex(size) + "\r\n" + std::string(size, 'c') + "\r\n" : std::string()) +
                   "0\r\n\r\n"};
    }
    // substr(7) drops the seven characters of "/fixed/", so "/fixed/0" yields an empty body.
    return http_reply(200, "OK", std::string(std::stoul(request.target.substr(7)), 'f'));
  });
  struct Case {
    std::string path;
    std::size_t cap;
    bool fits;
  };
  // The redirect's own body is 100 bytes, ten times the cap, yet that case fits: only the 10-byte
  // body of /fixed/10 is counted.
  const Case cases[] = {
      {"/fixed/10", 10, true},   {"/fixed/11", 10, false}, {"/chunked/10", 10, true},
      {"/chunked/11", 10, false}, {"/fixed/0", 0, true},    {"/fixed/1", 0, false},
      {"/redirect", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClientOptions options;
    options.max_body_bytes = c.cap;
    const auto response = kalo::http::get(server.url(c.path), options);
    if (c.fits) {
      ASSERT_TRUE(response.ok()) << response.error().text;
      EXPECT_LE(response->body.size(), c.cap);
      continue;
    }
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().stage, Stage::body);
    // The flag separates a cap refusal from other body errors that share the same stage and text.
    EXPECT_TRUE(response.error().body_too_large);
    EXPECT_EQ(response.error().text, "request or response body error for url (" + server.url(c.path) + ")");
  }
}

TEST(HttpClientLimits, TheLibrarysWordsForAFailure) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/to-ftp") return http_reply(302, "Found", "", "Location: ftp://127.0.0.1/x\r\n");
    if (request.target == "/to-nowhere") return http_reply(302, "Found", "", "Location: http://\r\n");
    return http_reply(302, "Found", "", "Location: /loop\r\n");
  });
  // Nothing answers on this port, which the first case below expects as "Couldn't connect to
  // server".
  const std::string closed = "http://127.0.0.1:" + std::to_string(kalo::test::unused_loopback_port()) + "/";
  struct Case {
    std::string url;
    long max_redirects;
    // An empty detail matches any text, since every string starts with the empty one.
    std::string text, phrase, detail;  // detail: its start
  };
  // When a redirect's target parses but cannot be used, the text names that target (the ftp case).
  // Otherwise it names the redirecting URL. A URL that never parses gets a bare "builder error".
  const Case cases[] = {
      {closed, 10, "error sending request for url (" + closed + ")", "Couldn't connect to server", "Failed to connect"},
      {server.url("/loop"), 2, "error following redirect for url (" + server.url("/loop") + ")",
       "Number of redirects hit maximum amount", "Maximum (2) redirects followed"},
      {server.url("/to-ftp"), 10, "error following redirect for url (ftp://127.0.0.1/x)", "Unsupported protocol",
       "Protocol \"ftp\" not supported or disabled in libcurl"},
      {server.url("/to-nowhere"), 10, "error following redirect for url (" + server.url("/to-nowhere") + ")",
       "URL using bad/illegal format or missing URL", ""},
      {"ftp://127.0.0.1/x", 10, "builder error for url (ftp://127.0.0.1/x)", "Unsupported protocol",
       "Protocol \"ftp\" not supported or disabled in libcurl"},
      {"not a url", 10, "builder error", "URL using bad/illegal format or missing URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientOptions options;
    // A limit of 2 makes the endless /loop fail once a third redirect is due.
    options.max_redirects = c.max_redirects;
    const auto response = kalo::http::get(c.url, options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().stage, Stage::request);
    EXPECT_EQ(response.error().text, c.text);
    EXPECT_EQ(response.error().library_phrase, c.phrase);
    EXPECT_EQ(response.error().library_detail.rfind(c.detail, 0), 0u) << response.error().library_detail;
  }
}

TEST(HttpClientLimits, HttpsOnlyRefusesPlainHttp) {
  ClientOptions options;
  options.https_only = true;
  LoopbackHttpServer server([](const Request&) { return http_reply(200, "OK", "plain"); });
  const auto response = kalo::http::get(server.url("/x"), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().stage, Stage::request);
  EXPECT_EQ(response.error().text, "builder error for url (" + server.url("/x") + ")");
  EXPECT_EQ(response.error().library_phrase, "Unsupported protocol");
  // No request reached the server, so the refusal comes before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

// With send_referer off, the request that follows a redirect carries no Referer. The test reads a
// missing header as an empty string.
TEST(HttpClientLimits, RefererOnlyWhenAsked) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/start") return http_reply(302, "Found", "", "Location: /end\r\n");
    return http_reply(200, "OK", "done");
  });
  ClientOptions options;
  options.send_referer = false;
  ASSERT_TRUE(kalo::http::get(server.url("/start"), options).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/end");
  EXPECT_EQ(requests[1].header("Referer"), "");
}

// A sink that keeps what it gets and refuses after a number of bytes.
class CountingSink final : public kalo::http::BodySink {
 public:
  explicit CountingSink(std::size_t refuse_after) : refuse_after_(refuse_after) {}
  // Records the status handed over before any body bytes. It stays 0 when begin is never called.
  bool begin(long status) override {
    began = status;
    return true;
  }
  // Appends first, then refuses once the running total passes refuse_after. With 1000, a first
  // write of 1001 bytes or more is refused, though its bytes are still kept.
  bool write(std::string_view bytes) override {
    body.append(bytes);
    return body.size() <= refuse_after_;
  }
  long began = 0;
  std::string body;

 private:
  std::size_t refuse_after_;
};

TEST(HttpClientSinkGet, TheFinalBodyGoesToTheSinkOnTheCallingThread) {
  const std::string image(700'000, 'i');
  LoopbackHttpServer server([&](const Request& request) {
    if (request.target == "/start") return http_reply(302, "Found", "redirect body", "Location: /image\r\n");
    if (request.target == "/missing") return http_reply(404, "Not Found", "nothing");
    return http_reply(200, "OK", image);
  });
  CountingSink whole(image.size());
  // Empty braces give default options. The 302's own "redirect body" must not reach the sink, so
  // the body equals the image exactly, and value() is the final status.
  const auto ok = kalo::http::get_streaming(server.url("/start"), {}, whole);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok.value(), 200);
  EXPECT_EQ(whole.began, 200);
  EXPECT_EQ(whole.body, image);

  CountingSink unwilling(1000);
  // The sink refuses on the first write that takes it past 1000 bytes, and the transfer ends at
  // the sink stage.
  const auto refused = kalo::http::get_streaming(server.url("/image"), {}, unwilling);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, Stage::sink);

  CountingSink untouched(image.size());
  // A 404 ends at the status stage, with the code and reason as text, before the sink's begin or
  // write is called. So began stays 0 and the body stays empty.
  const auto missing = kalo::http::get_streaming(server.url("/missing"), {}, untouched);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().stage, Stage::status);
  EXPECT_EQ(missing.error().text, "404 Not Found");
  EXPECT_EQ(untouched.began, 0);
  EXPECT_EQ(untouched.body, "");
}

}  // namespace
