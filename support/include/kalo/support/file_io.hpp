// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo {

// Writes every byte, going on after interruptions and short writes. Fails with
// the system's error text, or "failed to write whole buffer" when the
// descriptor takes nothing more.
Status write_all(int fd, std::string_view bytes);

}  // namespace kalo
