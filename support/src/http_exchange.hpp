// One GET with its chain of redirects, as the blocking calls and the shared
// transfer thread both run it: one request at a time, each on a transfer
// handle of its own, judged by finish_request once libcurl has ended it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "http_response_head.hpp"
#include "kalo/support/http_client.hpp"

namespace kalo::http::detail {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct Exchange {
  std::string original_url;
  ClientOptions options;
  BodySink* sink = nullptr;
  std::unique_ptr<CURLU, UrlDeleter> current;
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
  bool final_head_ended = false;  // lines after it are trailers of a chunked body
  bool head_refused = false;      // a head broke the message syntax: see head.fault()
  std::string sink_fault;         // what a sink threw
  bool redirect_pending = false;  // the head was a redirect: follow it, skip its body
  bool head_accepted = false;     // the final head came with 2xx: the body is wanted
  bool status_refused = false;    // the final head came with another status: stop here
  bool sink_refused = false;
  bool too_large = false;          // the body passed options.max_body_bytes
  std::size_t body_bytes = 0;
  long status = 0;
};

// Checks the URL and readies a new exchange, or fails as a GET of it does.
kalo::Result<std::unique_ptr<Exchange>, Error> make_exchange(const std::string& url, const ClientOptions& options,
                                                             BodySink* sink);

// Gives the exchange a new transfer handle for its next request; fails when
// libcurl cannot make one.
kalo::Result<kalo::Unit, Error> prepare_request(Exchange& t);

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
