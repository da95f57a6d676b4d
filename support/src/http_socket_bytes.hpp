// How many bytes the application has read from a TCP socket, from the kernel's
// own counts, for the check that every byte a plain-http answer brought was
// taken as head or body.
#pragma once

#include "http_exchange.hpp"

namespace kalo::http::detail {

// Adds what was read from fd (a TCP socket) to into.
void add_bytes_read(int fd, SocketBytes& into);

}  // namespace kalo::http::detail
