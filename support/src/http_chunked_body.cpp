/*
 * Checks an undecoded chunked body one byte at a time through a state machine and keeps none of
 * its bytes. read() hands chunk data straight back as a view into the caller's input and sends
 * every framing byte (size lines, extensions, line ends, trailers) to take(), which moves at_ on
 * or sets it to failed. end_of_size_line() turns the collected hex size into chunk data, or into
 * the trailer section when the size is zero. state() folds the inner positions into four outward
 * states, and any byte after the last line marks the body as beyond its end.
 */
#include "http_chunked_body.hpp"

#include <algorithm>

#include "kalo/support/ascii.hpp"
#include "kalo/support/hex.hpp"

namespace kalo::http::detail {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// A byte of a field value or a quoted string: visible ASCII, blanks and
// bytes above ASCII; no other control byte.
bool is_text(unsigned char c) { return is_blank(c) || (c >= 0x21 && c != 0x7f); }

}  // namespace

ChunkedBody::State ChunkedBody::state() const {
  switch (at_) {
    case At::done:
      return State::ended;
    case At::failed:
      return State::malformed;
    case At::beyond:
      return State::beyond_end;
    default:
      return State::more;
  }
}

ChunkedBody::Step ChunkedBody::read(std::string_view input) {
  std::size_t i = 0;
  while (i < input.size()) {
    // Both states use up the whole input, so a caller that loops until its input is empty still
    // finishes.
    if (at_ == At::failed || at_ == At::beyond) return {input.size(), {}};
    if (at_ == At::done) {
      // One byte past the last line is enough to know the body ran over, so the rest of this input
      // is counted as used and not looked at.
      at_ = At::beyond;
      return {input.size(), {}};
    }
    if (at_ == At::data) {
      // With left_ at 10 and 4 bytes left, piece is 4, left_ becomes 6 and at_ stays data. The
      // call returns at once, so each call yields at most one piece of data.
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size() - i));
      left_ -= piece;
      if (left_ == 0) at_ = At::data_end;
      return {i + piece, input.substr(i, piece)};
    }
    take(static_cast<unsigned char>(input[i]));
    ++i;
  }
  // Every byte read here was framing, so there is no data to pass on.
  return {i, {}};
}

void ChunkedBody::end_of_size_line() {
  if (!digits_) {
    at_ = At::failed;
    return;
  }
  // Clearing digits_ and size_ lets the next size line start from nothing.
  left_ = size_;
  at_ = size_ == 0 ? At::trailer_start : At::data;
  digits_ = false;
  size_ = 0;
}

void ChunkedBody::take(unsigned char c) {
  const bool line_end = c == '\n';
  switch (at_) {
    case At::size: {
      const int digit = hex_value(static_cast<char>(c));
      if (digit >= 0) {
        // Leading zeros are fine; a size past 64 bits is no size.
        if (size_ > (UINT64_MAX >> 4)) {
          at_ = At::failed;
          return;
        }
        size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
        digits_ = true;
        return;
      }
      // A non-hex byte before any digit breaks the coding. After digits, the same byte is judged
      // again as the rest of the size line.
      if (!digits_) break;
      at_ = At::extension_space;
      take(c);
      return;
    }
    case At::extension_space:
      if (is_blank(c)) return;
      if (c == ';') {
        at_ = At::extension_start;
        return;
      }
      if (c == '\r') {
        at_ = At::size_line_cr;
        return;
      }
      if (line_end) {
        end_of_size_line();
        return;
      }
      break;
    case At::extension_start:
      if (is_blank(c)) return;
      if (is_token_char(static_cast<char>(c))) {
        at_ = At::extension_name;
        return;
      }
      break;
    case At::extension_name:
      if (is_token_char(static_cast<char>(c))) return;
      // The first byte after an extension name is judged as one of the blanks that follow the
      // name.
      [[fallthrough]];
    case At::name_space:
      if (is_blank(c)) {
        at_ = At::name_space;
        return;
      }
      if (c == '=') {
        at_ = At::value_start;
        return;
      }
      at_ = At::extension_space;
      take(c);
      return;
    case At::value_start:
      if (is_blank(c)) return;
      if (c == '"') {
        at_ = At::quoted_value;
        return;
      }
      if (is_token_char(static_cast<char>(c))) {
        at_ = At::token_value;
        return;
      }
      break;
    case At::token_value:
      if (is_token_char(static_cast<char>(c))) return;
      at_ = At::extension_space;
      take(c);
      return;
    case At::quoted_value:
      if (c == '"') {
        at_ = At::extension_space;
        return;
      }
      if (c == '\\') {
        at_ = At::quoted_escape;
        return;
      }
      if (is_text(c)) return;
      break;
    case At::quoted_escape:
      if (is_text(c)) {
        at_ = At::quoted_value;
        return;
      }
      break;
    case At::size_line_cr:
      if (line_end) {
        end_of_size_line();
        return;
      }
      break;
    case At::data_end:
      if (c == '\r') {
        at_ = At::data_end_cr;
        return;
      }
      if (line_end) {
        at_ = At::size;
        return;
      }
      break;
    case At::data_end_cr:
      if (line_end) {
        at_ = At::size;
        return;
      }
      break;
    case At::trailer_start:
      if (c == '\r') {
        at_ = At::final_cr;
        return;
      }
      if (line_end) {
        at_ = At::done;
        return;
      }
      // A folded line is only allowed after a field line. A blank as the first byte of the trailer
      // section breaks the coding.
      if (is_blank(c) && trailer_field_) {
        at_ = At::trailer_value;  // a folded line goes on with the field before
        return;
      }
      if (is_token_char(static_cast<char>(c))) {
        at_ = At::trailer_name;
        return;
      }
      break;
    case At::trailer_name:
      if (is_token_char(static_cast<char>(c))) return;
      if (c == ':') {
        trailer_field_ = true;
        at_ = At::trailer_value;
        return;
      }
      break;
    case At::trailer_value:
      if (c == '\r') {
        at_ = At::trailer_cr;
        return;
      }
      if (line_end) {
        at_ = At::trailer_start;
        return;
      }
      if (is_text(c)) return;
      break;
    case At::trailer_cr:
      if (line_end) {
        at_ = At::trailer_start;
        return;
      }
      break;
    case At::final_cr:
      if (line_end) {
        at_ = At::done;
        return;
      }
      break;
    case At::data:
    case At::done:
    case At::failed:
    case At::beyond:
      return;  // read() handles these
  }
  // Every case that breaks instead of returning ends here.
  at_ = At::failed;
}

}  // namespace kalo::http::detail
