// The answer as libcurl hands it over: head lines to the head check, body
// bytes to the sink (through the reader of the chunked coding), and each
// socket's count of bytes read as libcurl closes it.
#include <curl/curl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "http_exchange.hpp"
#include "http_socket_bytes.hpp"
#include "kalo/support/http_client.hpp"

namespace kalo::http::detail {
namespace {

// The most of a redirect's body read (and dropped) to account for its bytes.
constexpr std::uint64_t kRedirectBodyLimit = 64 * 1024;

// The statuses that send the request elsewhere; the other 3xx are answers.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// What a sink threw, as the text of its failure.
std::string thrown_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void end_of_head(Exchange& t) {
  const long code = t.head.status();
  t.redirect_pending = false;
  if (is_redirect(code) && !t.head.location().empty()) {
    t.redirect_pending = true;
    // Its body is read to its end, to account for every byte of the answer,
    // unless nothing but the close would end it, or it is large.
    const auto length = t.head.content_length();
    t.redirect_cut = length ? *length > kRedirectBodyLimit : !chunked_body(t);
    return;
  }
  t.status = code;
  if (code >= 200 && code < 300) {
    t.head_accepted = true;
    bool begun = false;
    try {
      begun = t.sink->begin(code);
    } catch (...) {
      t.sink_fault = thrown_text();
    }
    if (!begun) t.sink_refused = true;
  } else {
    t.status_refused = true;
  }
}

// Hands bytes of the final body to the sink; false ends the transfer.
bool take_body(Exchange& t, std::string_view bytes) {
  if (t.options.max_body_bytes && bytes.size() > *t.options.max_body_bytes - t.body_bytes) {
    t.too_large = true;
    return false;
  }
  t.body_bytes += bytes.size();
  if (t.sink_refused) return false;
  bool written = false;
  try {
    written = t.sink->write(bytes);
  } catch (...) {
    t.sink_fault = thrown_text();
  }
  if (!written) {
    t.sink_refused = true;
    return false;
  }
  // A cancel from inside write(): the transfer stops here.
  return !t.cancelled;
}

// libcurl leaves the chunked coding in the body: the chunk data goes to the
// sink when the body is wanted; false ends the transfer.
bool take_chunks(Exchange& t, std::string_view raw, bool wanted) {
  while (!raw.empty()) {
    const ChunkedBody::Step step = t.chunks.read(raw);
    raw.remove_prefix(step.used);
    if (wanted && !step.data.empty() && !take_body(t, step.data)) return false;
  }
  if (wanted && t.chunks.state() == ChunkedBody::State::malformed) {
    t.body_malformed = true;
    return false;
  }
  return true;
}

}  // namespace

// A 204 has no body, whatever its head says.
bool chunked_body(const Exchange& t) { return t.head.chunked() && t.head.status() != 204; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  t.head_bytes += length;
  if (t.cancelled) return 0;
  if (t.final_head_ended) return length;  // none come: a chunked body keeps its trailers
  ResponseHead::Take taken = ResponseHead::Take::malformed;
  try {
    taken = t.head.take(std::string_view(data, length));
  } catch (...) {
    // No room for the head: refused as a broken one.
  }
  if (taken == ResponseHead::Take::more) return length;
  if (taken == ResponseHead::Take::malformed) {
    t.head_refused = true;
    return 0;
  }
  const long code = t.head.status();
  if (code >= 100 && code < 200) {
    t.head.reset();  // an interim answer; the real head follows
    return length;
  }
  t.final_head_ended = true;
  end_of_head(t);
  // Refusing the bytes makes libcurl end the request before the body: a
  // refused status is final, and a redirect's body is of no use (it is read
  // only to account for its bytes).
  return t.status_refused || t.redirect_cut || t.sink_refused ? 0 : length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  t.raw_body_bytes += length;
  if (t.cancelled) return 0;
  const std::string_view raw(data, length);
  if (t.redirect_pending) {
    if (t.raw_body_bytes > kRedirectBodyLimit) {
      t.redirect_cut = true;
      return 0;
    }
    // Read only for where it ends.
    if (chunked_body(t)) take_chunks(t, raw, false);
    return length;
  }
  if (!t.head_accepted) return length;  // not the final response's body
  const bool going_on = chunked_body(t) ? take_chunks(t, raw, true) : take_body(t, raw);
  return going_on ? length : 0;
}

int on_close_socket(void* user, curl_socket_t fd) {
  auto& t = *static_cast<Exchange*>(user);
  add_bytes_read(fd, t.socket_bytes);
  return ::close(fd);
}

bool all_bytes_taken(const Exchange& t) {
  if (!t.plain) return true;
  const std::uint64_t taken = t.head_bytes + t.raw_body_bytes;
  return !t.socket_bytes.unknown && t.socket_bytes.least <= taken && taken <= t.socket_bytes.most;
}

bool bytes_past_the_end(const Exchange& t) {
  return chunked_body(t) && t.chunks.state() == ChunkedBody::State::beyond_end;
}

}  // namespace kalo::http::detail
