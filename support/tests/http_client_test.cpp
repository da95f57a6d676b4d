#include "kalo/support/http_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "kalo/test/temp_dir.hpp"
#include "kalo/test/wait.hpp"
#include "loopback_http_server.hpp"

extern char** environ;

namespace {

using kalo::http::ClientOptions;
using kalo::http::Stage;
using kalo::test::http_reply;
using kalo::test::LoopbackHttpServer;
using kalo::test::Reply;
using kalo::test::Request;
using namespace std::string_literals;

TEST(HttpClient, SendsAcceptAndRefererAndNoEncodingWish) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/start") return http_reply(302, "Found", "", "Location: /end\r\n");
    return http_reply(200, "OK", "done");
  });
  // The Referer drops the user name, password and fragment of the URL it names.
  const auto response = kalo::http::get("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/start#frag");
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "done");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Accept-Encoding"), "");
  }
  EXPECT_EQ(requests[0].header("Referer"), "");
  EXPECT_EQ(requests[1].header("Referer"), server.url("/start"));
}

TEST(HttpClient, KeepsEncodedAndChunkedBodiesAsTheyArrive) {
  // Bytes that are no valid gzip stream: decoding them would fail the transfer.
  const std::string raw("\x1f\x8b not really gzip \0\xff", 21);
  LoopbackHttpServer server([&](const Request& request) {
    if (request.target == "/gzip") return http_reply(200, "OK", raw, "Content-Encoding: gzip\r\n");
    return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n"};
  });
  const auto encoded = kalo::http::get(server.url("/gzip"));
  ASSERT_TRUE(encoded.ok()) << encoded.error().text;
  EXPECT_EQ(encoded->body, raw);

  const auto chunked = kalo::http::get(server.url("/chunked"));
  ASSERT_TRUE(chunked.ok()) << chunked.error().text;
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->reason, "OK");
  EXPECT_EQ(chunked->body, "abcdefg");
}

// The status is judged on the head alone: a refused answer whose body never
// comes must not hold the caller.
TEST(HttpClient, RefusedStatusEndsBeforeTheBody) {
  LoopbackHttpServer server([](const Request&) {
    return Reply{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000000\r\n\r\npartial", true};
  });
  const auto start = std::chrono::steady_clock::now();
  const auto response = kalo::http::get(server.url("/slow"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().stage, Stage::status);
  EXPECT_EQ(response.error().status, 503);
  EXPECT_EQ(response.error().text, "503 Service Unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClient, RedirectFailuresNameTheUrlThatCouldNotBeFollowed) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/to-ftp") return http_reply(302, "Found", "", "Location: ftp://127.0.0.1/x\r\n");
    // /hop/N sends N further redirects before the answer.
    const int left = std::stoi(request.target.substr(5));
    if (left == 0) return http_reply(200, "OK", "end");
    return http_reply(307, "Temporary Redirect", "", "Location: /hop/" + std::to_string(left - 1) + "\r\n");
  });
  struct Case {
    std::string path;
    long max_redirects;
    std::string text;
  };
  const Case cases[] = {
      {"/to-ftp", 10, "error following redirect for url (ftp://127.0.0.1/x)"},
      {"/hop/3", 2, "error following redirect for url (" + server.url("/hop/0") + ")"},
      {"/hop/11", 10, "error following redirect for url (" + server.url("/hop/0") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = kalo::http::get(server.url(c.path), ClientOptions{c.max_redirects, {}});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().stage, Stage::request);
    EXPECT_EQ(response.error().text, c.text);
  }
  EXPECT_TRUE(kalo::http::get(server.url("/hop/10")).ok());
}

TEST(HttpClient, UrlsThatCannotBeRequested) {
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"", "builder error"},
      {"not a url", "builder error"},
      {"http://", "builder error"},
      {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
      {"file:///etc/hostname", "builder error for url (file:///etc/hostname)"},
      {"mailto:someone", "builder error for url (mailto:someone)"},
      // libcurl would stop at the NUL and fetch another address.
      {std::string("http://127.0.0.1/a\0@evil.example/", 33), "builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto response = kalo::http::get(c.url);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().stage, Stage::request);
    EXPECT_EQ(response.error().text, c.text);
  }
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(kalo::http::reason_phrase(200), "OK");
  EXPECT_EQ(kalo::http::reason_phrase(203), "Non-Authoritative Information");
  EXPECT_EQ(kalo::http::reason_phrase(404), "Not Found");
  EXPECT_EQ(kalo::http::reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(kalo::http::reason_phrase(511), "Network Authentication Required");
  for (long code : {0L, 306L, 499L, 599L, 999L}) EXPECT_EQ(kalo::http::reason_phrase(code), "<unknown status code>");
}

// A loopback TLS peer with a self-signed certificate: trusted only when the
// caller hands its certificate in, never through the system store.
class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                                  " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key() + "' -out '" + cert() +
                                  "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    port_ = kalo::test::unused_loopback_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string key_path = key(), cert_path = cert();
    // Serves each file of folder_ as a complete response, head included.
    write_file("status", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nserved over TLS\n");
    const char* argv[] = {"openssl", "s_server", "-quiet", "-HTTP", "-accept", accept.c_str(),
                          "-cert", cert_path.c_str(), "-key", key_path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    const int spawned = ::posix_spawnp(&server_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // Ready once it accepts a connection.
    const bool up = kalo::test::wait_until(
        [this] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          address.sin_port = htons(port_);
          const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          ::close(fd);
          return accepted;
        },
        std::chrono::seconds(5));
    if (!up) FAIL() << "TLS peer did not start";
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  std::string key() const { return (folder_ / "key.pem").string(); }
  std::string cert() const { return (folder_ / "cert.pem").string(); }
  std::string url(std::string_view path = "/status") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }

  const kalo::test::TempDir dir_{"kalo-tls"};
  const std::filesystem::path folder_ = dir_.path();
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
};

TEST_F(TlsPeer, VerifiesTheCertificate) {
  const auto untrusted = kalo::http::get(url());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().stage, Stage::request);
  EXPECT_EQ(untrusted.error().text, "error sending request for url (" + url() + ")");

  const auto trusted = kalo::http::get(url(), ClientOptions{10, cert()});
  ASSERT_TRUE(trusted.ok()) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_FALSE(trusted->body.empty());
}

// A secure URL is never named in the clear: the hop from https to http goes
// without a Referer, the hops after it carry one again.
TEST_F(TlsPeer, RedirectToPlainHttpCarriesNoReferer) {
  LoopbackHttpServer plain([](const Request& request) {
    if (request.target == "/first") return http_reply(302, "Found", "", "Location: /second\r\n");
    return http_reply(200, "OK", "plain");
  });
  write_file("redirect", "HTTP/1.0 302 Found\r\nLocation: " + plain.url("/first") + "\r\n\r\n");

  const auto response = kalo::http::get(url("/redirect"), ClientOptions{10, cert()});
  ASSERT_TRUE(response.ok()) << response.error().text;
  EXPECT_EQ(response->body, "plain");
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Referer"), "");
  EXPECT_EQ(requests[1].header("Referer"), plain.url("/first"));
}

// https only: a redirect to plain http is not followed, and nothing goes out in the clear.
TEST_F(TlsPeer, HttpsOnlyFollowsNoRedirectToPlainHttp) {
  LoopbackHttpServer plain([](const Request&) { return http_reply(200, "OK", "plain"); });
  write_file("redirect", "HTTP/1.0 302 Found\r\nLocation: " + plain.url("/first") + "\r\n\r\n");
  ClientOptions options{10, cert()};
  options.https_only = true;
  ASSERT_TRUE(kalo::http::get(url(), options).ok());
  const auto response = kalo::http::get(url("/redirect"), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().stage, Stage::request);
  EXPECT_EQ(response.error().text, "error following redirect for url (" + plain.url("/first") + ")");
  EXPECT_EQ(response.error().library_phrase, "Unsupported protocol");
  EXPECT_EQ(response.error().library_detail, "Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace

namespace {

// A sink that keeps what it gets and can refuse at a given point.
class RecordingSink final : public kalo::http::BodySink {
 public:
  bool begin(long status) override {
    std::lock_guard lock(mutex);
    began = status;
    return !refuse_begin;
  }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    body.append(bytes);
    return true;
  }
  std::mutex mutex;
  long began = 0;
  bool refuse_begin = false;
  std::string body;
};

kalo::http::StreamResult stream(const std::string& url, std::shared_ptr<RecordingSink> sink,
                                std::shared_ptr<kalo::http::StreamingGet>* handle = nullptr,
                                std::function<void()> after_start = {}) {
  std::promise<kalo::http::StreamResult> ended;
  auto future = ended.get_future();
  auto started = kalo::http::start_streaming_get(url, {}, std::move(sink),
                                                 [&](kalo::http::StreamResult r) { ended.set_value(std::move(r)); });
  if (handle) *handle = started;
  if (after_start) after_start();
  if (future.wait_for(kalo::test::patient(std::chrono::seconds(10))) != std::future_status::ready) {
    ADD_FAILURE() << "the streaming GET did not end";
    started->cancel();
  }
  return future.get();
}

}  // namespace

// The streaming GET follows the same rules as get(): redirects, refused
// statuses before any sink call, and the sink only for the final body.
TEST(StreamingGet, HandsTheFinalBodyToTheSink) {
  LoopbackHttpServer server([](const Request& request) {
    if (request.target == "/start") return http_reply(302, "Found", "redirect body", "Location: /end\r\n");
    if (request.target == "/missing") return http_reply(404, "Not Found", "nothing");
    return http_reply(200, "OK", std::string(300000, 'b'));
  });
  auto sink = std::make_shared<RecordingSink>();
  const auto ok = stream(server.url("/start"), sink);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok.value(), 200);
  EXPECT_EQ(sink->began, 200);
  EXPECT_EQ(sink->body, std::string(300000, 'b'));
  EXPECT_EQ(server.requests().at(1).header("Referer"), server.url("/start"));

  auto refused = std::make_shared<RecordingSink>();
  const auto missing = stream(server.url("/missing"), refused);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().stage, Stage::status);
  EXPECT_EQ(missing.error().text, "404 Not Found");
  EXPECT_EQ(refused->began, 0);

  auto unwilling = std::make_shared<RecordingSink>();
  unwilling->refuse_begin = true;
  const auto stopped = stream(server.url("/end"), unwilling);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().stage, Stage::sink);
  EXPECT_EQ(unwilling->body, "");

  const auto bad = stream("ftp://127.0.0.1/x", std::make_shared<RecordingSink>());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "builder error for url (ftp://127.0.0.1/x)");
}

TEST(StreamingGet, CancelEndsAStalledTransfer) {
  LoopbackHttpServer server([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes", true};
  });
  auto sink = std::make_shared<RecordingSink>();
  std::shared_ptr<kalo::http::StreamingGet> handle;
  const auto result = stream(server.url("/stall"), sink, &handle, [&] {
    kalo::test::wait_until(
        [&] {
          std::lock_guard lock(sink->mutex);
          return !sink->body.empty();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
    handle->cancel();
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().stage, Stage::cancelled);
  EXPECT_EQ(sink->body, "first bytes");
}

// HTTP_PROXY counts in upper case as in lower case; NO_PROXY exempts a host.
TEST(HttpClient, ProxyVariablesInUpperCase) {
  LoopbackHttpServer proxy([](const Request& request) { return http_reply(200, "OK", "via proxy " + request.target); });
  LoopbackHttpServer direct([](const Request&) { return http_reply(200, "OK", "direct"); });
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // The name is never resolved: the proxy is asked for it.
  const auto proxied = kalo::http::get("http://firmware.invalid/image.bin");
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  const auto exempt = kalo::http::get(direct.url("/image.bin"));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(proxied.ok()) << proxied.error().text;
  EXPECT_EQ(proxied->body, "via proxy http://firmware.invalid/image.bin");
  ASSERT_TRUE(exempt.ok()) << exempt.error().text;
  EXPECT_EQ(exempt->body, "direct");
}

// Through an http proxy the answer's bytes are counted as they are straight
// from the server: a head line that libcurl drops unseen fails the GET. A
// SOCKS proxy's own bytes on the same socket are no part of the answer.
TEST(HttpClient, EveryByteOfAnAnswerCountsThroughAnHttpProxyOnly) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  LoopbackHttpServer proxy([](const Request&) {
    return Reply{"HTTP/1.1 200 OK\r\n\0X\r\nContent-Length: 99999\r\n"s, false, {"\r\nhello"}};
  });
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const auto hidden = kalo::http::get("http://firmware.invalid/image.bin");
  ::unsetenv("http_proxy");
  ASSERT_FALSE(hidden.ok()) << hidden->body;
  EXPECT_EQ(hidden.error().text, "error sending request for url (http://firmware.invalid/image.bin)");

  // SOCKS5 without authentication, then the HTTP exchange on the same socket.
  kalo::test::LoopbackListener socks;
  std::thread server([&] {
    const int client = ::accept4(socks.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const auto read_bytes = [&](std::size_t count) {
      std::string bytes;
      char c = 0;
      while (bytes.size() < count && ::recv(client, &c, 1, 0) == 1) bytes += c;
      return bytes;
    };
    const std::string greeting = read_bytes(3);              // version 5, one method: none
    const std::string reply_to_greeting("\x05\x00", 2);
    ::send(client, reply_to_greeting.data(), reply_to_greeting.size(), MSG_NOSIGNAL);
    const std::string connect = read_bytes(10);              // CONNECT to an IPv4 address and port
    const std::string granted("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    ::send(client, granted.data(), granted.size(), MSG_NOSIGNAL);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const std::string more = read_bytes(1);
      if (more.empty()) break;
      request += more;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nvia socks5";
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  ::setenv("all_proxy", ("socks5://127.0.0.1:" + std::to_string(socks.port())).c_str(), 1);
  const auto socksed = kalo::http::get("http://127.0.0.1:9/image.bin");
  ::unsetenv("all_proxy");
  socks.shutdown();
  server.join();
  ASSERT_TRUE(socksed.ok()) << socksed.error().text << " (" << socksed.error().library_detail << ")";
  EXPECT_EQ(socksed->body, "via socks5");
}

// A redirect followed by a head that folds a header line into nothing: the
// client must not keep anything of the first answer's head for the second.
TEST(HttpClient, FoldedHeaderAfterARedirectEndsWithAnError) {
  std::atomic<int> served{0};
  LoopbackHttpServer server([&](const Request&) {
    if (served++ == 0) return Reply{"HTTP/1.1 302 \nLocation:/\n\r\n"};
    return Reply{"HTTP/ T\n :\n"};
  });
  const auto blocking = kalo::http::get(server.url("/start"));
  ASSERT_FALSE(blocking.ok());
  EXPECT_EQ(blocking.error().stage, Stage::request);
  EXPECT_EQ(blocking.error().text, "error sending request for url (" + server.url("/") + ")");

  served = 0;
  const auto streamed = stream(server.url("/start"), std::make_shared<RecordingSink>());
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().stage, Stage::request);
  EXPECT_EQ(streamed.error().text, "error sending request for url (" + server.url("/") + ")");
}
