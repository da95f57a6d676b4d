// Operating-system error texts in the programs' one form: "<message> (os error N)".
#pragma once

#include <string>

namespace kalo {

// The system's description of errnum followed by " (os error N)".
std::string os_error_text(int errnum);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace kalo
