/*
 * Runs the feed and archive downloads through the shared HTTP client. client_options turns the
 * manager's settings and a deadline into client settings: five redirects, no Referer, and negative
 * time-outs clamped to zero. fetch_small reads a capped body into memory. fetch_streaming passes
 * the body through FunctionSink to the caller's function as it arrives. Both build their failure
 * message with failure_text.
 */
#include "transport.hpp"

#include <algorithm>

#include "kalo/support/http_client.hpp"

namespace kalo::updates {

void prepare_transfers() { http::prepare(); }

namespace detail {

namespace {

constexpr long kMaxRedirects = 5;

http::ClientOptions client_options(const ManagerOptions& o, Clock::time_point deadline) {
  http::ClientOptions client;
  client.max_redirects = kMaxRedirects;
  client.send_referer = false;
  // A negative setting becomes zero seconds rather than a negative duration, e.g. -3 gives 0 s.
  client.connect_timeout = std::chrono::seconds(std::max<long>(0, o.connect_timeout_seconds));
  client.deadline = deadline;
  client.low_speed_bytes = o.low_speed_bytes;
  client.low_speed_time = std::chrono::seconds(std::max<long>(0, o.low_speed_seconds));
  return client;
}

// "Cannot fetch <url>: " and the transfer library's own account of what failed.
std::string failure_text(const std::string& url, const http::Error& error) {
  std::string cause;
  // A failed HTTP status is reported by its code, e.g. 404 gives "The requested URL returned
  // error: 404". Otherwise the most specific text the library gave is used, falling back to the
  // error's own text.
  if (error.stage == http::Stage::status) {
    cause = "The requested URL returned error: " + std::to_string(error.status);
  } else if (!error.library_detail.empty()) {
    cause = error.library_detail;
  } else if (!error.library_phrase.empty()) {
    cause = error.library_phrase;
  } else {
    cause = error.text;
  }
  return "Cannot fetch " + url + ": " + cause;
}

// Hands each piece of the body to the caller's function.
class FunctionSink final : public http::BodySink {
 public:
  explicit FunctionSink(const std::function<bool(const char*, std::size_t)>& take) : take_(take) {}
  bool begin(long) override { return true; }
  bool write(std::string_view bytes) override { return take_(bytes.data(), bytes.size()); }

 private:
  // Only a reference is held, so the caller's function must outlive the sink; fetch_streaming
  // keeps both within one call.
  const std::function<bool(const char*, std::size_t)>& take_;
};

}  // namespace

Result<std::string> fetch_small(const std::string& url, std::size_t limit, const ManagerOptions& o,
                                Clock::time_point deadline) {
  http::ClientOptions client = client_options(o, deadline);
  // A larger body ends the transfer with body_too_large, which gets its own message below.
  client.max_body_bytes = limit;
  auto response = http::get(url, client);
  if (!response) {
    if (response.error().body_too_large) {
      return fail("Cannot fetch " + url + ": larger than " + std::to_string(limit) + " bytes");
    }
    return fail(failure_text(url, response.error()));
  }
  return std::move(response->body);
}

Status fetch_streaming(const std::string& url, const ManagerOptions& o, std::chrono::milliseconds allowed,
                       const std::function<bool(const char*, std::size_t)>& sink) {
  FunctionSink to_caller(sink);
  // The deadline is counted from the moment of this call, so `allowed` bounds the whole transfer.
  const auto ended = http::get_streaming(url, client_options(o, Clock::now() + allowed), to_caller);
  if (!ended) return fail(failure_text(url, ended.error()));
  return success();
}

}  // namespace detail

}  // namespace kalo::updates
