// One GET with its chain of redirects, as the blocking calls and the shared
// transfer thread both run it: one request at a time, each on a transfer
// handle of its own, judged by finish_request once libcurl has ended it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http_chunked_body.hpp"
#include "http_response_head.hpp"
#include "kalo/support/http_client.hpp"

namespace kalo::http::detail {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// What the application read from the sockets of a request, taken as libcurl
// closes each: a range, as the kernel's count may hold the peer's FIN.
struct SocketBytes {
  std::uint64_t least = 0;
  std::uint64_t most = 0;
  bool unknown = false;  // a socket whose count could not be read
};

struct Exchange {
  std::string original_url;
  ClientOptions options;
  BodySink* sink = nullptr;
  std::unique_ptr<CURLU, UrlDeleter> current;
  // Filled by the handle below while it closes its sockets, so declared before it.
  SocketBytes socket_bytes;
  // Declared after the URL it points at, so it goes first.
  std::unique_ptr<CURL, EasyDeleter> handle;
  std::string referer;
  long redirects = 0;
  char library_detail[CURL_ERROR_SIZE] = {};
  // Set by a cancel from any thread; every callback after it ends the
  // transfer, whatever request of the chain is under way.
  std::atomic<bool> cancelled{false};

  // The request under way.
  ResponseHead head;              // the head under way, until the final one has ended
  bool final_head_ended = false;  // its body follows
  bool head_refused = false;      // a head broke the message syntax: see head.fault()
  std::string sink_fault;         // what a sink threw
  bool redirect_pending = false;  // the head was a redirect: follow it, skip its body
  bool redirect_cut = false;      // its body was left unread
  bool head_accepted = false;     // the final head came with 2xx: the body is wanted
  bool status_refused = false;    // the final head came with another status: stop here
  bool sink_refused = false;
  bool too_large = false;          // the body passed options.max_body_bytes
  bool body_malformed = false;     // its chunked coding was broken
  ChunkedBody chunks;              // of a chunked body
  std::size_t body_bytes = 0;      // of the body as the sink takes it
  // For the check that every byte read was taken as head or body: plain http
  // only (a TLS connection or a SOCKS proxy reads bytes of its own).
  bool plain = false;
  std::uint64_t head_bytes = 0;      // every head line, interim heads included
  std::uint64_t raw_body_bytes = 0;  // the body as it came, coding and all
  long status = 0;
};

// Checks the URL and readies a new exchange, or fails as a GET of it does.
kalo::Result<std::unique_ptr<Exchange>, Error> make_exchange(const std::string& url, const ClientOptions& options,
                                                             BodySink* sink);

// Gives the exchange a new transfer handle for its next request; fails when
// libcurl cannot make one.
kalo::Result<kalo::Unit, Error> prepare_request(Exchange& t);

// libcurl's callbacks for the answer (http_answer.cpp). Nothing may unwind
// through libcurl: each catches what it calls, and returning less than it was
// given ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* exchange);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* exchange);
// Closes a socket of the request, having read what the application took from it.
int on_close_socket(void* exchange, curl_socket_t fd);

// Whether a body follows the final head in the chunked coding.
bool chunked_body(const Exchange& t);
// Whether every byte read from the connection was taken as head or body; only
// a plain-http request can tell, and one read to its end.
bool all_bytes_taken(const Exchange& t);
// Whether a chunked body went on after its end.
bool bytes_past_the_end(const Exchange& t);

enum class HopEnd { finished, follow, failed };

struct HopOutcome {
  HopEnd end;
  Error error;  // for HopEnd::failed
};

// Judges a request of the chain once libcurl has ended it with code; for a
// redirect, moves the exchange to the next URL.
HopOutcome finish_request(Exchange& t, CURLcode code);

inline kalo::Failure<Error> failed(Error error) { return kalo::Failure<Error>{std::move(error)}; }

}  // namespace kalo::http::detail
