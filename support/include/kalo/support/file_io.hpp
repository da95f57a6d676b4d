// Writing a whole buffer to a descriptor, keeping SIGPIPE away from a write,
// and reading a small regular file whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo {

// Writes every byte, going on after interruptions and short writes. Fails with
// the system's error text, or "failed to write whole buffer" when the
// descriptor takes nothing more. Any descriptor will do: a socket or pipe whose
// reader has gone fails with EPIPE's text and raises no SIGPIPE, whatever the
// process does with that signal.
Status write_all(int fd, std::string_view bytes);

// While it lives, SIGPIPE is blocked on the calling thread; one that a write
// raised meanwhile is taken before the thread's mask is restored, so the write
// just fails with EPIPE. For writes that write_all cannot make (sendfile,
// splice). It works the same whether or not the process ignores the signal,
// so code under test behaves as in the programs, and it touches neither other
// threads nor the children a process starts. Within an outer guard it does
// nothing. Never hold one across a suspension point: the guard belongs to a
// thread, not to a coroutine.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept;
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  bool was_blocked_ = false;
};

// Why read_regular_file read nothing.
enum class ReadFault {
  open,         // the file cannot be opened (missing, no permission, ...)
  not_regular,  // a FIFO, a device, a folder, ..., or its type cannot be read
  read,         // a read failed
  too_large,    // it holds more than the limit
};

// The whole file, which must be a regular file of at most `limit` bytes. It is
// opened without blocking and its type is checked before any read, so a FIFO
// or a device planted at the path can never hold the caller up. For files that
// are written once and read whole: settings, state records.
Result<std::string, ReadFault> read_regular_file(const std::filesystem::path& path,
                                                 std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace kalo
