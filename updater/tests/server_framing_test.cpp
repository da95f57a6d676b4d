// Request bodies and framing: what a body may be, how requests are delimited on
// one connection, and the answers prepared at start against the general path.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "body.hpp"
#include "server_fixture.hpp"


using namespace kalo::updater::server_tests;

// Sends requests to a running server through the fixture's client and checks the status, headers
// and body that come back, for bodies, lengths and request heads that the server judges before any
// operation runs. The counters operation_calls() and calls_ add up across a whole test, so each
// test that sends refused requests ends by asserting they stayed at zero or at the number of
// accepted ones. Several tests put two requests in one write or reuse one connection, which shows
// that framing never merges or splits requests. The last test starts its own server with
// configured assets and compares prepared answers with the general path, field by field.
TEST_F(ServerTest, RejectsBodiesWithoutRunningTheOperation) {
  // One byte over the limit, so a body that passes the content-type check must be refused with
  // 413.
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
  // Each case gets its own exchange, and the operation counter is checked only once at the end, so
  // any single case that reached the operation fails the last expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Response response = exchange(request("POST", "/api/flash_device", host(), c.headers, c.body));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.text);
    // Every refusal is plain text, whichever check refused it.
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(response, "Access-Control-Expose-Headers"), "*");
  }
  // Zero shows that none of the refusals, including the parse errors on a correctly typed body,
  // started the operation.
  EXPECT_EQ(operation_calls(), 0u);
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytesWithLengthOrChunks) {
  std::string exact = FLASH_BODY;
  // Padding with spaces makes the body exactly the limit in length while keeping it valid JSON. A
  // body of exactly the limit is accepted and one byte more is refused, so the limit is inclusive.
  exact.resize(REQUEST_BODY_LIMIT_BYTES, ' ');  // text after the value is not read
  EXPECT_EQ(exchange(request("POST", "/api/flash_device", host(), {JSON_TYPE}, exact)).result_int(), 200u);

  auto chunked = [&](const std::string& body) {
    std::string raw = "POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100000) {
      const std::string piece = body.substr(at, 100000);
      char size[32];
      // The chunk size is written in lowercase hexadecimal followed by CRLF, as chunked framing
      // requires.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      raw += size + piece + "\r\n";
    }
    // A zero-size chunk followed by an empty line ends the body without trailers.
    raw += "0\r\n\r\n";
    Client client(port_);
    boost::system::error_code ec;
    // The error code is ignored because the server may answer 413 and close before every byte is
    // written, and the answer is still there to be read.
    asio::write(client.socket(), asio::buffer(raw), ec);  // the server may stop reading early
    return client.read();
  };
  EXPECT_EQ(chunked(exact).result_int(), 200u);
  // The limit counts only the decoded chunk data, not the size lines, so the exact body passes
  // here just as it did with Content-Length.
  const Response too_big = chunked(exact + " ");
  EXPECT_EQ(too_big.result_int(), 413u);
  EXPECT_EQ(too_big.body(), "Failed to buffer the request body: length limit exceeded");
  // Two flashes ran, the exact body sent with Content-Length and sent chunked; the oversized
  // chunked body never reached the operation.
  EXPECT_EQ(calls_.flashes.size(), 2u);
}

TEST_F(ServerTest, KeepsConnectionsAliveAcrossRequests) {
  Client client(port_);
  // Two requests in one write: the second must not be lost in the first's buffer.
  client.send(request("GET", "/logo.png", host()) +
              request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY));
  // Answers come back in request order, so the first read belongs to the logo request.
  EXPECT_EQ(client.read().body(), "PNG-DATA");
  const Response flash = client.read();
  EXPECT_EQ(flash.result_int(), 200u);
  EXPECT_TRUE(flash.keep_alive());
  // A body on a route that does not read it is skipped, not taken as a request.
  client.send(request("POST", "/logo.png", host(), {}, "GET /smuggled HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.read().result_int(), 405u);
  client.send(request("GET", "/", host()));
  // A 200 for the page shows that the skipped body left the connection in step for the next
  // request.
  EXPECT_EQ(client.read().result_int(), 200u);
}

TEST_F(ServerTest, EarlyRejectionClosesSoALeftoverBodyIsNeverARequest) {
  const std::string smuggled = request("POST", "/api/flash_device", host(), {JSON_TYPE}, FLASH_BODY);
  for (const auto& content_type : {std::string("Content-Type: text/plain"), JSON_TYPE}) {
    SCOPED_TRACE(content_type);
    Client client(port_);
    // Only the JSON content type gets past the type check, so only that case is judged on size.
    const bool too_large = content_type == JSON_TYPE;
    // With text/plain, the declared length is exactly the size of the embedded request, so the
    // whole request is a body the server must not parse. With JSON, it declares one byte over the
    // limit and sends fewer bytes.
    std::string raw = "POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + content_type +
                      "\r\nContent-Length: " + std::to_string(too_large ? REQUEST_BODY_LIMIT_BYTES + 1 : smuggled.size()) +
                      "\r\n\r\n" + smuggled;
    client.send(raw);
    const Response response = client.read();
    EXPECT_EQ(response.result_int(), too_large ? 413u : 415u);
    // Both refusals end the connection, so the unread bytes can never be parsed as a following
    // request.
    EXPECT_FALSE(response.keep_alive());
    EXPECT_EQ(header(response, "Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(operation_calls(), 0u);
  // A fresh connection is still served after both forced closes.
  EXPECT_EQ(exchange(request("GET", "/", host())).result_int(), 200u);
}

TEST_F(ServerTest, AnswersContinueBeforeReadingAnAwaitedBody) {
  Client client(port_);
  // Only the head is sent; the server must ask for the body with an interim 100 answer before the
  // body follows.
  client.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() + "\r\n" + JSON_TYPE +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(FLASH_BODY.size()) + "\r\n\r\n");
  // Reads just the interim head, so the final answer is still waiting for the read below.
  EXPECT_EQ(client.read_head_block(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send(FLASH_BODY);
  EXPECT_EQ(client.read().result_int(), 200u);

  // A refused request never gets "100 Continue": its body is not wanted.
  Client refused(port_);
  // The 10 declared body bytes are never sent; the answer can come only from the head, and the
  // first thing read is the 415.
  refused.send("POST /api/flash_device HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(refused.read().result_int(), 415u);
}

TEST_F(ServerTest, KeepsServingAfterBadRequests) {
  // The cases are a line that is not HTTP, a header far too large, a body of 1 byte where 100 are
  // declared, and a length that is not a number.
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
      // Shutting the sending side tells the server that no more bytes come, so the short body case
      // cannot wait forever.
      client.socket().shutdown(tcp::socket::shutdown_send, ec);
      char scratch[4096];
      // Drains whatever the server sends until it closes or reads fail; read_some returns 0 with
      // ec set, which ends the loop.
      while (client.socket().read_some(asio::buffer(scratch), ec) > 0) {
      }
    }
    // After each bad connection, another connection must still get the logo; the first 40 bytes of
    // the raw request name the failing case.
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

TEST_F(ServerTest, HeadsAreFramedStrictly) {
  const std::string h = host();
  struct Case {
    std::string raw;
    unsigned status;
    bool closes;
    // The expected start of the body; the full text of some refusals is not fixed by these cases.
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
  // Each case uses a fresh connection, so a close in one case cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 80));
    Client client(port_);
    client.send(c.raw);
    const Response response = client.read();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_TRUE(response.body().starts_with(c.body_start)) << response.body();
    // A refused head closes the connection, while a 403 for a named host keeps it open because
    // that head was framed correctly.
    if (c.closes) {
      EXPECT_EQ(header(response, "Connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  // None of the heads, including the POSTs with a body, ran an operation.
  EXPECT_EQ(operation_calls(), 0u);
}

// Page files asked for in the common form come from answers put together at
// start (the large one sent from a file); they must be the very answers the
// general path gives, here reached with an Origin the server does not allow,
// and leave the connection usable for the next request.
TEST(PreparedAnswers, MatchTheGeneralPathAndKeepTheConnection) {
  std::string large(200 * 1024, '\0');
  // Fills 200 KiB with the letters a through w repeating every 23 bytes (index 23 is 'a' again),
  // so a dropped or shifted block changes the content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  // Two assets, each with only a path and bytes set.
  const AssetEntry assets[] = {
      AssetEntry{"assets/main.js", std::nullopt, std::nullopt, {}, bytes(large)},
      AssetEntry{"index.html", std::nullopt, std::nullopt, {}, bytes("<!doctype html><title>page</title>")},
  };
  // A separate runtime and server, since the fixture's server has no assets configured.
  kalo::shell::Runtime runtime(2, 2);
  const unsigned short port = free_port();
  ServerConfig config = make_server_config("127.0.0.1", port);
  config.assets = assets;
  // Captures the listening line so it stays out of test output.
  testing::internal::CaptureStdout();
  runtime.spawn(serve(std::move(config), std::make_shared<AppState>(), runtime));
  std::optional<Client> client;
  // Retries connecting every 10 ms for up to 2 s; emplace throws until the server listens, and the
  // client that succeeds is kept for the test.
  kalo::test::wait_until(
      [&] {
        try {
          client.emplace(port);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(2), std::chrono::milliseconds(10));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(client);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Gathers the header fields in order, so the comparison also catches differences in order and in
  // duplicated fields.
  auto fields = [](const Response& response) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& field : response) list.emplace_back(field.name_string(), field.value());
    return list;
  };
  // "/missing" has no asset of its own and is expected to get the page, as the checks below show.
  for (const std::string target : {"/", "/index.html", "/assets/main.js", "/missing"}) {
    SCOPED_TRACE(target);
    // Both in one write: the second waits in the buffer while the first is sent.
    client->send(request("GET", target, host) + request("GET", target, host, {"Origin: http://elsewhere.example"}));
    const Response prepared = client->read();
    const Response general = client->read();
    EXPECT_EQ(prepared.result_int(), 200u);
    // 11 means HTTP/1.1.
    EXPECT_EQ(prepared.version(), 11u);
    EXPECT_EQ(prepared.result_int(), general.result_int());
    EXPECT_EQ(fields(prepared), fields(general));
    EXPECT_EQ(prepared.body(), general.body());
    EXPECT_EQ(prepared.body(), target == "/assets/main.js" ? large : "<!doctype html><title>page</title>");
    // The four targets go through the same client, so the connection stays usable even after the
    // large file answer is sent.
    EXPECT_TRUE(prepared.keep_alive());
  }
}
