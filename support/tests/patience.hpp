// How long a test waits for something it expects to happen. Limits in the tests
// are written for a quiet machine; on a shared runner or beside a parallel build
// the same steps take several times longer. Every wait ends as soon as its
// condition holds, so a longer limit costs nothing when the step goes well: it
// only moves the moment a broken step is reported.
//
// KALO_TEST_PATIENCE stretches every such limit (a positive number, 5 when unset
// or unreadable); KALO_TEST_PATIENCE=1 keeps the written limits, for a quick
// failure while a test is being written.
#pragma once

#include <chrono>
#include <cstdlib>

namespace kalo::test {

inline double patience_factor() {
  static const double factor = [] {
    const char* text = std::getenv("KALO_TEST_PATIENCE");
    if (text == nullptr || *text == '\0') return 5.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end != nullptr && *end == '\0' && value > 0 && value <= 1000) ? value : 5.0;
  }();
  return factor;
}

// A limit for waiting on an expected event, stretched for a busy machine.
template <class Rep, class Period>
std::chrono::milliseconds patient(std::chrono::duration<Rep, Period> limit) {
  const auto written = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit);
  return std::chrono::milliseconds(static_cast<long long>(written.count() * patience_factor()));
}

}  // namespace kalo::test
