// The reader of chunked bodies, fed each body whole, cut in two at every
// place and byte by byte: the framing may end any read, and every way of
// feeding gives the same data and the same end.
#include "../src/http_chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kalo::http::detail::ChunkedBody;
using State = ChunkedBody::State;
using namespace std::string_literals;

// This is what one feed gathered. state stays more when the feed stopped early.
struct Read {
  std::string data;
  State state = State::more;
};

// Each piece is offered to read until it is all used. A read that uses nothing fails the test and
// ends the feed, so the loop cannot spin forever. The state is taken only after every piece.
Read feed(const std::vector<std::string_view>& pieces) {
  ChunkedBody body;
  Read read;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ChunkedBody::Step step = body.read(piece);
      EXPECT_GT(step.used, 0u);
      if (step.used == 0) return read;
      read.data.append(step.data);
      piece.remove_prefix(step.used);
    }
  }
  read.state = body.state();
  return read;
}

// Every way of feeding bytes, each with what it is called.
std::vector<std::pair<std::string, std::vector<std::string_view>>> ways(std::string_view bytes) {
  // For n bytes there are n + 1 ways: whole, each of the n − 1 two-piece cuts, and byte by byte.
  // Five bytes give six ways.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> all;
  all.push_back({"whole", {bytes}});
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    all.push_back({"cut at " + std::to_string(cut), {bytes.substr(0, cut), bytes.substr(cut)}});
  }
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(bytes.substr(i, 1));
  all.push_back({"byte by byte", bytewise});
  return all;
}

TEST(ChunkedBody, EveryWayOfFeedingReadsTheSame) {
  struct Case {
    const char* what;
    std::string bytes;
    State state;
    std::string data = {};
  };
  // The s suffix keeps the embedded NUL bytes, which a plain literal would cut off. Only ended and
  // beyond_end cases name data.
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", State::ended, "hello"},
      {"no chunk", "0\r\n\r\n", State::ended, ""},
      {"chunks of every kind of byte", "3\r\n\0\r\n\r\n2\r\n0\n\r\n0\r\n\r\n"s, State::ended, "\0\r\n0\n"s},
      {"extensions", "5 ; a = 1;b;c=\"x\\\"y;\" \r\nhello\r\n0;z\r\n\r\n", State::ended, "hello"},
      {"trailers, one folded", "2\r\nhi\r\n0\r\nX-A: 1\r\nX-B: two\r\n\tthree\r\n\r\n", State::ended, "hi"},
      {"LF alone", "2\nhi\n0\nX: 1\n\n", State::ended, "hi"},
      {"zeros first", "0002\r\nhi\r\n000\r\n\r\n", State::ended, "hi"},
      {"a size of 16 hex digits", "000000000000000F\r\n0123456789abcde\r\n0\r\n\r\n", State::ended,
       "0123456789abcde"},
      {"cut in the data", "5\r\nhel", State::more},
      {"without the last empty line", "2\r\nhi\r\n0\r\nX: 1\r\n", State::more},
      {"bytes after the end", "2\r\nhi\r\n0\r\n\r\nmore", State::beyond_end, "hi"},
      {"no size", "\r\nhi\r\n0\r\n\r\n", State::malformed},
      {"a size that is no number", "g\r\n", State::malformed},
      {"junk after the size", "2x\r\nhi\r\n0\r\n\r\n", State::malformed},
      {"a size past 64 bits", "10000000000000000\r\n", State::malformed},
      {"an extension without a name", "2;=1\r\nhi\r\n0\r\n\r\n", State::malformed},
      {"an extension value that is no token", "2;a=b c\r\nhi\r\n0\r\n\r\n", State::malformed},
      {"a quoted value with a control byte", "2;a=\"\x01\"\r\nhi\r\n0\r\n\r\n", State::malformed},
      {"a bare CR after the size", "2\rhi\r\n0\r\n\r\n", State::malformed},
      {"data longer than its size", "2\r\nhi!\r\n0\r\n\r\n", State::malformed},
      {"a bare CR after the data", "2\r\nhi\r0\r\n\r\n", State::malformed},
      {"a trailer without a colon", "0\r\nX\r\n\r\n", State::malformed},
      {"a fold before any trailer", "0\r\n x\r\n\r\n", State::malformed},
      {"a NUL in a trailer", "0\r\nX: a\0b\r\n\r\n"s, State::malformed},
      {"a bare CR at the end", "0\r\n\rx", State::malformed},
  };
  // Every case runs under every way of feeding. The trace names both the case and the way, so a
  // failure shows the cut that caused it.
  for (const Case& c : cases) {
    for (const auto& [way, pieces] : ways(c.bytes)) {
      SCOPED_TRACE(std::string(c.what) + ", " + way);
      const Read read = feed(pieces);
      EXPECT_EQ(read.state, c.state);
      // Data is compared only in states that name it. For more and malformed, only the state must
      // match.
      if (c.state == State::ended || c.state == State::beyond_end) {
        EXPECT_EQ(read.data, c.data);
      }
    }
  }
}

}  // namespace
