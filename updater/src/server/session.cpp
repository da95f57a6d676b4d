#include "session.hpp"

#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "body.hpp"
#include "framing.hpp"
#include "reply.hpp"
#include "kalo/support/file_io.hpp"

namespace kalo::updater::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// After an early rejection the rest of the request is read and thrown away for
// at most this long, so closing does not reset the connection under the reply.
constexpr auto CLOSE_DRAIN_TIME = std::chrono::seconds(2);
constexpr std::size_t CLOSE_DRAIN_BYTES = 4 * REQUEST_BODY_LIMIT_BYTES;
constexpr std::size_t HEADER_LIMIT_BYTES = 64 * 1024;
// Bytes a client may send ahead (a pipelined request) while its download runs.
constexpr std::size_t AHEAD_LIMIT_BYTES = 64 * 1024;

constexpr std::string_view MALFORMED_HEAD_TEXT = "400 Bad Request: malformed request head";
constexpr std::string_view HOST_COUNT_TEXT = "400 Bad Request: an HTTP/1.1 request needs exactly one Host header";
constexpr std::string_view TRANSFER_CODING_TEXT = "400 Bad Request: unsupported transfer coding";
constexpr std::string_view HEAD_TOO_LARGE_TEXT = "431 Request Header Fields Too Large";
constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";
// Sent to a client whose end of file arrived while its download runs: see await_hang_up.
constexpr std::string_view PROCESSING_LINE = "HTTP/1.1 102 Processing\r\n\r\n";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How far one round of sendfile() calls got.
enum class SendRound { done, would_block, failed };

// Sends the file from offset until size bytes are out, the socket takes no
// more for now, or sending fails. sendfile() raises SIGPIPE on a connection
// the peer closed; the guard is held only here, never across a wait.
SendRound send_until_blocked(int socket, int fd, off_t& offset, std::size_t size) {
  const SigpipeBlock guard;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t sent = ::sendfile(socket, fd, &offset, size - static_cast<std::size_t>(offset));
    if (sent > 0) continue;
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return SendRound::failed;
    return SendRound::would_block;
  }
  return SendRound::done;
}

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
      if (answer->fd) co_return co_await send_file(answer->fd.get(), answer->size);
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
    std::optional<Reply> reply = co_await run_api(plan.route, body_parser.get().body(), version);
    if (!reply) {
      close();  // the client hung up: nobody to answer
      co_return false;
    }
    // A client that has ended its side sends no further request: the answer
    // is its last, and waiting for another would hold the connection for the
    // whole idle time.
    co_return co_await send(std::move(*reply), head, version, keep_alive && !peer_done_);
  }

  // The operation's reply, or nothing when the client hung up during a download.
  asio::awaitable<std::optional<Reply>> run_api(ApiRoute route, const std::string& body, unsigned version) {
    if (route == ApiRoute::Download) {
      auto payload = read_download_payload(body);
      if (!payload) co_return plain_text_reply(payload.error().status, payload.error().text);
      std::string url = payload->firmwareUrl;
      auto download = config_->operations.download_task(std::move(url), state_);
      auto watch = watch_client(version >= 11);
      auto either = std::move(download) || std::move(watch);
      auto outcome = co_await std::move(either);
      if (outcome.index() != 0) co_return std::nullopt;
      const ApiAnswer answer = build_api_reply(std::get<0>(outcome));
      co_return json_reply(answer.http_status, answer.reply.to_json());
    }
    auto payload = read_flash_payload(body);
    if (!payload) co_return plain_text_reply(payload.error().status, payload.error().text);
    // The blocking work is built as a named object before the co_await: g++ 12
    // mishandles init-captured temporaries inside a co_await expression.
    std::function<OperationResult()> job = [operation = config_->operations.flash, ip = payload->ip,
                                            endpoint = payload->endpoint, state = state_] {
      return operation(ip, endpoint, *state);
    };
    const OperationResult result = co_await runtime_.run_blocking(std::move(job));
    const ApiAnswer answer = build_api_reply(result);
    co_return json_reply(answer.http_status, answer.reply.to_json());
  }

  // Ends when the client has hung up or the connection fails. What it sends
  // meanwhile (a pipelined request) is kept for later; past a limit the
  // connection is no longer watched. An end of file that arrives as the
  // operation ends is noted, since the read that took it is not repeated.
  asio::awaitable<void> watch_client(bool interim_allowed) {
    while (buffer_.size() < AHEAD_LIMIT_BYTES) {
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(16 * 1024), use_tuple);
      if (ec == asio::error::eof) {
        peer_done_ = true;
        co_await await_hang_up(interim_allowed);
        co_return;
      }
      if (ec) co_return;
      buffer_.commit(n);
    }
    co_await wait_forever();
  }

  // After the client's end of file: a client that only shut its sending side
  // still waits for the answer, one that closed its socket is gone. Only
  // sending tells them apart (a closed socket answers data with a reset), and
  // an interim answer is what may be sent before the final one; an HTTP/1.0
  // client may get none, so it is simply answered when the operation ends.
  asio::awaitable<void> await_hang_up(bool interim_allowed) {
    if (!interim_allowed) {
      co_await wait_forever();
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(PROCESSING_LINE), use_tuple);
    if (ec) co_return;
    // Ends with the reset, or when the operation's end cancels the wait.
    co_await socket_.async_wait(tcp::socket::wait_error, use_tuple);
  }

  // Waits until the operation's end cancels the wait.
  asio::awaitable<void> wait_forever() {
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
    for (;;) {
      const SendRound round = send_until_blocked(socket_.native_handle(), fd, offset, size);
      if (round == SendRound::done) co_return true;
      if (round == SendRound::failed) co_return false;
      auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
      if (wait_error) co_return false;
    }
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
  bool peer_done_ = false;  // the client's end of file was read
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<const PreparedAnswers> prepared_;
  std::shared_ptr<AppState> state_;
  kalo::shell::Runtime& runtime_;
  std::shared_ptr<Deadlines> deadlines_;
};

}  // namespace

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                  std::shared_ptr<const PreparedAnswers> prepared, std::shared_ptr<AppState> state,
                                  kalo::shell::Runtime& runtime, std::shared_ptr<Deadlines> deadlines) {
  Session session(std::move(socket), std::move(config), std::move(prepared), std::move(state), runtime,
                  std::move(deadlines));
  co_await session.run();
}

}  // namespace kalo::updater::server
