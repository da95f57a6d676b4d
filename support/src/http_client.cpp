#include "kalo/support/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kalo::http {
namespace {

// The client's error phrases; callers and users see them verbatim.
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kBodyError = "request or response body error";
constexpr std::string_view kUnknownStatus = "<unknown status code>";

constexpr const char* kProtocols = "http,https";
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

Error request_error(std::string text) { return Error{Stage::request, std::move(text), 0}; }

kalo::Failure<Error> failed(Error error) { return kalo::Failure<Error>{std::move(error)}; }

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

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
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "http" || lower == "https";
}

// Parses url the way the transfer will. Text that is no URL at all fails with
// the bare phrase; a URL that names no host or speaks another scheme fails
// with the URL attached.
kalo::Result<std::unique_ptr<CURLU, UrlDeleter>, Error> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return failed(request_error(std::string(kBuilderError)));
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    const std::string_view scheme = leading_scheme(url);
    if (!scheme.empty() && !is_http_scheme(scheme)) return failed(request_error(for_url(kBuilderError, url)));
    return failed(request_error(std::string(kBuilderError)));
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
  if (!scheme || !is_http_scheme(scheme.get()) || !has_host) return failed(request_error(for_url(kBuilderError, shown)));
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

// The target of a redirect from current, or the redirect error. Only http and
// https URLs with a host are followed.
kalo::Result<std::unique_ptr<CURLU, UrlDeleter>, Error> redirect_target(CURLU* current, const std::string& location,
                                                                     const std::string& current_text) {
  std::unique_ptr<CURLU, UrlDeleter> next(curl_url_dup(current));
  if (!next) return failed(request_error(for_url(kRedirectError, current_text)));
  // Relative references resolve against the current URL; blanks and bytes
  // outside ASCII are percent-encoded, as servers do send them.
  if (curl_url_set(next.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return failed(request_error(for_url(kRedirectError, current_text)));
  }
  const std::string shown = url_text(next.get(), location);
  if (!is_http_scheme(url_part(next.get(), CURLUPART_SCHEME)) || url_part(next.get(), CURLUPART_HOST).empty()) {
    return failed(request_error(for_url(kRedirectError, shown)));
  }
  return next;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// libcurl reads the proxy variables itself, in both letter cases, except
// HTTP_PROXY, which it takes only in lower case; the upper-case one is
// honoured here, the lower-case one still first.
void choose_proxy(CURL* handle, CURLU* url) {
  const char* upper = nullptr;
  if (url_part(url, CURLUPART_SCHEME) == "http" && environment("http_proxy") == nullptr) {
    upper = environment("HTTP_PROXY");
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, upper);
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

// One GET with its chain of redirects: the transfer handle, the URL under way
// and what the callbacks learn while libcurl runs one request of the chain.
struct Exchange {
  std::string original_url;
  ClientOptions options;
  BodySink* sink = nullptr;
  std::unique_ptr<CURLU, UrlDeleter> current;
  // Declared after the URL it points at, so it goes first.
  std::unique_ptr<CURL, EasyDeleter> handle;
  std::string referer;
  long redirects = 0;

  // The request under way.
  bool in_head = false;           // between a status line and its blank line
  std::string location;           // the first non-empty Location of the head under way
  bool redirect_pending = false;  // the head was a redirect: follow it, skip its body
  bool head_accepted = false;     // the final head came with 2xx: the body is wanted
  bool status_refused = false;    // the final head came with another status: stop here
  bool sink_refused = false;
  long status = 0;
};

void end_of_head(Exchange& t) {
  long code = 0;
  curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &code);
  t.redirect_pending = false;
  if (code >= 100 && code < 200) return;  // interim answer; the real head follows
  if (code >= 300 && code < 400 && !t.location.empty()) {
    t.redirect_pending = true;
    return;
  }
  t.status = code;
  if (code >= 200 && code < 300) {
    t.head_accepted = true;
    if (!t.sink->begin(code)) t.sink_refused = true;
  } else {
    t.status_refused = true;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (iequals_prefix(line, "HTTP/")) {
    t.in_head = true;
    t.location.clear();
    return length;
  }
  if (!t.in_head) return length;  // trailers after a chunked body
  const std::string_view content = trim(line);
  if (content.empty()) {
    t.in_head = false;
    end_of_head(t);
    // Refusing the bytes makes libcurl end the request before the body: a
    // refused status is final, and a redirect's body is of no use.
    return t.status_refused || t.redirect_pending || t.sink_refused ? 0 : length;
  }
  if (iequals_prefix(content, "location:")) {
    if (t.location.empty()) t.location = std::string(trim(content.substr(9)));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!t.head_accepted) return length;  // not the final response's body
  if (t.sink_refused || !t.sink->write(std::string_view(data, length))) {
    t.sink_refused = true;
    return 0;
  }
  return length;
}

// Checks the URL and readies a new exchange; fails like get() does.
kalo::Result<std::unique_ptr<Exchange>, Error> make_exchange(const std::string& url, const ClientOptions& options,
                                                             BodySink* sink) {
  // A NUL would end the URL early for libcurl, which would then fetch another address.
  if (url.find('\0') != std::string::npos) return failed(request_error(std::string(kBuilderError)));
  auto parsed = parse_url(url);
  if (!parsed) return failed(std::move(parsed).error());
  if (!curl_ready()) return failed(request_error(std::string(kBuilderError)));
  auto t = std::make_unique<Exchange>();
  t->original_url = url;
  t->options = options;
  t->sink = sink;
  t->current = std::move(parsed).value();
  return t;
}

// Gives the exchange a new transfer handle for the request to t.current.
// Every request of a redirect chain gets one of its own: libcurl 7.88 keeps
// pointers into the previous answer's head in a handle that is used again,
// and a hostile second answer turns that into a read of freed memory.
bool prepare_request(Exchange& t) {
  t.in_head = false;
  t.location.clear();
  t.redirect_pending = false;
  t.head_accepted = false;
  t.status_refused = false;
  t.sink_refused = false;
  t.status = 0;
  t.handle.reset(curl_easy_init());
  if (!t.handle) return false;

  CURL* h = t.handle.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  // Redirects are followed here, one request at a time, so that each hop's
  // Referer can be chosen.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kNoConnectLimitSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads must not get resolver alarms
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is no response head
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Streaming transfers share one multi handle; nothing of one download may
  // serve the next (connections, addresses).
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  if (!t.options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_CURLU, t.current.get());
  curl_easy_setopt(h, CURLOPT_REFERER, t.referer.empty() ? nullptr : t.referer.c_str());
  choose_proxy(h, t.current.get());
  return true;
}

enum class HopEnd { finished, follow, failed };

struct HopOutcome {
  HopEnd end;
  Error error;  // for HopEnd::failed
};

// Judges a request of the chain once libcurl has ended it; for a redirect,
// moves the exchange to the next URL.
HopOutcome finish_request(Exchange& t, CURLcode code) {
  const std::string current_text = url_text(t.current.get(), t.original_url);
  if (t.status_refused) return {HopEnd::failed, status_error(t.status)};
  if (t.sink_refused) return {HopEnd::failed, Error{Stage::sink, {}, t.status}};
  if (t.redirect_pending) {
    auto next = redirect_target(t.current.get(), t.location, current_text);
    if (!next) return {HopEnd::failed, std::move(next).error()};
    if (t.redirects >= t.options.max_redirects) {
      return {HopEnd::failed, request_error(for_url(kRedirectError, url_text(next.value().get(), t.location)))};
    }
    ++t.redirects;
    t.referer = referer_for(t.current.get(), next.value().get());
    // The handle goes before the URL it points at.
    t.handle.reset();
    t.current = std::move(next).value();
    return {HopEnd::follow, {}};
  }
  if (code != CURLE_OK) {
    if (t.head_accepted) return {HopEnd::failed, Error{Stage::body, for_url(kBodyError, current_text), 0}};
    return {HopEnd::failed, request_error(for_url(kSendError, current_text))};
  }
  if (!t.head_accepted) {
    // A transfer that ended without a head the callbacks could judge.
    long status = 0;
    curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return {HopEnd::failed, status_error(status)};
    t.status = status;
    if (!t.sink->begin(status)) return {HopEnd::failed, Error{Stage::sink, {}, status}};
  }
  return {HopEnd::finished, {}};
}

// The one thread that runs every streaming transfer, over a libcurl multi
// handle. Transfers come and go through a queue; curl_multi_wakeup breaks the
// wait when one arrives or is cancelled.
class TransferThread {
 public:
  struct Job final : StreamingGet, std::enable_shared_from_this<Job> {
    std::unique_ptr<Exchange> exchange;
    std::shared_ptr<BodySink> sink;
    std::function<void(StreamResult)> done;
    bool active = false;  // in the multi handle; touched on the transfer thread only

    void cancel() override { TransferThread::instance().cancel(shared_from_this()); }
  };

  static TransferThread& instance() {
    // Never destroyed: transfers may still run while the process exits.
    static TransferThread* const thread = new TransferThread();
    return *thread;
  }

  void start(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      arriving_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  TransferThread() : multi_(curl_multi_init()) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      take_commands();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = by_handle_.find(message->easy_handle);
        if (found == by_handle_.end()) continue;
        std::shared_ptr<Job> job = found->second;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, message->easy_handle);
        by_handle_.erase(found);
        const HopOutcome outcome = finish_request(*job->exchange, code);
        if (outcome.end == HopEnd::follow) {
          if (!add(job)) end(job, failed(request_error(std::string(kBuilderError))));
          continue;
        }
        if (outcome.end == HopEnd::finished) {
          end(job, StreamResult(job->exchange->status));
        } else {
          end(job, failed(outcome.error));
        }
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
  }

  void take_commands() {
    std::vector<std::shared_ptr<Job>> arriving;
    std::vector<std::shared_ptr<Job>> cancelled;
    {
      std::lock_guard lock(mutex_);
      arriving.swap(arriving_);
      cancelled.swap(cancelled_);
    }
    for (auto& job : arriving) {
      job->active = true;
      if (!add(job)) end(job, failed(request_error(std::string(kBuilderError))));
    }
    for (auto& job : cancelled) {
      if (!job->active) continue;  // ended already
      curl_multi_remove_handle(multi_, job->exchange->handle.get());
      end(job, failed(Error{Stage::cancelled, "cancelled", 0}));
    }
  }

  // Starts the job's next request, on a handle of its own.
  bool add(const std::shared_ptr<Job>& job) {
    if (!prepare_request(*job->exchange)) return false;
    by_handle_.emplace(job->exchange->handle.get(), job);
    curl_multi_add_handle(multi_, job->exchange->handle.get());
    return true;
  }

  void end(const std::shared_ptr<Job>& job, StreamResult result) {
    job->active = false;
    by_handle_.erase(job->exchange->handle.get());
    auto done = std::move(job->done);
    job->done = nullptr;
    if (done) done(std::move(result));
  }

  static constexpr int kPollMilliseconds = 1000;

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> arriving_;
  std::vector<std::shared_ptr<Job>> cancelled_;
  std::map<CURL*, std::shared_ptr<Job>> by_handle_;
};

// Stands for a transfer refused before it started.
struct EndedGet final : StreamingGet {
  void cancel() override {}
};

}  // namespace

kalo::Result<Response, Error> get(const std::string& url, const ClientOptions& options) {
  MemorySink sink;
  auto made = make_exchange(url, options, &sink);
  if (!made) return failed(std::move(made).error());
  Exchange& t = *made.value();
  for (;;) {
    if (!prepare_request(t)) return failed(request_error(std::string(kBuilderError)));
    const CURLcode code = curl_easy_perform(t.handle.get());
    HopOutcome outcome = finish_request(t, code);
    if (outcome.end == HopEnd::follow) continue;
    if (outcome.end == HopEnd::failed) {
      // The only refusal of the memory sink: no room for the body.
      if (outcome.error.stage == Stage::sink) {
        return failed(Error{Stage::body, for_url(kBodyError, url_text(t.current.get(), url)), 0});
      }
      return failed(std::move(outcome.error));
    }
    return Response{t.status, std::string(reason_phrase(t.status)), std::move(sink.body)};
  }
}

std::shared_ptr<StreamingGet> start_streaming_get(const std::string& url, const ClientOptions& options,
                                                  std::shared_ptr<BodySink> sink,
                                                  std::function<void(StreamResult)> done) {
  auto made = make_exchange(url, options, sink.get());
  if (!made) {
    done(failed(std::move(made).error()));
    return std::make_shared<EndedGet>();
  }
  auto job = std::make_shared<TransferThread::Job>();
  job->exchange = std::move(made).value();
  job->sink = std::move(sink);
  job->done = std::move(done);
  TransferThread::instance().start(job);
  return job;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return kUnknownStatus;
  }
}

}  // namespace kalo::http
