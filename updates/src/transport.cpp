#include "transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kalo::updates {

void prepare_transfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

namespace {

constexpr long kMaxRedirects = 5;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;

Curl new_transfer(const std::string& url, const ManagerOptions& o, char* error_buffer) {
  prepare_transfers();
  Curl h(curl_easy_init());
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, o.low_speed_seconds);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, 256L * 1024L);
  error_buffer[0] = '\0';
  return h;
}

std::string transfer_error(const std::string& url, CURLcode code, const char* error_buffer) {
  return "Cannot fetch " + url + ": " + (*error_buffer ? std::string(error_buffer) : curl_easy_strerror(code));
}

struct MemorySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t to_memory(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

std::size_t to_sink(char* data, std::size_t size, std::size_t count, void* user) {
  const auto& sink = *static_cast<const std::function<bool(const char*, std::size_t)>*>(user);
  const std::size_t n = size * count;
  return sink(data, n) ? n : 0;
}

long milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left));
}

}  // namespace

Result<std::string> fetch_small(const std::string& url, std::size_t limit, const ManagerOptions& o,
                                Clock::time_point deadline) {
  char error_buffer[CURL_ERROR_SIZE];
  Curl h = new_transfer(url, o, error_buffer);
  if (!h) return fail("Cannot fetch " + url + ": no transfer handle");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, milliseconds_until(deadline));
  MemorySink sink{{}, limit, false};
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &to_memory);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(h.get());
  if (sink.too_large) return fail("Cannot fetch " + url + ": larger than " + std::to_string(limit) + " bytes");
  if (code != CURLE_OK) return fail(transfer_error(url, code, error_buffer));
  return std::move(sink.body);
}

Status fetch_streaming(const std::string& url, const ManagerOptions& o, std::chrono::milliseconds allowed,
                       const std::function<bool(const char*, std::size_t)>& sink) {
  char error_buffer[CURL_ERROR_SIZE];
  Curl h = new_transfer(url, o, error_buffer);
  if (!h) return fail("Cannot fetch " + url + ": no transfer handle");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &to_sink);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, allowed.count())));
  const CURLcode code = curl_easy_perform(h.get());
  if (code != CURLE_OK) return fail(transfer_error(url, code, error_buffer));
  return success();
}

}  // namespace detail

}  // namespace kalo::updates
