/*
 * Holds one process-wide fault function that tests set; injected asks it for a step's errno, or
 * returns zero when none is set.
 */
#include "archive_test_hook.hpp"

#include <functional>
#include <utility>

namespace kalo::updates {

namespace {

std::function<int(ExtractionStep)>& injected_fault() {
  static std::function<int(ExtractionStep)> fault;
  return fault;
}

}  // namespace

int detail::injected(ExtractionStep step) {
  const auto& fault = injected_fault();
  return fault ? fault(step) : 0;
}

void set_extraction_fault_for_tests(std::function<int(ExtractionStep)> fault) { injected_fault() = std::move(fault); }

}  // namespace kalo::updates
