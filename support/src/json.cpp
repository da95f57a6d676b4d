/*
 * Reads JSON text into Value trees, or lets a caller step through it one token at a time, and
 * writes Values back to compact text. The Reader walks a string_view byte by byte and keeps a line
 * and column for error messages, plus a stack of open frames that records whether each object or
 * array still awaits its first member. Callers can stream through begin_object, next_key, colon,
 * begin_array, next_element, finish_array, read_string and skip_value, or take a whole tree with
 * read_value. parse runs read_value and then refuses anything after it except blanks. Writing
 * visits the Value's variant storage, and quote escapes strings for the output.
 */
#include "kalo/support/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "kalo/support/hex.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/utf8.hpp"

namespace kalo::json {

namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Roughly the power of ten of a well-formed number: positive for numbers of at
// least 1, zero or negative below. Tells overflow from underflow when a number
// does not fit a double.
long long decimal_magnitude(std::string_view text) {
  // Assumes text that number_text accepted. "1e400" gives 1 integer digit plus 400 = 401
  // (overflow), "0.00012" gives -3 leading fraction zeros, and "1e-400" gives 1 - 400 = -399
  // (underflow).
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (text[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading_fraction_zeros;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    // A digit always follows the sign in well-formed text. The exponent is capped at 10^9, so a
    // long run of digits cannot overflow long long.
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // An all-zero mantissa such as "0.0e999" counts as zero whatever its exponent.
  if (!seen_nonzero) return 0;
  return (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
}

std::string format_double(double d) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
  // If to_chars fails the text stays empty.
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  // Adds ".0" so a double reads as floating point in messages: 3.0 formats as "3" and becomes
  // "3.0", while "1e+20" and "0.5" are left alone.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": nan and inf stay as they are
  return text;
}

// How a found value is named in "invalid type" messages.
std::string describe(const Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(double d) const { return "floating point `" + format_double(d) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + kalo::quoted(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.storage());
}

void write_to(std::string& out, const Value& value);

struct Writer {
  std::string& out;
  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { out += std::to_string(i); }
  void operator()(std::uint64_t u) const { out += std::to_string(u); }
  // Unlike format_double, no ".0" is added, so a whole double such as 2.0 is written "2" and parse
  // reads it back as an integer.
  void operator()(double d) const {
    // JSON has no text for these; null is what a reader can take back.
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
    out.append(buffer.data(), ec == std::errc() ? end : buffer.data());
  }
  void operator()(const std::string& s) const { out += quote(s); }
  void operator()(const Array& a) const {
    out += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ',';
      write_to(out, a[i]);
    }
    out += ']';
  }
  void operator()(const Object& o) const {
    out += '{';
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i > 0) out += ',';
      // Members are written in stored order, and duplicate keys are written each time.
      out += quote(o[i].first);
      out += ':';
      write_to(out, o[i].second);
    }
    out += '}';
  }
};

void write_to(std::string& out, const Value& value) { std::visit(Writer{out}, value.storage()); }

}  // namespace

std::string Error::text() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// ---- Value ----

bool Value::is_number() const {
  return std::holds_alternative<std::int64_t>(storage_) || std::holds_alternative<std::uint64_t>(storage_) ||
         std::holds_alternative<double>(storage_);
}

std::optional<double> Value::as_double() const {
  // int64 and uint64 values above 2^53 may round to the nearest double.
  if (auto* i = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&storage_)) return *d;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_int64() const {
  if (auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) {
    // A uint64 above INT64_MAX gives nullopt, and a double gives nullopt even when it is whole.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// Linear scan in member order, so with duplicate keys the first one wins. Returns nullptr for a
// value that is not an object.
const Value* Value::find(std::string_view key) const {
  const auto* object = as_object();
  if (object == nullptr) return nullptr;
  for (const auto& [name, value] : *object) {
    if (name == key) return &value;
  }
  return nullptr;
}

// ---- Reader ----

Reader::Reader(std::string_view input, std::size_t nesting_limit) : input_(input), nesting_limit_(nesting_limit) {}

// Precondition: not at the end. pos_ names the last byte consumed, with columns counted in bytes,
// so a multi-byte UTF-8 character advances the column by several.
void Reader::consume() {
  if (input_[offset_] == '\n') {
    ++pos_.line;
    pos_.column = 0;
  } else {
    ++pos_.column;
  }
  ++offset_;
}

std::optional<char> Reader::peek() {
  while (!at_end() && is_blank(next_byte())) consume();
  if (at_end()) return std::nullopt;
  return next_byte();
}

Error Reader::error_at_next(std::string message) const {
  Position at = pos_;
  // Points one column past pos_, at the byte not yet consumed; error_here points at pos_ itself.
  if (!at_end()) ++at.column;
  return Error{std::move(message), at};
}

// With nesting_limit 3: an empty stack gives 0+1 < 3 and opens, one frame gives 2 < 3 and opens,
// two frames give 3 and are refused. A limit of 0 or 1 refuses every container.
JsonStatus Reader::open(Frame kind) {
  // The value that opens level nesting_limit is refused, so nesting_limit - 1
  // levels are the most that is read.
  if (frames_.size() + 1 >= nesting_limit_) return Failure{error_at_next(std::string(RECURSION_LIMIT))};
  consume();
  // first = true lets the next next_key or next_element accept a member without a comma before it.
  frames_.push_back(OpenFrame{kind, true});
  return Unit{};
}

JsonStatus Reader::begin_object() {
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_VALUE))};
  if (*c != '{') return Failure{error_at_next(std::string(EXPECTED_VALUE))};
  return open(Frame::InObject);
}

Result<std::optional<std::string>, Error> Reader::next_key() {
  // Precondition: the innermost frame is an object, opened by begin_object or open.
  OpenFrame& frame = frames_.back();
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_OBJECT))};
  // Closes the object either right after '{' (an empty object) or after a member.
  if (*c == '}') {
    consume();
    frames_.pop_back();
    return std::optional<std::string>{};
  }
  // Every member after the first must be preceded by a comma, and a comma directly before '}' is
  // refused.
  if (!frame.first) {
    if (*c != ',') return Failure{error_at_next(std::string(EXPECTED_OBJECT_COMMA))};
    consume();
    c = peek();
    if (!c) return Failure{error_here(std::string(EOF_OBJECT))};
    if (*c == '}') return Failure{error_at_next(std::string(TRAILING_COMMA))};
  }
  frame.first = false;
  // Keys are decoded with the same escape rules as string values.
  if (*c != '"') return Failure{error_at_next(std::string(KEY_MUST_BE_STRING))};
  consume();
  auto key = string_after_quote();
  if (!key) return Failure{std::move(key).error()};
  return std::optional<std::string>{std::move(key).value()};
}

JsonStatus Reader::colon() {
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_OBJECT))};
  if (*c != ':') return Failure{error_at_next(std::string(EXPECTED_COLON))};
  consume();
  return Unit{};
}

JsonStatus Reader::begin_array() {
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_VALUE))};
  if (*c != '[') return Failure{error_at_next(std::string(EXPECTED_VALUE))};
  return open(Frame::InArray);
}

// Returns true when an element follows; the caller must then read or skip exactly one value before
// calling again.
Result<bool, Error> Reader::next_element() {
  OpenFrame& frame = frames_.back();
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_LIST))};
  if (*c == ']') {
    consume();
    frames_.pop_back();
    return false;
  }
  if (!frame.first) {
    if (*c != ',') return Failure{error_at_next(std::string(EXPECTED_LIST_COMMA))};
    consume();
    c = peek();
    if (!c) return Failure{error_here(std::string(EOF_LIST))};
    if (*c == ']') return Failure{error_at_next(std::string(TRAILING_COMMA))};
  }
  frame.first = false;
  return true;
}

// For a caller that has read a fixed number of elements and expects the array to close. A comma
// before ']' is a trailing comma, and any other byte, including a further element or the end right
// after a comma, counts as trailing characters.
JsonStatus Reader::finish_array() {
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_LIST))};
  if (*c == ']') {
    consume();
    frames_.pop_back();
    return Unit{};
  }
  if (*c == ',') {
    consume();
    c = peek();
    if (c && *c == ']') return Failure{error_at_next(std::string(TRAILING_COMMA))};
  }
  return Failure{error_at_next(std::string(TRAILING_CHARACTERS))};
}

Result<std::string, Error> Reader::read_string(std::string_view expected) {
  auto c = peek();
  if (c && *c == '"') {
    consume();
    return string_after_quote();
  }
  return Failure{unexpected_value(expected)};
}

// For a scalar the scalar is read so it can be named, for example "invalid type: integer `5`,
// expected …"; this consumes it, and error_here then points at its last byte. A malformed scalar
// returns its own syntax error. Containers are named from their first byte alone and are not
// consumed.
Error Reader::unexpected_value(std::string_view expected) {
  auto c = peek();
  if (!c) return error_here(std::string(EOF_VALUE));
  std::string found;
  if (*c == '{') {
    found = "map";
  } else if (*c == '[') {
    found = "sequence";
  } else {
    auto value = scalar();
    if (!value) return std::move(value).error();
    Error error = error_here("invalid type: " + describe(*value) + ", expected " + std::string(expected));
    error.kind = Error::Kind::Type;
    return error;
  }
  Error error = error_at_next("invalid type: " + found + ", expected " + std::string(expected));
  error.kind = Error::Kind::Type;
  return error;
}

// "nul" at the end of input gives the EOF error, and "nulL" gives expected ident. Bytes after the
// literal are not checked here; at top level parse refuses them.
JsonStatus Reader::literal(std::string_view rest) {
  // The first letter has been consumed.
  for (char expected : rest) {
    if (at_end()) return Failure{error_here(std::string(EOF_VALUE))};
    if (next_byte() != expected) return Failure{error_at_next(std::string(EXPECTED_IDENT))};
    consume();
  }
  return Unit{};
}

Result<std::string, Error> Reader::string_after_quote() {
  std::string out;
  for (;;) {
    if (at_end()) return Failure{error_here(std::string(EOF_STRING))};
    const char c = next_byte();
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      consume();
      return out;
    }
    // Consumed before the error so that error_here points at the control byte itself.
    if (u < 0x20) {
      consume();
      return Failure{error_here(std::string(CONTROL_CHARACTER))};
    }
    if (c != '\\') {
      const std::size_t length = kalo::utf8_sequence_length(input_, offset_);
      // A sequence that utf8_sequence_length does not accept is refused; accepted bytes are copied
      // unchanged.
      if (length == 0) {
        consume();
        return Failure{error_here(std::string(INVALID_CODE_POINT))};
      }
      out.append(input_.substr(offset_, length));
      for (std::size_t i = 0; i < length; ++i) consume();
      continue;
    }
    consume();
    if (at_end()) return Failure{error_here(std::string(EOF_STRING))};
    const char escape = next_byte();
    consume();
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits, giving at most 0xFFFF. A non-hex byte is consumed before
        // it is refused so that the error points at it.
        auto hex4 = [this]() -> Result<std::uint32_t, Error> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return Failure{error_here(std::string(EOF_STRING))};
            const int h = hex_value(next_byte());
            consume();
            if (h < 0) return Failure{error_here(std::string(INVALID_ESCAPE))};
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return Failure{std::move(first).error()};
        std::uint32_t cp = *first;
        // A low surrogate with no high surrogate before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Failure{error_here(std::string(LONE_SURROGATE))};
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (input_.substr(offset_, 2) != "\\u") {
            if (at_end()) return Failure{error_here(std::string(EOF_STRING))};
            return Failure{error_here(std::string(UNEXPECTED_END_OF_HEX))};
          }
          consume();
          consume();
          auto second = hex4();
          if (!second) return Failure{std::move(second).error()};
          if (*second < 0xDC00 || *second > 0xDFFF) return Failure{error_here(std::string(LONE_SURROGATE))};
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return Failure{error_here(std::string(INVALID_ESCAPE))};
    }
  }
}

// Precondition: the next byte is '-' or a digit, as scalar checks. Copies the number's text after
// checking the grammar: "01", "1.e5" and "1e" are refused, and "1." at the end of input gives the
// EOF error.
JsonStatus Reader::number_text(std::string& text) {
  auto take = [&] {
    text += next_byte();
    consume();
  };
  if (next_byte() == '-') take();
  if (at_end()) return Failure{error_here(std::string(EOF_VALUE))};
  if (next_byte() == '0') {
    take();
    if (!at_end() && is_digit(next_byte())) return Failure{error_at_next(std::string(INVALID_NUMBER))};
  } else if (is_digit(next_byte())) {
    while (!at_end() && is_digit(next_byte())) take();
  } else {
    return Failure{error_at_next(std::string(INVALID_NUMBER))};
  }
  if (!at_end() && next_byte() == '.') {
    take();
    if (at_end()) return Failure{error_here(std::string(EOF_VALUE))};
    if (!is_digit(next_byte())) return Failure{error_at_next(std::string(INVALID_NUMBER))};
    while (!at_end() && is_digit(next_byte())) take();
  }
  if (!at_end() && (next_byte() == 'e' || next_byte() == 'E')) {
    take();
    if (!at_end() && (next_byte() == '+' || next_byte() == '-')) take();
    if (at_end()) return Failure{error_here(std::string(EOF_VALUE))};
    if (!is_digit(next_byte())) return Failure{error_at_next(std::string(INVALID_NUMBER))};
    while (!at_end() && is_digit(next_byte())) take();
  }
  return Unit{};
}

Result<Value, Error> Reader::number_value() {
  std::string text;
  if (auto status = number_text(text); !status) return Failure{std::move(status).error()};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Text with no fraction or exponent is tried as an integer: negative text as int64 and other
  // text as uint64, so "-0" becomes int64 0. Text that overflows either type, such as
  // "18446744073709551616" (2^64), falls through to double.
  const bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    if (text[0] == '-') {
      std::int64_t i = 0;
      if (auto [p, ec] = std::from_chars(begin, end, i); ec == std::errc() && p == end) return Value(i);
    } else {
      std::uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(begin, end, u); ec == std::errc() && p == end) return Value(u);
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(begin, end, d);
  // from_chars reports overflow and underflow alike, so decimal_magnitude tells them apart.
  // "1e400" is refused, while "-1e-400" becomes -0.0, keeping its sign.
  if (ec == std::errc::result_out_of_range) {
    // Underflow goes to zero as in every JSON reader; only overflow is refused.
    if (decimal_magnitude(text) > 0) return Failure{error_here(std::string(NUMBER_OUT_OF_RANGE))};
    return Value(text[0] == '-' ? -0.0 : 0.0);
  }
  if (ec != std::errc() || p != end || !std::isfinite(d)) return Failure{error_here(std::string(NUMBER_OUT_OF_RANGE))};
  return Value(d);
}

Result<Value, Error> Reader::scalar() {
  // Precondition: not at the end; every caller has peeked first.
  const char c = next_byte();
  switch (c) {
    case 'n':
      consume();
      if (auto s = literal("ull"); !s) return Failure{std::move(s).error()};
      return Value(nullptr);
    case 't':
      consume();
      if (auto s = literal("rue"); !s) return Failure{std::move(s).error()};
      return Value(true);
    case 'f':
      consume();
      if (auto s = literal("alse"); !s) return Failure{std::move(s).error()};
      return Value(false);
    case '"': {
      consume();
      auto s = string_after_quote();
      if (!s) return Failure{std::move(s).error()};
      return Value(std::move(s).value());
    }
    default:
      if (c == '-' || is_digit(c)) return number_value();
      return Failure{error_at_next(std::string(EXPECTED_VALUE))};
  }
}

// Traced on "[1,{}]": '[' opens a frame, next_element allows 1, the comma allows '{', whose
// next_key finds '}' and pops. With need_value false the loop then goes back to the array, where
// ']' pops it, and the stack is at base again.
JsonStatus Reader::skip_value() {
  // Iterative so that the nesting limit, not the stack, bounds what is read.
  const std::size_t base = frames_.size();
  bool need_value = true;
  for (;;) {
    if (need_value) {
      auto c = peek();
      if (!c) return Failure{error_here(std::string(EOF_VALUE))};
      if (*c == '{') {
        if (auto s = open(Frame::InObject); !s) return s;
      } else if (*c == '[') {
        if (auto s = open(Frame::InArray); !s) return s;
      } else {
        if (auto v = scalar(); !v) return Failure{std::move(v).error()};
      }
    }
    // Back at the depth where the skip began, so the whole value has been read.
    if (frames_.size() == base) return Unit{};
    if (frames_.back().kind == Frame::InObject) {
      auto key = next_key();
      if (!key) return Failure{std::move(key).error()};
      // The '}' has closed the object; no value follows, so the loop goes straight back to the
      // enclosing frame.
      if (!key->has_value()) {
        need_value = false;
        continue;
      }
      if (auto s = colon(); !s) return s;
    } else {
      auto more = next_element();
      if (!more) return Failure{std::move(more).error()};
      if (!*more) {
        need_value = false;
        continue;
      }
    }
    need_value = true;
  }
}

// Recurses once per level, and open's nesting limit bounds that depth. Object members keep input
// order and duplicate keys.
Result<Value, Error> Reader::read_value() {
  auto c = peek();
  if (!c) return Failure{error_here(std::string(EOF_VALUE))};
  if (*c == '{') {
    if (auto s = begin_object(); !s) return Failure{std::move(s).error()};
    Object object;
    for (;;) {
      auto key = next_key();
      if (!key) return Failure{std::move(key).error()};
      // An empty optional means the closing brace came.
      if (!key->has_value()) return Value(std::move(object));
      if (auto s = colon(); !s) return Failure{std::move(s).error()};
      auto member = read_value();
      if (!member) return member;
      object.emplace_back(std::move(**key), std::move(member).value());
    }
  }
  if (*c == '[') {
    if (auto s = begin_array(); !s) return Failure{std::move(s).error()};
    Array array;
    for (;;) {
      auto more = next_element();
      if (!more) return Failure{std::move(more).error()};
      if (!*more) return Value(std::move(array));
      auto element = read_value();
      if (!element) return element;
      array.push_back(std::move(element).value());
    }
  }
  return scalar();
}

Result<Value, Error> parse(std::string_view text, std::size_t nesting_limit) {
  Reader reader(text, nesting_limit);
  auto value = reader.read_value();
  if (!value) return value;
  // Blanks after the value are allowed because peek skips them; empty input has already failed
  // with "EOF while parsing a value".
  if (reader.peek()) return Failure{reader.error_at_next(std::string(TRAILING_CHARACTERS))};
  return value;
}

// ---- Writer ----

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          std::array<char, 7> buffer{};
          std::snprintf(buffer.data(), buffer.size(), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buffer.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kalo::json
