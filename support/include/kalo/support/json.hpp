// A strict JSON reader and a compact JSON writer.
//
// The reader is a pull reader over bytes: the caller walks objects and arrays
// member by member and decides what each value must be, so that a payload
// reader can report exactly where and why a body does not fit (field paths,
// duplicate keys, type errors) with the line and byte column the reader stood
// at. `parse` builds a general value tree on top of it (object members kept in
// their order). Errors are values; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::json {

inline constexpr std::size_t DEFAULT_NESTING_LIMIT = 128;

// Where the reader stood: line from 1, column in bytes from the start of the
// line (0 before the first byte of a line has been read).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  // Syntax: the text is no well-formed JSON. Type: well-formed, but not the
  // kind of value the caller asked for.
  enum class Kind { Syntax, Type };

  std::string message;
  Position position;
  Kind kind = Kind::Syntax;

  // "<message> at line N column M"
  std::string text() const;
};

using JsonStatus = Result<Unit, Error>;

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // in the order of the text; keys may repeat

// A general JSON value. Integers that fit keep their exact value; other
// numbers are doubles.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

  Value() : storage_(nullptr) {}
  Value(std::nullptr_t) : storage_(nullptr) {}                  // NOLINT: implicit by design
  Value(bool b) : storage_(b) {}                                // NOLINT
  Value(int i) : storage_(static_cast<std::int64_t>(i)) {}      // NOLINT
  Value(std::int64_t i) : storage_(i) {}                        // NOLINT
  Value(std::uint64_t u) : storage_(u) {}                       // NOLINT
  Value(double d) : storage_(d) {}                              // NOLINT
  Value(const char* s) : storage_(std::string(s)) {}            // NOLINT
  Value(std::string s) : storage_(std::move(s)) {}              // NOLINT
  Value(std::string_view s) : storage_(std::string(s)) {}       // NOLINT
  Value(Array a) : storage_(std::move(a)) {}                    // NOLINT
  Value(Object o) : storage_(std::move(o)) {}                   // NOLINT

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
  bool is_bool() const { return std::holds_alternative<bool>(storage_); }
  bool is_number() const;
  bool is_string() const { return std::holds_alternative<std::string>(storage_); }
  bool is_array() const { return std::holds_alternative<Array>(storage_); }
  bool is_object() const { return std::holds_alternative<Object>(storage_); }

  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  // The number as a double (exact integers converted), or nothing.
  std::optional<double> as_double() const;
  std::optional<std::int64_t> as_int64() const;

  // The first member named key of an object, or null when this is no object
  // or has no such member.
  const Value* find(std::string_view key) const;

  const Storage& storage() const { return storage_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage_;
};

// The pull reader. Every call that returns an error leaves the reader in an
// unspecified state; callers stop at the first error.
class Reader {
 public:
  explicit Reader(std::string_view input, std::size_t nesting_limit = DEFAULT_NESTING_LIMIT);

  // Skips blanks, tabs, line feeds and carriage returns and returns the next
  // byte without consuming it, or nothing at the end of the input.
  std::optional<char> peek();

  // After the last consumed byte.
  Position position() const { return pos_; }
  Error error_here(std::string message) const { return Error{std::move(message), pos_}; }
  // At the next byte (its column counted from 1), for errors about a byte
  // that was looked at but not consumed.
  Error error_at_next(std::string message) const;

  // Objects: begin_object consumes "{" (the next value must start with it);
  // next_key reads the comma before a further member and the member's key, or
  // consumes the closing "}" and yields nothing; colon reads the ":" between
  // key and value.
  JsonStatus begin_object();
  Result<std::optional<std::string>, Error> next_key();
  JsonStatus colon();

  // Arrays: begin_array consumes "["; next_element reads the comma before a
  // further element and yields true when a value follows, or consumes the
  // closing "]" and yields false.
  JsonStatus begin_array();
  Result<bool, Error> next_element();
  // Consumes the "]" of an array whose expected elements have all been read;
  // a further element is "trailing characters" ("trailing comma" when only a
  // comma stands before the bracket).
  JsonStatus finish_array();

  // Reads a string value. Any other value is an "invalid type: <found>,
  // expected <expected>" error.
  Result<std::string, Error> read_string(std::string_view expected);

  // The error for a value that is not what the caller expected: scalars are
  // read to describe them (`integer `5``, `null`, ...), objects and arrays are
  // named ("map", "sequence") without being read. Syntax errors win.
  Error unexpected_value(std::string_view expected);

  // Reads one well-formed value of any type within the nesting limit and
  // throws it away.
  JsonStatus skip_value();

  // Reads one value into a tree.
  Result<Value, Error> read_value();

 private:
  enum class Frame : char { InObject = '{', InArray = '[' };
  struct OpenFrame {
    Frame kind;
    bool first;
  };

  char next_byte() const { return input_[offset_]; }
  bool at_end() const { return offset_ >= input_.size(); }
  void consume();
  JsonStatus open(Frame kind);
  JsonStatus literal(std::string_view rest);
  Result<std::string, Error> string_after_quote();
  JsonStatus number_text(std::string& text);
  Result<Value, Error> number_value();
  // Reads a scalar value into a tree; the next byte starts a value.
  Result<Value, Error> scalar();

  std::string_view input_;
  std::size_t offset_ = 0;
  Position pos_;
  std::size_t nesting_limit_;
  std::vector<OpenFrame> frames_;
};

// Reads a whole text as one value; nothing but blanks may follow it
// ("trailing characters").
Result<Value, Error> parse(std::string_view text, std::size_t nesting_limit = DEFAULT_NESTING_LIMIT);

// Compact text: no blanks or line breaks; members in their order.
std::string write(const Value& value);

// A JSON string literal, quotes included: `"` and `\` escaped, \b \f \n \r \t,
// \u00xx (lower-case) for the other bytes below 0x20; everything else, "/" and
// non-ASCII included, unchanged.
std::string quote(std::string_view text);

}  // namespace kalo::json
