// A response head as libcurl hands it to the header callback, one line at a
// time, judged by the message syntax of HTTP/1.1 once its empty line has come.
// libcurl itself takes heads that are broken (a status line it cannot read,
// lengths it reads leniently, a transfer coding it ignores), and a body framed
// by a head read one way by libcurl and another way here would be taken cut or
// with its chunk framing; so only heads whose framing both read alike pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalo::http::detail {

class ResponseHead {
 public:
  enum class Take {
    more,       // the head goes on
    ended,      // its empty line came and the head is sound
    malformed,  // see fault()
  };

  // The next line, with its line end as received.
  Take take(std::string_view line);
  // Ready for the next head of the same request (after an interim answer).
  void reset();

  bool started() const { return !text_.empty(); }
  // Of a head that ended.
  long status() const { return status_; }
  const std::string& location() const { return location_; }  // the first non-empty Location
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }
  // Why the head was refused, in a few words.
  const std::string& fault() const { return fault_; }

 private:
  Take refuse(std::string why);
  Take judge();

  std::string text_;       // the head so far, every line ended by CRLF
  std::string last_name_;  // the field name of the last field line, for folds
  long status_ = 0;
  std::string location_;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  std::string fault_;
};

}  // namespace kalo::http::detail
