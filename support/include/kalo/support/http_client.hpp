// HTTP(S) GETs over libcurl: a blocking one into memory or into a sink, and a
// streaming one that hands the body on as it arrives without holding a thread
// while it waits.
//
// Every request makes its own transfer handle, so nothing (connections,
// cookies, TLS sessions) carries over from one download, or one redirect, to
// the next. Only http and https are spoken (or https alone), in HTTP/1.1;
// redirects (301, 302, 303, 307 and 308 with a Location) are followed up to a
// limit, proxies come from the environment (HTTP_PROXY in upper case too), the
// body is kept exactly as it arrived (no content decoding), and TLS peers are
// verified against the system's trust store. By default there is no time limit
// and no size limit.
//
// Every response head of a chain, interim answers and redirects included, is
// judged by the message syntax of RFC 9112 before it is taken: a head that
// breaks off, a status line that is no HTTP/1.x one (the reason phrase may be
// missing, with the blank before it), a field that is not "token:" or holds a
// control byte, a Content-Length that is not one decimal (or a list of the
// same one), or a Transfer-Encoding other than chunked alone in HTTP/1.1
// (never beside a length) fails as "error sending request"; a body that is
// not as long as its Content-Length, or whose chunked coding is broken or cut,
// fails as a body error. Over plain http (straight or through an http proxy)
// every byte read from the connection must have been taken as head or body,
// else the GET fails as "error sending request": libcurl drops some head
// bytes unseen, and bytes after the end of the answer are no part of it.
// Over TLS (or a SOCKS proxy) no such count is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::http {

// Sets up the transfer library for the process, once. Every GET does it when
// it has not been done; a program calls it early, while it has one thread, as
// the library asks.
void prepare();

struct ClientOptions {
  // Redirects followed in a row; one more fails with "error following redirect".
  long max_redirects = 10;
  // Empty: the system's trust store. Tests point it at the certificate of
  // their own loopback TLS server.
  std::string ca_file;
  // Only https, for the first URL and every redirect.
  bool https_only = false;
  // A request that follows a redirect names the URL it came from (without
  // user name, password and fragment; never an https URL to an http one).
  bool send_referer = true;
  // The limit for making each connection; zero: none.
  std::chrono::milliseconds connect_timeout{0};
  // When the whole GET (every request of the chain and the body) must have
  // ended; none by default.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // A transfer that moves fewer than low_speed_bytes a second for
  // low_speed_time fails; zero in either: no such limit.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The most bytes of body taken; a longer one fails at Stage::body with
  // Error::body_too_large.
  std::optional<std::size_t> max_body_bytes{};
};

struct Response {
  long status = 0;
  std::string reason;  // the standard phrase of status, see reason_phrase()
  std::string body;
};

// Where a GET stopped. The stages follow the order of a transfer, so a caller
// can name the step that failed.
enum class Stage {
  request,  // the request could not be made, or a head was broken or not received whole
  status,   // the final head came with a status outside 200..299; the body was not read
  body,     // the body could not be read to its end
  sink,     // a streaming GET's sink refused the head or the bytes (it knows why)
  cancelled,  // a streaming GET was cancelled by its caller
};

struct Error {
  Stage stage = Stage::request;
  // request and body: the client's phrase, with " for url (<url>)" when the
  // failure belongs to a URL, e.g. "error sending request for url (http://h/)".
  // status: "<code> <reason>", e.g. "404 Not Found".
  // sink: what the sink threw, when it threw; else empty.
  std::string text;
  long status = 0;  // the final status, for Stage::status
  // The transfer library's own words for the failure, for callers that show
  // those: its phrase for the kind of failure ("Couldn't connect to server",
  // "Number of redirects hit maximum amount") and, where it said more, what
  // happened to this transfer ("Maximum (5) redirects followed"). Empty for
  // Stage::status and Stage::cancelled.
  std::string library_phrase{};
  std::string library_detail{};
  bool body_too_large = false;  // Stage::body: the body passed max_body_bytes
};

// Fetches url with one GET (plus the redirects it leads to) and returns the
// final response. A final status outside 200..299 ends the transfer as soon
// as its head is complete.
kalo::Result<Response, Error> get(const std::string& url, const ClientOptions& options = {});

// Where a streaming GET puts the final response's body. Called on the thread
// that runs the transfer, one call at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response came with a 2xx status, before any byte of its body.
  // false ends the transfer with Stage::sink.
  virtual bool begin(long status) = 0;
  // The next bytes of the body; false ends the transfer with Stage::sink.
  virtual bool write(std::string_view bytes) = 0;
};

// The final status, or where the transfer stopped.
using StreamResult = kalo::Result<long, Error>;

// The same GET as get(), with the final body going to sink as it arrives, on
// the calling thread. Blocks until the transfer has ended.
StreamResult get_streaming(const std::string& url, const ClientOptions& options, BodySink& sink);

// A streaming GET under way.
class StreamingGet {
 public:
  virtual ~StreamingGet() = default;
  // Stops the transfer; unless it had already ended, it ends with
  // Stage::cancelled, and the sink gets no further call.
  virtual void cancel() = 0;
};

// The same GET as get(), with the final body going to sink instead of memory.
// Every streaming transfer of the process shares one transfer thread, which
// waits for all of them at once; done runs there, once, when the transfer has
// ended (also for a URL refused at once).
std::shared_ptr<StreamingGet> start_streaming_get(const std::string& url, const ClientOptions& options,
                                                  std::shared_ptr<BodySink> sink,
                                                  std::function<void(StreamResult)> done);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace kalo::http
