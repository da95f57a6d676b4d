// The page files change only with the program, and browsers and load tools
// ask for them in one common form: GET, HTTP/1.1, keep-alive, an allowed Host,
// no Origin, no body. Those answers are put together once, head and body in
// one buffer, the same bytes the general path would send, and go out in one
// write with no per-request work beyond finding them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "framing.hpp"
#include "kalo/support/unique_fd.hpp"

namespace kalo::updater::server {

// A prepared answer: in memory, or, when large, in an unnamed file that the
// kernel sends from without a copy through this process.
struct PreparedAnswer {
  std::string bytes;
  UniqueFd fd;
  std::size_t size = 0;
};

// Answers at least this large go out with sendfile.
inline constexpr std::size_t SENDFILE_MIN_BYTES = 64 * 1024;

class PreparedAnswers {
 public:
  explicit PreparedAnswers(const ServerConfig& config);
  PreparedAnswers(const PreparedAnswers&) = delete;
  PreparedAnswers& operator=(const PreparedAnswers&) = delete;

  // The whole answer to a request head of the common form, or nothing.
  const PreparedAnswer* find(const RequestMessage& request, const HeadParser& parser,
                             const ServerConfig& config) const;

 private:
  void prepare(std::string target, const ServerConfig& config);

  std::map<std::string, PreparedAnswer, std::less<>> answers_;
};

}  // namespace kalo::updater::server
