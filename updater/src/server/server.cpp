#include "server.hpp"

#include <netinet/in.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <source_location>
#include <variant>
#include <string>

#include "body.hpp"
#include "kalo/shell/logging.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/support/console.hpp"
#include "kalo/support/file_io.hpp"
#include "kalo/support/os_error.hpp"
#include "lib/download.hpp"
#include "lib/flash.hpp"
#include "reply.hpp"
#include "routes.hpp"

namespace kalo::updater::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto ACCEPT_RETRY_DELAY = std::chrono::seconds(1);
// After an early rejection the rest of the request is read and thrown away for
// at most this long, so closing does not reset the connection under the reply.
constexpr auto CLOSE_DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t CLOSE_DRAIN_BYTES = 4 * REQUEST_BODY_LIMIT_BYTES;
constexpr std::size_t HEADER_LIMIT_BYTES = 64 * 1024;
constexpr auto KEEP_ALIVE_IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto HEAD_READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto BODY_READ_TIMEOUT = std::chrono::seconds(60);
constexpr auto SEND_TIMEOUT = std::chrono::seconds(60);
// Bytes a client may send ahead (a pipelined request) while its download runs.
constexpr std::size_t AHEAD_LIMIT_BYTES = 64 * 1024;

constexpr std::string_view MALFORMED_HEAD_TEXT = "400 Bad Request: malformed request head";
constexpr std::string_view HOST_COUNT_TEXT = "400 Bad Request: an HTTP/1.1 request needs exactly one Host header";
constexpr std::string_view TRANSFER_CODING_TEXT = "400 Bad Request: unsupported transfer coding";
constexpr std::string_view HEAD_TOO_LARGE_TEXT = "431 Request Header Fields Too Large";
constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HeadParser = http::request_parser<http::empty_body>;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return kalo::os_error_text(ec.value());
  return ec.message();
}

// The program's fatal-error report (thread, source location, message); only
// the server task ends.
void report_bind_failure(std::string_view what, const std::string& address, const boost::system::error_code& ec,
                         std::source_location where = std::source_location::current()) {
  kalo::shell::report_fatal_error("failed to " + std::string(what) + " " + address + ": " + error_text(ec), where);
}

bool caused_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

RequestHead head_of(const http::request<http::empty_body>& request, const HeadParser& parser) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  for (auto it = request.find(http::field::host); it != request.end() && it->name() == http::field::host; ++it) {
    head.hosts.emplace_back(it->value());
  }
  if (auto it = request.find(http::field::origin); it != request.end()) head.origin = std::string(it->value());
  if (auto it = request.find(http::field::content_type); it != request.end()) {
    head.content_type = std::string(it->value());
  }
  if (auto length = parser.content_length()) head.content_length = *length;
  return head;
}

// RFC 9112: a request body's framing must be unambiguous. A Transfer-Encoding
// whose last coding is not chunked cannot be delimited, and one beside a
// Content-Length could be read two ways.
bool framing_ambiguous(const http::request<http::empty_body>& request) {
  auto it = request.find(http::field::transfer_encoding);
  if (it == request.end()) return false;
  if (request.count(http::field::content_length) > 0) return true;
  std::string codings;
  for (; it != request.end() && it->name() == http::field::transfer_encoding; ++it) {
    if (!codings.empty()) codings += ',';
    codings += std::string(it->value());
  }
  std::string_view last(codings);
  if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return !beast::iequals(last, "chunked");
}

bool expects_continue(const http::request<http::empty_body>& request) {
  auto it = request.find(http::field::expect);
  return it != request.end() && beast::iequals(it->value(), "100-continue");
}

using Response = http::response<http::span_body<const char>>;

// The answer as it goes out; its body points into the reply.
Response make_response(Reply& reply, const RequestHead& head, unsigned version, bool keep_alive,
                       const ServerConfig& config) {
  add_cross_origin_headers(reply, head, config);
  const std::string_view body = reply.body_bytes();
  Response response;
  response.version(version);
  response.result(reply.status);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = {body.data(), body.size()};
  response.content_length(body.size());
  response.keep_alive(keep_alive);
  return response;
}

// A prepared answer: in memory, or, when large, in an unnamed file that the
// kernel sends from without a copy through this process.
struct PreparedAnswer {
  std::string bytes;
  int fd = -1;
  std::size_t size = 0;
};

// Answers at least this large go out with sendfile.
constexpr std::size_t SENDFILE_MIN_BYTES = 64 * 1024;

// The page files change only with the program, and browsers and load tools
// ask for them in one common form: GET, HTTP/1.1, keep-alive, an allowed Host,
// no Origin, no body. Those answers are put together once, head and body in
// one buffer, the same bytes the general path would send, and go out in one
// write with no per-request work beyond finding them.
class PreparedAnswers {
 public:
  explicit PreparedAnswers(const ServerConfig& config) {
    if (config.allowed_hosts.empty()) return;
    prepare("/", config);
    for (const AssetEntry& entry : config.assets) prepare("/" + std::string(entry.path), config);
  }

  // The whole answer to a request head of the common form, or nothing.
  PreparedAnswers(const PreparedAnswers&) = delete;
  PreparedAnswers& operator=(const PreparedAnswers&) = delete;
  ~PreparedAnswers() {
    for (auto& [target, answer] : answers_) {
      if (answer.fd >= 0) ::close(answer.fd);
    }
  }

  const PreparedAnswer* find(const http::request<http::empty_body>& request, const HeadParser& parser,
                          const ServerConfig& config) const {
    if (answers_.empty() || request.method() != http::verb::get || request.version() != 11 || !parser.is_done() ||
        !request.keep_alive()) {
      return nullptr;
    }
    const auto found = answers_.find(request.target());
    if (found == answers_.end()) return nullptr;
    if (request.count(http::field::host) != 1 || request.count(http::field::origin) != 0 ||
        request.count(http::field::transfer_encoding) != 0) {
      return nullptr;
    }
    const std::string_view host = request.find(http::field::host)->value();
    const bool allowed = std::any_of(config.allowed_hosts.begin(), config.allowed_hosts.end(),
                                     [&](const std::string& name) { return beast::iequals(host, name); });
    return allowed ? &found->second : nullptr;
  }

 private:
  void prepare(std::string target, const ServerConfig& config) {
    RequestHead head;
    head.method = "GET";
    head.target = target;
    head.hosts = {config.allowed_hosts.front()};
    Plan plan = plan_request(head, config);
    if (plan.kind != Plan::Kind::Answer) return;
    const Response response = make_response(plan.reply, head, 11, true, config);
    std::ostringstream bytes;
    bytes << response;
    PreparedAnswer answer;
    answer.bytes = std::move(bytes).str();
    answer.size = answer.bytes.size();
    if (answer.size >= SENDFILE_MIN_BYTES) answer.fd = unnamed_file(answer.bytes);
    if (answer.fd >= 0) answer.bytes = std::string();
    answers_.emplace(std::move(target), std::move(answer));
  }

  // An unnamed file holding the bytes, or -1 (then they are written from
  // memory). One in the temporary folder comes first: a disk file system's
  // page cache holds it in large pages, which sendfile walks with a fraction
  // of the lookups an in-memory file's small pages cost. Nothing is left
  // behind: the file never has a name.
  static int unnamed_file(std::string_view bytes) {
    int fd = ::open(temporary_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::memfd_create("kalo-answer", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!kalo::write_all(fd, bytes)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::map<std::string, PreparedAnswer, std::less<>> answers_;
};

// The time-outs of the connections of one single-thread context, kept with
// one timer: a connection only notes its deadline, and the timer wakes at the
// earliest one, closes the connections past theirs and sleeps until the next.
// Deadlines mostly move later, so the timer is seldom set again: no timer is
// armed or cancelled per read or write. Used on its context's thread only.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection under watch; `expire` runs on the timer's turn once its
  // deadline has passed, and may close the connection but not leave the watch.
  class Watched {
   public:
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   protected:
    Watched() = default;
    virtual ~Watched() = default;
    virtual void expire() = 0;

   private:
    friend class Deadlines;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::size_t index_ = 0;
  };

  explicit Deadlines(asio::io_context& context) : timer_(context) {}

  void add(Watched& watched) {
    watched.index_ = watched_.size();
    watched_.push_back(&watched);
  }

  void remove(Watched& watched) {
    Watched* last = watched_.back();
    watched_[watched.index_] = last;
    last->index_ = watched.index_;
    watched_.pop_back();
  }

  void expires_after(Watched& watched, Clock::duration limit) {
    watched.deadline_ = Clock::now() + limit;
    if (watched.deadline_ < armed_) arm(watched.deadline_);
  }

  void expires_never(Watched& watched) { watched.deadline_ = Clock::time_point::max(); }

 private:
  void arm(Clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // set again meanwhile, or ended
      if (auto self = weak.lock()) self->on_timer();
    });
  }

  void on_timer() {
    armed_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Watched* watched : watched_) {
      if (watched->deadline_ <= now) {
        watched->deadline_ = Clock::time_point::max();
        watched->expire();
      } else {
        next = std::min(next, watched->deadline_);
      }
    }
    if (next != Clock::time_point::max()) arm(next);
  }

  asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::vector<Watched*> watched_;
};

// One connection, on a single-thread context: its reads, writes and time-outs
// never run at the same time, with no strand between them.
class Session final : Deadlines::Watched {
 public:
  Session(tcp::socket socket, std::shared_ptr<const ServerConfig> config,
          std::shared_ptr<const PreparedAnswers> prepared, std::shared_ptr<AppState> state,
          kalo::shell::Runtime& runtime, std::shared_ptr<Deadlines> deadlines)
      : socket_(std::move(socket)),
        config_(std::move(config)),
        prepared_(std::move(prepared)),
        state_(std::move(state)),
        runtime_(runtime),
        deadlines_(std::move(deadlines)) {
    deadlines_->add(*this);
  }
  ~Session() { deadlines_->remove(*this); }

  asio::awaitable<void> run() {
    bool first = true;
    for (;;) {
      // Idle until the first byte of a request (leading empty lines are no
      // part of it), then a deadline for the rest of the head.
      expires_after(first ? config_->timeouts.head : config_->timeouts.keep_alive_idle);
      first = false;
      if (!co_await await_request_start()) break;
      expires_after(config_->timeouts.head);
      HeadParser parser;
      parser.header_limit(HEADER_LIMIT_BYTES);
      parser.body_limit(boost::none);  // the head is judged before any body limit applies
      auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser, use_tuple);
      if (ec) {
        co_await refuse_head(timed_out_ ? beast::error::timeout : ec);
        co_return;
      }
      if (!co_await handle(parser)) break;
    }
    close();
  }

 private:
  // Waits for a byte that is not part of an empty line before the request
  // line; false when the connection ended or timed out first.
  asio::awaitable<bool> await_request_start() {
    for (;;) {
      auto data = buffer_.data();
      const char* bytes = static_cast<const char*>(data.data());
      std::size_t skip = 0;
      while (skip < data.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
      buffer_.consume(skip);
      if (buffer_.size() > 0) co_return true;
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(16 * 1024), use_tuple);
      if (ec) co_return false;
      buffer_.commit(n);
      expires_after(config_->timeouts.head);
    }
  }

  // Answers a head that could not be read, when there is something to say.
  asio::awaitable<void> refuse_head(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() == boost::system::system_category() || ec == asio::error::eof) {
      close();
      co_return;
    }
    const bool too_large = ec == http::error::header_limit;
    Reply reply = too_large ? plain_text_reply(431, std::string(HEAD_TOO_LARGE_TEXT))
                            : plain_text_reply(400, std::string(MALFORMED_HEAD_TEXT));
    const RequestHead no_head;
    co_await send(std::move(reply), no_head, 11, false);
    co_await drain_and_close();
  }

  // Answers one request; false when the connection is to be closed.
  asio::awaitable<bool> handle(HeadParser& parser) {
    auto& request = parser.get();
    if (const PreparedAnswer* answer = prepared_->find(request, parser, *config_)) {
      if (answer->fd >= 0) co_return co_await send_file(answer->fd, answer->size);
      expires_after(config_->timeouts.send);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(answer->bytes), use_tuple);
      co_return !ec;
    }
    const RequestHead head = head_of(request, parser);
    const bool body_pending = !parser.is_done();
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();

    std::optional<std::string_view> refusal;
    if (version >= 11 && head.hosts.size() != 1) refusal = HOST_COUNT_TEXT;
    if (version < 11 && head.hosts.size() > 1) refusal = HOST_COUNT_TEXT;
    if (framing_ambiguous(request)) refusal = TRANSFER_CODING_TEXT;
    if (refusal) {
      Reply reply = plain_text_reply(400, std::string(*refusal));
      co_await send(std::move(reply), head, version, false);
      co_await drain_and_close();
      co_return false;
    }

    Plan plan = plan_request(head, *config_);
    switch (plan.kind) {
      case Plan::Kind::Answer:
        // A client waiting for "100 Continue" would only stall us: answer and close.
        if (body_pending && (expects_continue(request) || !co_await discard_body(parser))) {
          co_await send(plan.reply, head, version, false);
          co_await drain_and_close();
          co_return false;
        }
        co_return co_await send(plan.reply, head, version, keep_alive);
      case Plan::Kind::Reject:
        if (!body_pending) co_return co_await send(plan.reply, head, version, keep_alive);
        co_await send(plan.reply, head, version, false);
        co_await drain_and_close();
        co_return false;
      case Plan::Kind::ReadPayload:
        break;
    }

    if (body_pending && expects_continue(request)) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(CONTINUE_LINE), use_tuple);
      if (ec) co_return false;
    }
    http::request_parser<http::string_body> body_parser(std::move(parser));
    body_parser.body_limit(REQUEST_BODY_LIMIT_BYTES);
    if (body_pending) {
      expires_after(config_->timeouts.body);
      auto [ec, n] = co_await http::async_read(socket_, buffer_, body_parser, use_tuple);
      if (ec) {
        const BodyRejection rejection = ec == http::error::body_limit ? BodyRejection::body_too_large()
                                                                      : BodyRejection::body_unreadable(ec.message());
        co_await send(plain_text_reply(rejection.status, rejection.text), head, version, false);
        co_await drain_and_close();
        co_return false;
      }
    }
    // The operation may take long; the client is watched instead.
    deadlines_->expires_never(*this);
    std::optional<Reply> reply = co_await run_api(plan.route, body_parser.get().body());
    if (!reply) {
      close();  // the client hung up: nobody to answer
      co_return false;
    }
    co_return co_await send(std::move(*reply), head, version, keep_alive);
  }

  // The operation's reply, or nothing when the client hung up during a download.
  asio::awaitable<std::optional<Reply>> run_api(ApiRoute route, const std::string& body) {
    // The blocking work is built as a named object before the co_await: g++ 12
    // mishandles init-captured temporaries inside a co_await expression.
    std::function<OperationResult()> job;
    if (route == ApiRoute::Download) {
      auto payload = read_download_payload(body);
      if (!payload) co_return plain_text_reply(payload.error().status, payload.error().text);
      if (config_->operations.download_task) {
        std::string url = payload->firmwareUrl;
        auto download = config_->operations.download_task(std::move(url), state_);
        auto watch = watch_client();
        auto either = std::move(download) || std::move(watch);
        auto outcome = co_await std::move(either);
        if (outcome.index() != 0) co_return std::nullopt;
        const ApiAnswer answer = build_api_reply(std::get<0>(outcome));
        co_return json_reply(answer.http_status, answer.reply.to_json());
      }
      job = [operation = config_->operations.download, url = payload->firmwareUrl, state = state_] {
        return operation(url, *state);
      };
    } else {
      auto payload = read_flash_payload(body);
      if (!payload) co_return plain_text_reply(payload.error().status, payload.error().text);
      job = [operation = config_->operations.flash, ip = payload->ip, endpoint = payload->endpoint, state = state_] {
        return operation(ip, endpoint, *state);
      };
    }
    const OperationResult result = co_await runtime_.run_blocking(std::move(job));
    const ApiAnswer answer = build_api_reply(result);
    co_return json_reply(answer.http_status, answer.reply.to_json());
  }

  // Ends when the client closes its side or the connection fails. What it
  // sends meanwhile (a pipelined request) is kept for later; past a limit the
  // connection is no longer watched.
  asio::awaitable<void> watch_client() {
    while (buffer_.size() < AHEAD_LIMIT_BYTES) {
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(16 * 1024), use_tuple);
      if (ec) co_return;
      buffer_.commit(n);
    }
    // Waits until the operation's end cancels the wait.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
  }

  // Reads the rest of a request whose body no route needs, without keeping it.
  asio::awaitable<bool> discard_body(HeadParser& parser) {
    http::request_parser<http::buffer_body> sink(std::move(parser));
    sink.body_limit(boost::none);
    char scratch[16 * 1024];
    while (!sink.is_done()) {
      sink.get().body().data = scratch;
      sink.get().body().size = sizeof scratch;
      auto [ec, n] = co_await http::async_read(socket_, buffer_, sink, use_tuple);
      if (ec == http::error::need_buffer) continue;
      if (ec) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> send(Reply reply, const RequestHead& head, unsigned version, bool keep_alive) {
    Response response = make_response(reply, head, version, keep_alive, *config_);
    http::response_serializer<http::span_body<const char>> serializer(response);
    boost::system::error_code ec;
    expires_after(config_->timeouts.send);
    if (head.method == "HEAD") {
      // The headers GET would give, Content-Length included, and no body.
      std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, serializer, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(socket_, serializer, use_tuple);
    }
    co_return !ec && keep_alive;
  }

  // Sends a whole prepared answer from its file; false when it could not be
  // sent in the time an answer may take. The head is in the file too, and the
  // kernel marks all but the last piece of one sendfile call as "more to
  // come", so no cork is needed for full segments: setting and pulling one
  // around every answer cost a tenth of the large answers' rate.
  asio::awaitable<bool> send_file(int fd, std::size_t size) {
    boost::system::error_code ec;
    if (!socket_.non_blocking() && (socket_.non_blocking(true, ec), ec)) co_return false;
    expires_after(config_->timeouts.send);
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < size) {
      const ssize_t sent = ::sendfile(socket_.native_handle(), fd, &offset, size - static_cast<std::size_t>(offset));
      if (sent > 0) continue;
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
      auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
      if (wait_error) co_return false;
    }
    co_return true;
  }

  // Ends the connection after a reply that left part of the request unread:
  // stop sending, read what the peer still sends for a bounded time, close.
  asio::awaitable<void> drain_and_close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expires_after(CLOSE_DRAIN_TIME);
    char scratch[16 * 1024];
    std::size_t total = 0;
    while (total < CLOSE_DRAIN_BYTES) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
      total += n;
    }
    close();
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Past the deadline the socket is closed, as a timed-out stream's is:
  // what waits on it ends, and so does the connection.
  void expire() override {
    timed_out_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void expires_after(std::chrono::steady_clock::duration limit) { deadlines_->expires_after(*this, limit); }

  tcp::socket socket_;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<const PreparedAnswers> prepared_;
  std::shared_ptr<AppState> state_;
  kalo::shell::Runtime& runtime_;
  std::shared_ptr<Deadlines> deadlines_;
};

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                  std::shared_ptr<const PreparedAnswers> prepared, std::shared_ptr<AppState> state,
                                  kalo::shell::Runtime& runtime, std::shared_ptr<Deadlines> deadlines) {
  Session session(std::move(socket), std::move(config), std::move(prepared), std::move(state), runtime,
                  std::move(deadlines));
  co_await session.run();
}

}  // namespace

// Through the logging plug-in when the program has set it up; standard error otherwise.
void log_accept_error(std::string_view text) {
  if (!kalo::shell::log(kalo::shell::LogLevel::error, "kalo_updater::server", text)) kalo::console_error_line(text);
}

Operations firmware_operations() {
  return Operations{
      [](const std::string& url, AppState& state) { return core_download_firmware(url, state); },
      [](const std::string& ip, const std::string& endpoint, AppState& state) {
        return core_flash_device(ip, endpoint, state);
      },
      [](std::string url, std::shared_ptr<AppState> state) {
        return core_download_firmware_async(std::move(url), std::move(state));
      },
  };
}

ConnectionTimeouts default_connection_timeouts() {
  return {KEEP_ALIVE_IDLE_TIMEOUT, HEAD_READ_TIMEOUT, BODY_READ_TIMEOUT, SEND_TIMEOUT};
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

ServerConfig make_server_config(std::string host, unsigned short port) {
  const std::string suffix = ":" + std::to_string(port);
  ServerConfig config;
  config.host = std::move(host);
  config.port = port;
  config.allowed_origins = {"http://localhost" + suffix, "http://127.0.0.1" + suffix};
  config.allowed_hosts = {"localhost" + suffix, "127.0.0.1" + suffix};
  config.assets = generated_assets();
  config.operations = firmware_operations();
  return config;
}

asio::awaitable<void> init_server(std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime) {
  co_await serve(make_server_config(std::string(SERVER_HOST), SERVER_PORT), std::move(state), runtime);
}

asio::awaitable<void> serve(ServerConfig config, std::shared_ptr<AppState> state, kalo::shell::Runtime& runtime) {
  const std::string address = config.host + ":" + std::to_string(config.port);
  // Printed before binding, so it shows also when the port is taken.
  kalo::console_line(std::string(LISTENING_PREFIX) + address);

  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(config.host, ec);
  if (ec) {
    report_bind_failure("bind", address, ec);
    co_return;
  }
  const tcp::endpoint endpoint(ip, config.port);
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    report_bind_failure("open a socket to bind", address, ec);
    co_return;
  }
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    report_bind_failure("set SO_REUSEADDR to bind", address, ec);
    co_return;
  }
  if (acceptor.bind(endpoint, ec); ec) {
    report_bind_failure("bind", address, ec);
    co_return;
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    report_bind_failure("listen after binding", address, ec);
    co_return;
  }

  auto shared_config = std::make_shared<const ServerConfig>(std::move(config));
  auto prepared = std::make_shared<const PreparedAnswers>(*shared_config);
  // Connections are dealt round the single-thread contexts, each with the
  // time-outs of its own connections: no lock or queue is shared between
  // threads while requests are answered.
  const std::vector<asio::io_context*>& contexts = runtime.single_thread_contexts();
  if (contexts.empty()) co_return;  // the run time is ending
  std::vector<std::shared_ptr<Deadlines>> deadlines;
  for (asio::io_context* context : contexts) deadlines.push_back(std::make_shared<Deadlines>(*context));
  std::size_t next = 0;
  asio::steady_timer retry_timer(executor);
  for (;;) {
    const std::size_t index = next;
    auto [accept_error, socket] = co_await acceptor.async_accept(*contexts[index], use_tuple);
    if (accept_error) {
      if (caused_by_peer(accept_error)) continue;
      log_accept_error("accept error: " + error_text(accept_error));
      retry_timer.expires_after(ACCEPT_RETRY_DELAY);
      co_await retry_timer.async_wait(use_tuple);
      continue;
    }
    next = (next + 1) % contexts.size();
    // Answers go out in one write each; waiting for the peer's ACK of a
    // large answer's previous segment (Nagle) would only delay its tail.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(*contexts[index],
                   run_session(std::move(socket), shared_config, prepared, state, runtime, deadlines[index]),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       kalo::console_error_line(std::string("connection task failed: ") + e.what());
                     } catch (...) {
                       kalo::console_error_line("connection task failed");
                     }
                   });
  }
}

}  // namespace kalo::updater::server
