#include "http_response_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <utility>

#include "kalo/support/ascii.hpp"

namespace kalo::http::detail {
namespace {

namespace beast = boost::beast;

// Above what libcurl keeps of a head itself, so the limit is never ours alone;
// it only bounds what is held here.
constexpr std::size_t kHeadLimit = 1024 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The elements of a field's list value, each without its blanks, empty ones
// left out (a recipient takes "a, , b" and "a," as "a, b" and "a").
template <class Each>
void for_each_element(std::string_view value, Each&& each) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) each(element);
  }
}

// The name of a field line: what comes before its colon.
std::string_view field_name(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? line : line.substr(0, colon);
}

}  // namespace

void ResponseHead::reset() { *this = ResponseHead(); }

ResponseHead::Take ResponseHead::refuse(std::string why) {
  fault_ = std::move(why);
  return Take::malformed;
}

ResponseHead::Take ResponseHead::take(std::string_view line) {
  // libcurl hands whole lines; anything else is a line it cut.
  if (line.empty() || line.back() != '\n') return refuse("a head line without its end");
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text_.size() + line.size() + 2 > kHeadLimit) return refuse("a head too large");
  const bool first = text_.empty();
  if (first && line.empty()) return refuse("an empty status line");

  // A recipient may take a bare LF for the end of a line; the parser below
  // wants CRLF, so every line is given one.
  const std::size_t start = text_.size();
  text_.append(line);
  text_.append("\r\n");
  if (first) {
    const bool http1 = line.size() >= 12 && line.starts_with("HTTP/1.") && is_digit(line[7]) && line[8] == ' ';
    // A higher minor version of HTTP/1 is read as 1.1.
    if (http1 && line[7] >= '2') text_[7] = '1';
    // The reason phrase is of no use to a client, and its blank before it may
    // be missing too; the parser below wants that blank.
    if (http1 && line.size() == 12 && is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11])) {
      text_.insert(12, 1, ' ');
    }
    return Take::more;
  }
  if (line.empty()) return judge();
  if (line.front() == ' ' || line.front() == '\t') {
    // libcurl reads a length or a coding from its first line only: a folded
    // one would frame the body one way there and another way here.
    if (ascii_iequals(last_name_, "Content-Length") || ascii_iequals(last_name_, "Transfer-Encoding")) {
      return refuse("a folded " + last_name_ + " field");
    }
    return Take::more;
  }
  last_name_ = std::string(field_name(std::string_view(text_).substr(start, line.size())));
  return Take::more;
}

ResponseHead::Take ResponseHead::judge() {
  namespace http = beast::http;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(text_.data(), text_.size()), ec);
  if (ec) return refuse(ec.message());
  if (!parser.is_header_done() || used != text_.size()) return refuse("a head that does not end at its empty line");

  const auto& message = parser.get();
  bool coded = false;  // a Transfer-Encoding field came, maybe of empty elements alone
  int codings = 0;
  bool only_chunked = true;
  for (const auto& field : message) {
    if (ascii_iequals(field.name_string(), "Transfer-Encoding")) {
      coded = true;
      for_each_element(field.value(), [&](std::string_view coding) {
        ++codings;
        only_chunked = only_chunked && ascii_iequals(coding, "chunked");
      });
    } else if (ascii_iequals(field.name_string(), "Location") && location_.empty()) {
      location_ = std::string(field.value());
    }
  }
  if (coded) {
    if (message.version() != 11) return refuse("Transfer-Encoding in an HTTP/1.0 response");
    // No other coding was offered, and libcurl would leave any other in the
    // body (and then read it to the close).
    if (codings != 1 || !only_chunked || !parser.chunked()) return refuse("a transfer coding other than chunked");
    chunked_ = true;
  } else if (auto length = parser.content_length()) {
    content_length_ = *length;
  }
  status_ = message.result_int();
  return Take::ended;
}

}  // namespace kalo::http::detail
