#include "kalo/support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "http_exchange.hpp"
#include "kalo/support/ascii.hpp"

namespace kalo::http {

using detail::all_bytes_taken;
using detail::bytes_past_the_end;
using detail::ChunkedBody;
using detail::chunked_body;
using detail::Exchange;
using detail::failed;
using detail::HopEnd;
using detail::HopOutcome;
using detail::UrlDeleter;

namespace {

// The client's error phrases; callers and users see them verbatim.
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kBodyError = "request or response body error";

// libcurl reads 0 as "its own 300-second default", so "no limit" has to be a
// limit nobody reaches.
constexpr long kNoConnectLimitSeconds = 365L * 24 * 60 * 60;
// Larger reads than libcurl's 16 KiB default keep a big image from costing a
// callback per few packets.
constexpr long kReceiveBufferBytes = 512L * 1024;

std::string for_url(std::string_view phrase, std::string_view url) {
  std::string text(phrase);
  text += " for url (";
  text += url;
  text += ')';
  return text;
}

// A failure of Stage::request in the client's phrase, with the words libcurl
// has for its kind (and, where it says more, its detail).
Error request_error(std::string text, CURLcode kind, std::string detail = {}) {
  Error error{Stage::request, std::move(text), 0};
  error.library_phrase = curl_easy_strerror(kind);
  error.library_detail = std::move(detail);
  return error;
}

// libcurl's detail for a scheme it was not allowed to speak.
std::string refused_scheme(std::string_view scheme) {
  return "Protocol \"" + std::string(scheme) + "\" not supported or disabled in libcurl";
}

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// The scheme of text when it starts with one ("ftp:..."), else empty.
std::string_view leading_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return text.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

bool is_http_scheme(std::string_view scheme) {
  return ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https");
}

bool is_allowed_scheme(std::string_view scheme, const ClientOptions& options) {
  return options.https_only ? ascii_iequals(scheme, "https") : is_http_scheme(scheme);
}

// Parses url the way the transfer will. Text that is no URL at all fails with
// the bare phrase; a URL that names no host or speaks a scheme not allowed
// fails with the URL attached.
kalo::Result<std::unique_ptr<CURLU, UrlDeleter>, Error> parse_url(const std::string& url,
                                                                  const ClientOptions& options) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return failed(request_error(std::string(kBuilderError), CURLE_OUT_OF_MEMORY));
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    const std::string_view scheme = leading_scheme(url);
    if (!scheme.empty() && !is_http_scheme(scheme)) {
      return failed(request_error(for_url(kBuilderError, url), CURLE_UNSUPPORTED_PROTOCOL, refused_scheme(scheme)));
    }
    return failed(request_error(std::string(kBuilderError), CURLE_URL_MALFORMAT));
  }
  char* raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_URL, &raw, 0);
  const CurlText normalized(raw);
  const std::string shown = normalized ? normalized.get() : url;

  raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0);
  const CurlText scheme(raw);
  raw = nullptr;
  const bool has_host = curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK && raw && *raw;
  const CurlText host(raw);
  if (!scheme || !is_allowed_scheme(scheme.get(), options)) {
    return failed(request_error(for_url(kBuilderError, shown), CURLE_UNSUPPORTED_PROTOCOL,
                                refused_scheme(scheme ? scheme.get() : "")));
  }
  if (!has_host) return failed(request_error(for_url(kBuilderError, shown), CURLE_URL_MALFORMAT));
  return parsed;
}

// The text of a parsed URL, or fallback when libcurl cannot print it.
std::string url_text(CURLU* url, const std::string& fallback) {
  char* raw = nullptr;
  curl_url_get(url, CURLUPART_URL, &raw, 0);
  const CurlText text(raw);
  return text ? std::string(text.get()) : fallback;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  const CurlText text(raw);
  return text ? std::string(text.get()) : std::string();
}

// The Referer that a request following a redirect away from `from` carries:
// the URL without user name, password and fragment, and none at all when the
// redirect leaves https for http, which would show a secure URL in the clear.
std::string referer_for(CURLU* from, CURLU* to) {
  if (url_part(from, CURLUPART_SCHEME) == "https" && url_part(to, CURLUPART_SCHEME) == "http") return {};
  std::unique_ptr<CURLU, UrlDeleter> copy(curl_url_dup(from));
  if (!copy) return {};
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url_text(copy.get(), {});
}

Error status_error(long status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  return Error{Stage::status, std::move(text), status};
}

// The target of a redirect from current, or the redirect error. Only URLs
// with a host and an allowed scheme are followed.
kalo::Result<std::unique_ptr<CURLU, UrlDeleter>, Error> redirect_target(CURLU* current, const std::string& location,
                                                                     const std::string& current_text,
                                                                     const ClientOptions& options) {
  std::unique_ptr<CURLU, UrlDeleter> next(curl_url_dup(current));
  if (!next) return failed(request_error(for_url(kRedirectError, current_text), CURLE_OUT_OF_MEMORY));
  // Relative references resolve against the current URL; blanks and bytes
  // outside ASCII are percent-encoded, as servers do send them.
  if (curl_url_set(next.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return failed(request_error(for_url(kRedirectError, current_text), CURLE_URL_MALFORMAT));
  }
  const std::string shown = url_text(next.get(), location);
  const std::string scheme = url_part(next.get(), CURLUPART_SCHEME);
  if (!is_allowed_scheme(scheme, options)) {
    return failed(request_error(for_url(kRedirectError, shown), CURLE_UNSUPPORTED_PROTOCOL, refused_scheme(scheme)));
  }
  if (url_part(next.get(), CURLUPART_HOST).empty()) {
    return failed(request_error(for_url(kRedirectError, shown), CURLE_URL_MALFORMAT));
  }
  return next;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// libcurl reads the proxy variables itself, in both letter cases, except
// HTTP_PROXY, which it takes only in lower case; the upper-case one is
// honoured here, the lower-case one still first. Returns whether the request
// goes out in plain text: an http URL, straight or through an http proxy. (A
// TLS or SOCKS proxy reads bytes of its own; whether NO_PROXY then leaves the
// proxy out does not matter for an http one.)
bool choose_proxy(CURL* handle, CURLU* url) {
  const char* upper = nullptr;
  const bool http = url_part(url, CURLUPART_SCHEME) == "http";
  if (http && environment("http_proxy") == nullptr) upper = environment("HTTP_PROXY");
  curl_easy_setopt(handle, CURLOPT_PROXY, upper);
  if (!http) return false;
  // The one libcurl takes for an http URL, empty values being no values.
  const char* proxy = upper;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    if (proxy == nullptr) proxy = environment(name);
  }
  if (proxy == nullptr) return true;
  const std::string_view text(proxy);
  const std::size_t scheme_end = text.find("://");
  return scheme_end == std::string_view::npos || ascii_iequals(text.substr(0, scheme_end), "http");
}

// The body of a blocking GET, in memory.
class MemorySink final : public BodySink {
 public:
  bool begin(long) override { return true; }
  bool write(std::string_view bytes) override {
    try {
      body.append(bytes);
    } catch (...) {
      return false;
    }
    return true;
  }
  std::string body;
};

long milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // libcurl reads 0 as "no limit": a deadline that has passed leaves the least.
  return std::max<long>(1, static_cast<long>(left));
}

// A failure that libcurl reported for the request under way.
Error transfer_error(const Exchange& t, Stage stage, std::string text, CURLcode code) {
  Error error{stage, std::move(text), stage == Stage::sink ? t.status : 0};
  error.library_phrase = curl_easy_strerror(code);
  error.library_detail = t.library_detail;
  return error;
}

Error cancelled_error() { return Error{Stage::cancelled, "cancelled", 0}; }

// libcurl's detail for a head that was refused here.
std::string head_detail(std::string_view fault) {
  std::string detail = "Invalid response head";
  if (!fault.empty()) {
    detail += ": ";
    detail += fault;
  }
  return detail;
}

// Bytes read from the connection that reached neither the head nor the body.
Error unaccounted_bytes_error(const Exchange& t, const std::string& url) {
  std::string detail = "bytes that are neither head nor body";
  if (t.plain && !t.socket_bytes.unknown) {
    detail += " (" + std::to_string(t.socket_bytes.most) + " read, " + std::to_string(t.head_bytes) + " of head, " +
              std::to_string(t.raw_body_bytes) + " of body)";
  }
  return request_error(for_url(kSendError, url), CURLE_WEIRD_SERVER_REPLY, std::move(detail));
}

// Runs the whole chain on the calling thread.
HopOutcome run_blocking(Exchange& t) {
  for (;;) {
    if (auto ready = detail::prepare_request(t); !ready) return {HopEnd::failed, std::move(ready).error()};
    const CURLcode code = curl_easy_perform(t.handle.get());
    HopOutcome outcome = detail::finish_request(t, code);
    if (outcome.end != HopEnd::follow) return outcome;
  }
}

}  // namespace

void prepare() { curl_ready(); }

namespace detail {

kalo::Result<std::unique_ptr<Exchange>, Error> make_exchange(const std::string& url, const ClientOptions& options,
                                                             BodySink* sink) {
  // A NUL would end the URL early for libcurl, which would then fetch another address.
  if (url.find('\0') != std::string::npos) {
    return failed(request_error(std::string(kBuilderError), CURLE_URL_MALFORMAT));
  }
  auto parsed = parse_url(url, options);
  if (!parsed) return failed(std::move(parsed).error());
  if (!curl_ready()) return failed(request_error(std::string(kBuilderError), CURLE_FAILED_INIT));
  auto t = std::make_unique<Exchange>();
  t->original_url = url;
  t->options = options;
  t->sink = sink;
  t->current = std::move(parsed).value();
  return t;
}

// Every request of a redirect chain gets a handle of its own: libcurl 7.88
// keeps pointers into the previous answer's head in a handle that is used
// again, and a hostile second answer turns that into a read of freed memory.
kalo::Result<kalo::Unit, Error> prepare_request(Exchange& t) {
  t.head.reset();
  t.final_head_ended = false;
  t.head_refused = false;
  t.sink_fault.clear();
  t.redirect_pending = false;
  t.redirect_cut = false;
  t.head_accepted = false;
  t.status_refused = false;
  t.sink_refused = false;
  t.too_large = false;
  t.body_malformed = false;
  t.chunks = ChunkedBody();
  t.body_bytes = 0;
  t.head_bytes = 0;
  t.raw_body_bytes = 0;
  t.status = 0;
  t.library_detail[0] = '\0';
  t.handle.reset(curl_easy_init());
  t.socket_bytes = detail::SocketBytes();  // after the last handle has gone with its sockets
  if (!t.handle) return failed(request_error(std::string(kBuilderError), CURLE_FAILED_INIT));

  const ClientOptions& o = t.options;
  CURL* h = t.handle.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  // Redirects are followed here, one request at a time, so that each hop's
  // Referer can be chosen.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The chunked coding is read here (ChunkedBody), to see every byte of it.
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  // Every head is judged by the HTTP/1.1 message syntax, which HTTP/2 does not
  // have; libcurl also reads a "HTTP/2" status line from an HTTP/1 peer as one.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kNoConnectLimitSeconds);
  }
  if (o.deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds_until(*o.deadline));
  if (o.low_speed_bytes > 0 && o.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads must not get resolver alarms
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is no response head
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Streaming transfers share one multi handle; nothing of one download may
  // serve the next (connections, addresses).
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.library_detail);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &detail::on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &detail::on_body);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // libcurl closes each socket of the request before it reports the end.
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &detail::on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_CURLU, t.current.get());
  curl_easy_setopt(h, CURLOPT_REFERER, t.referer.empty() ? nullptr : t.referer.c_str());
  t.plain = choose_proxy(h, t.current.get());
  return kalo::Unit{};
}

HopOutcome finish_request(Exchange& t, CURLcode code) {
  const std::string current_text = url_text(t.current.get(), t.original_url);
  if (t.cancelled) return {HopEnd::failed, cancelled_error()};
  if (t.head_refused) {
    return {HopEnd::failed, request_error(for_url(kSendError, current_text), CURLE_WEIRD_SERVER_REPLY,
                                          head_detail(t.head.fault()))};
  }
  if (t.status_refused) return {HopEnd::failed, status_error(t.status)};
  if (t.too_large) {
    Error error = transfer_error(t, Stage::body, for_url(kBodyError, current_text), code);
    error.body_too_large = true;
    return {HopEnd::failed, std::move(error)};
  }
  if (t.body_malformed) {
    Error error = transfer_error(t, Stage::body, for_url(kBodyError, current_text), code);
    error.library_detail = "a chunked body that breaks its coding";
    return {HopEnd::failed, std::move(error)};
  }
  if (t.sink_refused) return {HopEnd::failed, transfer_error(t, Stage::sink, t.sink_fault, code)};
  if (t.redirect_pending) {
    // A body read to its end is of no use, but its bytes still count; one that
    // broke off or broke its coding does not stop the redirect.
    if (!t.redirect_cut && (!all_bytes_taken(t) || bytes_past_the_end(t))) {
      return {HopEnd::failed, unaccounted_bytes_error(t, current_text)};
    }
    const std::string location = t.head.location();
    auto next = redirect_target(t.current.get(), location, current_text, t.options);
    if (!next) return {HopEnd::failed, std::move(next).error()};
    if (t.redirects >= t.options.max_redirects) {
      return {HopEnd::failed,
              request_error(for_url(kRedirectError, url_text(next.value().get(), location)), CURLE_TOO_MANY_REDIRECTS,
                            "Maximum (" + std::to_string(t.options.max_redirects) + ") redirects followed")};
    }
    ++t.redirects;
    t.referer = t.options.send_referer ? referer_for(t.current.get(), next.value().get()) : std::string();
    // The handle goes before the URL it points at.
    t.handle.reset();
    t.current = std::move(next).value();
    return {HopEnd::follow, {}};
  }
  if (code != CURLE_OK) {
    if (t.head_accepted) return {HopEnd::failed, transfer_error(t, Stage::body, for_url(kBodyError, current_text), code)};
    return {HopEnd::failed, transfer_error(t, Stage::request, for_url(kSendError, current_text), code)};
  }
  if (!t.head_accepted) {
    // libcurl ends a head that breaks off (or that it stopped reading at a
    // NUL) as a complete answer without a body.
    return {HopEnd::failed, request_error(for_url(kSendError, current_text), CURLE_WEIRD_SERVER_REPLY,
                                          head_detail(t.head.started() ? "a head that did not end" : "no response head"))};
  }
  // libcurl drops a head line that begins with NUL, with the rest of its
  // read, and goes on with the next read: the head judged here lacked them.
  if (!all_bytes_taken(t) || bytes_past_the_end(t)) {
    return {HopEnd::failed, unaccounted_bytes_error(t, current_text)};
  }
  if (chunked_body(t) && t.chunks.state() != ChunkedBody::State::ended) {
    Error error =
        request_error(for_url(kBodyError, current_text), CURLE_PARTIAL_FILE, "a chunked body that did not end");
    error.stage = Stage::body;
    return {HopEnd::failed, std::move(error)};
  }
  // libcurl reads the length leniently (the digits it can, the last of
  // several); the body must be as long as the head that was judged says.
  const auto length = t.head.content_length();
  if (length && t.status != 204 && t.body_bytes != *length) {
    Error error = request_error(for_url(kBodyError, current_text), CURLE_PARTIAL_FILE,
                                "a body of " + std::to_string(t.body_bytes) + " bytes, not " + std::to_string(*length));
    error.stage = Stage::body;
    return {HopEnd::failed, std::move(error)};
  }
  return {HopEnd::finished, {}};
}

}  // namespace detail

kalo::Result<Response, Error> get(const std::string& url, const ClientOptions& options) {
  MemorySink sink;
  auto made = detail::make_exchange(url, options, &sink);
  if (!made) return failed(std::move(made).error());
  Exchange& t = *made.value();
  HopOutcome outcome = run_blocking(t);
  if (outcome.end == HopEnd::failed) {
    // The only refusal of the memory sink: no room for the body.
    if (outcome.error.stage == Stage::sink) {
      outcome.error.stage = Stage::body;
      outcome.error.text = for_url(kBodyError, url_text(t.current.get(), url));
    }
    return failed(std::move(outcome.error));
  }
  return Response{t.status, std::string(reason_phrase(t.status)), std::move(sink.body)};
}

StreamResult get_streaming(const std::string& url, const ClientOptions& options, BodySink& sink) {
  auto made = detail::make_exchange(url, options, &sink);
  if (!made) return failed(std::move(made).error());
  Exchange& t = *made.value();
  HopOutcome outcome = run_blocking(t);
  if (outcome.end == HopEnd::failed) return failed(std::move(outcome.error));
  return t.status;
}

}  // namespace kalo::http
