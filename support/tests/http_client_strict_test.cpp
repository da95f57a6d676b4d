// Answers that break the HTTP/1.1 message syntax, from servers that write them
// byte for byte: each is a failure, on every hop of a chain, whichever way the
// body is taken; the well-formed ones next to them still pass. Also the end of
// a streaming GET that its own sink cancels or that a sink throws out of.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalo/support/http_client.hpp"
#include "loopback_http_server.hpp"
#include "patience.hpp"

namespace {

using kalo::http::Stage;
using kalo::test::LoopbackHttpServer;
using kalo::test::Reply;
using kalo::test::Request;
using namespace std::string_literals;
using namespace std::chrono_literals;

// Keeps every byte it is given. write runs on the transfer's thread, so it takes the mutex that
// streamed also takes before reading the body.
class KeepingSink final : public kalo::http::BodySink {
 public:
  bool begin(long) override { return true; }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    body.append(bytes);
    return true;
  }
  std::mutex mutex;
  std::string body;
};

// One result shape for both ways of taking a body, so each case can be run both ways and checked
// alike. error means something only when ok is false, and body only when it is true.
struct Outcome {
  bool ok = false;
  std::string body;
  kalo::http::Error error;
};

// The blocking way, with default options: the whole body arrives in the returned response.
Outcome blocking(const std::string& url) {
  auto response = kalo::http::get(url);
  if (!response) return {false, {}, response.error()};
  return {true, response->body, {}};
}

// The streaming way: the transfer reports its end through the callback, which fulfils the promise,
// while the shared sink gathers the body.
Outcome streamed(const std::string& url) {
  auto sink = std::make_shared<KeepingSink>();
  std::promise<kalo::http::StreamResult> ended;
  auto future = ended.get_future();
  // The callback captures ended by reference, so this function must not return before the callback
  // has set it. future.get below waits for exactly that.
  auto transfer = kalo::http::start_streaming_get(url, {}, sink,
                                                  [&](kalo::http::StreamResult r) { ended.set_value(std::move(r)); });
  // If the end does not come within the patient wait, the case is failed and the transfer
  // cancelled. The result is still awaited afterwards.
  if (future.wait_for(kalo::test::patient(10s)) != std::future_status::ready) {
    ADD_FAILURE() << "the streaming GET did not end";
    transfer->cancel();
  }
  const auto result = future.get();
  if (!result) return {false, {}, result.error()};
  // This lock pairs with the one in write, so the body is read only while no write is running.
  std::lock_guard lock(sink->mutex);
  return {true, sink->body, {}};
}

// What a server sends on /start and, when that sends the client on, on /next.
struct Answers {
  // The answer to the first request, sent byte for byte as written.
  std::string start;
  // The default answer on /next has the 4-byte body "next", so a chain that ends well yields
  // "next".
  std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
};

// One 5-byte chunk and then the last chunk with no trailers, so the body it frames is "hello".
constexpr const char* kGoodChunked = "5\r\nhello\r\n0\r\n\r\n";
// A head with the chunked coding and no length, to be followed by chunk data.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Every case is a broken answer. Both the blocking and the streaming GET must fail with the stage
// and text given.
TEST(HttpClientStrict, BrokenHeadsAndFramingFail) {
  struct Case {
    const char* what;
    Answers answers;
    Stage stage;
    const char* failing_path;  // whose URL the failure names
    std::string text = {};     // for Stage::status
  };
  // A length and its body, appended after a broken field line so that only that line is at fault.
  const std::string hello_body = "Content-Length: 5\r\n\r\nhello";
  // "a chunk size past 64 bits" has 17 hex digits, one more than 64 bits can hold. The 306 case
  // expects "306 <unknown status code>" though the server sent "Switch Proxy", so the status text
  // does not come from the server's reason. "broken head after a redirect" rejects the list "5,
  // 6", while the well-formed test accepts "5, 5".
  const Case cases[] = {
      // Heads that end before their empty line, with or without a length so far.
      {"cut after the status line", {"HTTP/1.1 200 OK\r\n"}, Stage::request, "/start"},
      {"cut after a field", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"}, Stage::request, "/start"},
      {"cut after the length", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"}, Stage::request, "/start"},
      {"cut inside a field", {"HTTP/1.1 200 OK\r\nContent-Ty"}, Stage::request, "/start"},
      {"cut inside the status line", {"HTTP/1.1 20"}, Stage::request, "/start"},
      {"cut after 100 Continue", {"HTTP/1.1 100 Continue\r\n\r\n"}, Stage::request, "/start"},
      {"cut after 100 Continue and a status line", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
       Stage::request, "/start"},
      {"cut redirect head", {"HTTP/1.1 302 Found\r\nLocation: /next\r\n"}, Stage::request, "/start"},
      {"cut head after a redirect", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
                                     "HTTP/1.1 200 OK\r\n"},
       Stage::request, "/next"},
      {"NUL at the start of a line", {"HTTP/1.1 200 OK\r\n\0X: y\r\nContent-Length: 2\r\n\r\nhi"s}, Stage::request,
       "/start"},
      // Status lines that are no HTTP/1.x status line.
      {"lower-case version", {"http/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nerror page"}, Stage::request,
       "/start"},
      {"no version", {"HTTP/x 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"}, Stage::request, "/start"},
      {"redirect without a version", {"HTTP/x 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"},
       Stage::request, "/start"},
      {"HTTP/2 from an HTTP/1 peer", {"HTTP/2 200 \r\nContent-Length: 2\r\n\r\nhi"}, Stage::request, "/start"},
      // Field lines.
      {"bare CR in a value", {"HTTP/1.1 200 OK\r\nX-Note: a\rb\r\n" + hello_body}, Stage::request, "/start"},
      {"control byte in a value", {"HTTP/1.1 200 OK\r\nX-Note: a\x01" "b\r\n" + hello_body}, Stage::request,
       "/start"},
      {"name that is no token", {"HTTP/1.1 200 OK\r\nX Note: a\r\n" + hello_body}, Stage::request, "/start"},
      // Content-Length forms.
      {"two different lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Length: 5\r\n\r\nhello"},
       Stage::request, "/start"},
      {"length 5x", {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"}, Stage::request, "/start"},
      {"length +5", {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"}, Stage::request, "/start"},
      {"length 0x5", {"HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello"}, Stage::request, "/start"},
      {"length that overflows", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello"},
       Stage::request, "/start"},
      {"length past what libcurl counts", {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nhello"},
       Stage::body, "/start"},
      {"blank before the colon of the length", {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello"},
       Stage::request, "/start"},
      {"folded length", {"HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello"}, Stage::request, "/start"},
      {"body shorter than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"}, Stage::body,
       "/start"},
      // Transfer-Encoding forms.
      {"coding chunkedx", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n"s + kGoodChunked},
       Stage::request, "/start"},
      {"blank before the colon of the coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n"s +
                                                kGoodChunked},
       Stage::request, "/start"},
      {"gzip alone", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b not gzip"}, Stage::request,
       "/start"},
      {"gzip then chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"s + kGoodChunked},
       Stage::request, "/start"},
      {"chunked twice", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"s +
                         kGoodChunked},
       Stage::request, "/start"},
      {"chunked twice in one field", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"s + kGoodChunked},
       Stage::request, "/start"},
      {"a coding field of empty elements", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\nhello"}, Stage::request,
       "/start"},
      {"folded coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"s + kGoodChunked},
       Stage::request, "/start"},
      {"coding in HTTP/1.0", {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"s + kGoodChunked},
       Stage::request, "/start"},
      {"coding beside a length", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"s +
                                  kGoodChunked},
       Stage::request, "/start"},
      {"length beside a coding", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"s +
                                  kGoodChunked},
       Stage::request, "/start"},
      // 3xx answers that are no redirects, with a Location all the same.
      {"300", {"HTTP/1.1 300 Multiple Choices\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, Stage::status,
       "/start", "300 Multiple Choices"},
      {"304", {"HTTP/1.1 304 Not Modified\r\nLocation: /next\r\n\r\n"}, Stage::status, "/start", "304 Not Modified"},
      {"305", {"HTTP/1.1 305 Use Proxy\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, Stage::status, "/start",
       "305 Use Proxy"},
      {"306", {"HTTP/1.1 306 Switch Proxy\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, Stage::status,
       "/start", "306 <unknown status code>"},
      // Chunked bodies: libcurl leaves the coding to the client, which reads it strictly.
      {"junk after a chunk size", {kChunkedHead + "5x\r\nhello\r\n0\r\n\r\n"}, Stage::body, "/start"},
      {"a chunk size that is no number", {kChunkedHead + "z\r\nhello\r\n0\r\n\r\n"}, Stage::body, "/start"},
      {"a chunk extension without a name", {kChunkedHead + "5;\r\nhello\r\n0\r\n\r\n"}, Stage::body, "/start"},
      {"a chunk extension value cut", {kChunkedHead + "5;a=\"b\r\nhello\r\n0\r\n\r\n"}, Stage::body, "/start"},
      {"a chunk size past 64 bits", {kChunkedHead + "10000000000000005\r\nhello\r\n0\r\n\r\n"}, Stage::body, "/start"},
      {"chunk data longer than its size", {kChunkedHead + "5\r\nhello!\r\n0\r\n\r\n"}, Stage::body, "/start"},
      {"a bare CR after chunk data", {kChunkedHead + "5\r\nhello\r0\r\n\r\n"}, Stage::body, "/start"},
      {"a trailer that is no field", {kChunkedHead + "5\r\nhello\r\n0\r\nno field\r\n\r\n"}, Stage::body, "/start"},
      {"a NUL in a trailer", {kChunkedHead + "5\r\nhello\r\n0\r\nX: a\0b\r\n\r\n"s}, Stage::body, "/start"},
      {"a chunked body cut", {kChunkedHead + "5\r\nhel"}, Stage::body, "/start"},
      {"a chunked body without its last line", {kChunkedHead + "5\r\nhello\r\n0\r\n"}, Stage::body, "/start"},
      // Bytes after the end of the answer are neither head nor body.
      {"bytes after the chunked body", {kChunkedHead + kGoodChunked + "more"}, Stage::request, "/start"},
      {"bytes past the length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more"}, Stage::request,
       "/start"},
      {"a body after 204", {"HTTP/1.1 204 No Content\r\n\r\nhello"}, Stage::request, "/start"},
      {"bytes after a redirect's body", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\noldmore"},
       Stage::request, "/start"},
      {"bytes after a redirect's chunked body", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked"
                                                 "\r\n\r\n0\r\n\r\nmore"},
       Stage::request, "/start"},
      // A redirect whose own head is broken is not followed.
      {"redirect with a broken length", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /next\r\nContent-Length: 5x"
                                         "\r\n\r\n"},
       Stage::request, "/start"},
      {"broken head after a redirect", {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0"
                                        "\r\n\r\n",
                                        "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello"},
       Stage::request, "/next"},
  };
  // A fresh server for each case. Its handler reads c by reference, which lives as long as the
  // server in this iteration, and any target other than /next gets the start answer.
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const Request& request) {
      return Reply{request.target == "/next" ? c.answers.next : c.answers.start};
    });
    // The URL in the failure text is that of the hop that failed: /next for the cases that break
    // after a redirect.
    const std::string url = server.url(c.failing_path);
    std::string text = c.text;
    // Request and body failures name the URL in a fixed form. Status failures keep the case's own
    // code-and-reason text.
    if (c.stage == Stage::request) text = "error sending request for url (" + url + ")";
    if (c.stage == Stage::body) text = "request or response body error for url (" + url + ")";
    // Each case runs both ways against the same server, each way paired with a name for the trace.
    for (const auto& [way, run] : {std::pair{"blocking", &blocking}, std::pair{"streamed", &streamed}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + way);
      const Outcome outcome = run(server.url("/start"));
      // An unexpected success prints the body it produced. The error checks are then skipped,
      // because a successful Outcome carries a default error.
      EXPECT_FALSE(outcome.ok) << "taken with the body \"" << outcome.body << "\"";
      if (outcome.ok) continue;
      EXPECT_EQ(outcome.error.stage, c.stage);
      EXPECT_EQ(outcome.error.text, text);
    }
  }
}

// Answers that must still be accepted beside the refusals above: lists of equal lengths, lines
// ended by LF alone, folded fields, empty coding elements, 204 and 100 heads, and redirects whose
// own bodies are read and dropped.
TEST(HttpClientStrict, WellFormedHeadsPass) {
  struct Case {
    const char* what;
    Answers answers;
    std::string body;
  };
  // In "00A " the size is 10 bytes, "0123456789". A 1-byte chunk then holds a NUL and "000" is the
  // last chunk, giving an 11-byte body. In the large chunked redirect, 30d40 is 3*65536 + 3392 =
  // 200000, the length of its one chunk.
  const Case cases[] = {
      {"HTTP/1.0 read to the close", {"HTTP/1.0 200 OK\r\n\r\nread to the close"}, "read to the close"},
      {"HTTP/1.1 read to the close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the close"}, "to the close"},
      {"a list of equal lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello"}, "hello"},
      {"the same length twice", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello"}, "hello"},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"s + kGoodChunked}, "hello"},
      {"chunked in capitals", {"HTTP/1.1 200 OK\r\ntransfer-encoding:  CHUNKED \r\n\r\n"s + kGoodChunked}, "hello"},
      {"chunked and an empty element", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n"s + kGoodChunked},
       "hello"},
      {"an empty element and chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: , chunked\r\n\r\n"s + kGoodChunked},
       "hello"},
      {"chunk extensions", {kChunkedHead + "5;a=1 ; b ;c = \"x \\\" y\"\r\nhello\r\n0;last\r\n\r\n"}, "hello"},
      {"trailers", {kChunkedHead + "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Note: two\r\n lines\r\n\r\n"}, "hello"},
      {"chunk sizes in capitals, with zeros first", {kChunkedHead + "00A \r\n0123456789\r\n1\r\n\0\r\n000\r\n\r\n"s},
       "0123456789\0"s},
      {"chunk lines ended by LF alone", {kChunkedHead + "5\nhello\n0\n\n"}, "hello"},
      {"lines ended by LF alone", {"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"}, "hello"},
      {"an empty reason", {"HTTP/1.1 200 \r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
      {"no reason and no blank before it", {"HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
      {"no reason in HTTP/1.0", {"HTTP/1.0 200\r\n\r\nhello"}, "hello"},
      {"a folded field", {"HTTP/1.1 200 OK\r\nX-Note: one\r\n two\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
      {"bytes above ASCII in a value", {"HTTP/1.1 200 OK\r\nX-Note: caf\xc3\xa9\tok\r\nContent-Length: 5\r\n\r\nhello"},
       "hello"},
      {"204 without a body", {"HTTP/1.1 204 No Content\r\n\r\n"}, ""},
      {"204 that names the chunked coding", {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"}, ""},
      {"100 Continue first", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
       "hello"},
      {"301", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, "next"},
      {"302", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\nold"}, "next"},
      {"303", {"HTTP/1.0 303 See Other\r\nLocation: /next\r\n\r\n"}, "next"},
      {"307", {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       "next"},
      {"308", {"HTTP/1.1 308 Permanent Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, "next"},
      {"a redirect read to the close", {"HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\nold page"}, "next"},
      {"a redirect with a large body", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 200000\r\n\r\n" +
                                        std::string(200000, 'o')},
       "next"},
      {"a redirect with a large chunked body", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked"
                                                "\r\n\r\n30d40\r\n" + std::string(200000, 'o') + "\r\n0\r\n\r\n"},
       "next"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const Request& request) {
      return Reply{request.target == "/next" ? c.answers.next : c.answers.start};
    });
    for (const auto& [way, run] : {std::pair{"blocking", &blocking}, std::pair{"streamed", &streamed}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + way);
      const Outcome outcome = run(server.url("/start"));
      // ASSERT stops at the first way that fails and shows libcurl's detail beside the client's
      // text.
      ASSERT_TRUE(outcome.ok) << outcome.error.text << " (" << outcome.error.library_detail << ")";
      EXPECT_EQ(outcome.body, c.body);
    }
  }
}

// libcurl drops a head line that begins with NUL, and the rest of its read,
// when another line came before it in that read; parsing goes on with the
// next read, so the head it hands on lacks those bytes. Each such answer
// fails, whether the rest comes in a read of its own or with the NUL (then
// the head never ends).
TEST(HttpClientStrict, BytesHiddenFromTheHeadFail) {
  struct Case {
    const char* what;
    std::string first_read;
    std::string later_read;
  };
  // first_read ends with the NUL line. later_read holds the bytes that end the head, and any body
  // after them.
  const Case cases[] = {
      {"a NUL line after the status line", "HTTP/1.1 200 OK\r\n\0X\r\n"s, "\r\n"},
      {"a hidden length", "HTTP/1.1 200 OK\r\n\0X\r\nContent-Length: 99999\r\n"s, "\r\nhello"},
      {"a hidden status line", "HTTP/1.1 200 OK\r\n\0\r\nHTTP/1.1 404 Not Found\r\n"s, "\r\nerror page"},
      {"a NUL after the last field", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\0\r\n"s, "\r\nhello"},
      {"a NUL inside 100 Continue", "HTTP/1.1 100 Continue\r\n\0X\r\n"s,
       "\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"a NUL line before a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\0X\r\n"s,
       "\r\n"s + kGoodChunked},
      {"a NUL line in a redirect", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\0X\r\n"s, "\r\n"},
  };
  for (const Case& c : cases) {
    // With apart true, later_read goes as a read of its own. With false, the whole answer goes at
    // once.
    for (const bool apart : {true, false}) {
      LoopbackHttpServer server([&](const Request& request) {
        // The default 4-byte answer, in case the redirect is followed.
        if (request.target == "/next") return Reply{Answers{}.next};
        if (!apart) return Reply{c.first_read + c.later_read};
        return Reply{c.first_read, false, {c.later_read}};
      });
      // Every case, the redirect one included, must fail at the request stage and name /start.
      const std::string text = "error sending request for url (" + server.url("/start") + ")";
      for (const auto& [way, run] : {std::pair{"blocking", &blocking}, std::pair{"streamed", &streamed}}) {
        SCOPED_TRACE(std::string(c.what) + (apart ? ", in two reads, " : ", in one read, ") + way);
        const Outcome outcome = run(server.url("/start"));
        EXPECT_FALSE(outcome.ok) << "taken with the body \"" << outcome.body << "\"";
        if (outcome.ok) continue;
        EXPECT_EQ(outcome.error.stage, Stage::request);
        EXPECT_EQ(outcome.error.text, text);
      }
    }
  }
}

// Answers whose parts come in reads of their own, split where the readers
// keep state: the head, the chunk framing, the body of a redirect.
TEST(HttpClientStrict, AnswersInManyReadsPass) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::string body;
  };
  // Builds a chunked body of over 3 MiB. Sizes run 1, 10, 37, 118 and on (times 3 plus 7), and
  // each chunk is size % 70000 bytes of one letter, so 88570 gives a chunk of 18570 bytes.
  std::string many_chunks;
  std::string many_chunks_body;
  for (std::size_t size = 1; many_chunks_body.size() < 3 * 1024 * 1024; size = size * 3 + 7) {
    // The letter is chosen by size % 26, so size 1 gives 'b' and size 10 gives 'k'.
    const std::string data(size % 70000, static_cast<char>('a' + size % 26));
    // A size that is a multiple of 70000 would give a zero-length chunk. In chunked framing that
    // is the last chunk, so it is skipped.
    if (data.empty()) continue;
    char line[32];
    // The size line in hex: 18570 becomes "488a\r\n".
    std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    many_chunks += line + data + "\r\n";
    many_chunks_body += data;
  }
  // "chunk framing cut everywhere" splits inside the extension, inside its quoted value, between
  // CR and LF, inside the data and inside a trailer.
  const Case cases[] = {
      {"a head line by line", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n", "hello"}, "hello"},
      {"100 Continue on its own",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
       "hello"},
      {"chunk framing cut everywhere",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5", ";a=\"", "b\"\r", "\nhel", "lo\r", "\n0\r\n",
        "X: 1\r", "\n\r", "\n"},
       "hello"},
      {"many chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", many_chunks, "0\r\n\r\n"},
       many_chunks_body},
      {"a redirect's body later", {"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\n", "old"},
       "next"},
      {"a redirect's chunked body later",
       {"HTTP/1.1 302 Found\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nold\r\n", "0\r\n\r\n"},
       "next"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const Request& request) {
      if (request.target == "/next") return Reply{Answers{}.next};
      // The first string opens the answer and each later one is handed over as a read of its own.
      return Reply{c.reads.front(), false, std::vector<std::string>(c.reads.begin() + 1, c.reads.end())};
    });
    for (const auto& [way, run] : {std::pair{"blocking", &blocking}, std::pair{"streamed", &streamed}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + way);
      const Outcome outcome = run(server.url("/start"));
      ASSERT_TRUE(outcome.ok) << outcome.error.text << " (" << outcome.error.library_detail << ")";
      // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch over a 3 MiB body reports its size,
      // not its bytes.
      EXPECT_TRUE(outcome.body == c.body) << "a body of " << outcome.body.size() << " bytes";
    }
  }
}

// A sink that cancels its own transfer on the first bytes, while the server
// has sent the whole body: nothing more reaches the sink, and the transfer
// ends as cancelled, not as the success the rest of the bytes would make.
TEST(HttpClientStrict, ACancelFromTheSinkEndsTheTransferThere) {
  // A 4 MiB body, far more than one write, so a transfer that went on past the cancel would show
  // as a second write.
  LoopbackHttpServer server([](const Request&) {
    return kalo::test::http_reply(200, "OK", std::string(4 * 1024 * 1024, 'x'));
  });
  // Counts each write and cancels through the handle if the handle still exists. write returns
  // true, so only the cancel can end the transfer.
  class CancellingSink final : public kalo::http::BodySink {
   public:
    bool begin(long) override { return true; }
    bool write(std::string_view) override {
      ++writes;
      // lock yields null once the handle is gone, and then nothing is cancelled.
      if (auto alive = transfer.lock()) alive->cancel();
      return true;
    }
    // Held weakly, so the sink does not own the transfer's handle.
    std::weak_ptr<kalo::http::StreamingGet> transfer;
    int writes = 0;  // on the transfer thread only, read after the end
  };
  // Five rounds, since the outcome depends on how the two threads meet.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto sink = std::make_shared<CancellingSink>();
    std::promise<kalo::http::StreamResult> ended;
    auto future = ended.get_future();
    // The transfer may reach the sink before the handle is known to it: it
    // waits for the handle's first write until then.
    std::promise<void> handed;
    // Shared so that the Gate can hold a copy and wait on it from the transfer's thread.
    auto handed_over = handed.get_future().share();
    // Passes begin through at once but holds every write until the handle has been given to the
    // inner sink.
    class Gate final : public kalo::http::BodySink {
     public:
      Gate(std::shared_ptr<CancellingSink> inner, std::shared_future<void> ready) : inner_(inner), ready_(ready) {}
      bool begin(long status) override { return inner_->begin(status); }
      bool write(std::string_view bytes) override {
        ready_.wait();
        return inner_->write(bytes);
      }

     private:
      std::shared_ptr<CancellingSink> inner_;
      std::shared_future<void> ready_;
    };
    // The handle is stored in the sink before the gate opens. Opened first, the first write could
    // find no handle, cancel nothing and let more writes through, breaking the count of one.
    auto transfer = kalo::http::start_streaming_get(server.url("/big"), {}, std::make_shared<Gate>(sink, handed_over),
                                                    [&](kalo::http::StreamResult r) { ended.set_value(std::move(r)); });
    sink->transfer = transfer;
    handed.set_value();
    ASSERT_EQ(future.wait_for(kalo::test::patient(10s)), std::future_status::ready);
    const auto result = future.get();
    ASSERT_FALSE(result.ok()) << "ended as " << result.value();
    // Cancelled, not a success, even though the server had already sent the whole body.
    EXPECT_EQ(result.error().stage, Stage::cancelled);
    // Exactly one write: the cancel made inside it stops every later one.
    EXPECT_EQ(sink->writes, 1);
  }
}

// A sink that throws is a sink that refused: the exception stays on this side
// of libcurl and its text becomes the failure's.
TEST(HttpClientStrict, ASinkThatThrowsEndsTheTransfer) {
  LoopbackHttpServer server([](const Request&) { return kalo::test::http_reply(200, "OK", std::string(100000, 'y')); });
  class ThrowingSink final : public kalo::http::BodySink {
   public:
    // in_begin picks where the throw happens. write always throws, so with in_begin false the
    // failure comes from the first write.
    explicit ThrowingSink(bool in_begin) : in_begin_(in_begin) {}
    bool begin(long) override {
      if (in_begin_) throw std::runtime_error("no room to begin");
      return true;
    }
    bool write(std::string_view) override { throw std::runtime_error("no room to write"); }

   private:
    bool in_begin_;
  };
  // Both forms are checked: get_streaming with a sink on the stack, and start_streaming_get with a
  // shared one. Each must end at the sink stage, with the exception's message as its text.
  for (const bool in_begin : {true, false}) {
    SCOPED_TRACE(in_begin ? "begin" : "write");
    const std::string expected = in_begin ? "no room to begin" : "no room to write";
    ThrowingSink blocking_sink(in_begin);
    const auto blocking_result = kalo::http::get_streaming(server.url("/x"), {}, blocking_sink);
    ASSERT_FALSE(blocking_result.ok());
    EXPECT_EQ(blocking_result.error().stage, Stage::sink);
    EXPECT_EQ(blocking_result.error().text, expected);

    std::promise<kalo::http::StreamResult> ended;
    auto future = ended.get_future();
    // A fresh shared sink for the streaming run, separate from the one used by the blocking call.
    auto transfer = kalo::http::start_streaming_get(server.url("/x"), {}, std::make_shared<ThrowingSink>(in_begin),
                                                    [&](kalo::http::StreamResult r) { ended.set_value(std::move(r)); });
    ASSERT_EQ(future.wait_for(kalo::test::patient(10s)), std::future_status::ready);
    const auto streamed_result = future.get();
    ASSERT_FALSE(streamed_result.ok());
    EXPECT_EQ(streamed_result.error().stage, Stage::sink);
    EXPECT_EQ(streamed_result.error().text, expected);
  }
}

}  // namespace
