// The feed's and the archives' transfers over the shared HTTP client: their
// redirect limit and time-outs, and the texts of their failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "kalo/support/result.hpp"
#include "kalo/updates/manager.hpp"

namespace kalo::updates::detail {

using Clock = std::chrono::steady_clock;

// A body of at most `limit` bytes, whole by the deadline.
Result<std::string> fetch_small(const std::string& url, std::size_t limit, const ManagerOptions& options,
                                Clock::time_point deadline);

// Hands the body to `sink` as it arrives, within `allowed`; the sink returns
// false to stop the transfer, which then fails (the caller knows why).
Status fetch_streaming(const std::string& url, const ManagerOptions& options, std::chrono::milliseconds allowed,
                       const std::function<bool(const char*, std::size_t)>& sink);

}  // namespace kalo::updates::detail
