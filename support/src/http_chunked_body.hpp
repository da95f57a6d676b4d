// A chunked body as it came off the connection, read by the chunked coding of
// HTTP/1.1: chunk-size lines (with their extensions), chunk data, the
// last-chunk, the trailer section and its empty line. libcurl hands the body
// over undecoded, so every byte of it is judged here and only the chunk data
// goes on. Bare LF is taken as a line end, as it is in heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kalo::http::detail {

class ChunkedBody {
 public:
  enum class State {
    more,         // the body goes on
    ended,        // its last line has come
    malformed,    // it broke the coding
    beyond_end,   // bytes came after its last line
  };

  struct Step {
    std::size_t used = 0;     // bytes of the input read by this step
    std::string_view data{};  // chunk data among them, to pass on
  };

  // Reads input up to the end of the next piece of chunk data, or all of it;
  // the rest goes to the next call. Linear, and it keeps no bytes.
  Step read(std::string_view input);
  State state() const;

 private:
  enum class At {
    size,              // in the hex digits of a chunk size
    extension_space,   // blanks after the size or an extension
    extension_start,   // after ';', before the extension's name
    extension_name,
    name_space,        // blanks after an extension's name
    value_start,       // blanks after '='
    token_value,
    quoted_value,
    quoted_escape,     // after a backslash in a quoted value
    size_line_cr,      // a CR that ends a size line
    data,
    data_end,          // the line end after the data
    data_end_cr,
    trailer_start,     // a trailer line, or the empty line that ends the body
    trailer_name,
    trailer_value,
    trailer_cr,
    final_cr,
    done,
    failed,
    beyond,
  };

  // Takes one byte of a framing line.
  void take(unsigned char c);
  void end_of_size_line();

  At at_ = At::size;
  bool digits_ = false;          // the size has a digit
  std::uint64_t size_ = 0;       // of the chunk under way
  std::uint64_t left_ = 0;       // of its data still to come
  bool trailer_field_ = false;   // a trailer field line came: a fold may follow
};

}  // namespace kalo::http::detail
