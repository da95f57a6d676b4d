// The fault a test program asks an extraction to meet at a step (see
// set_extraction_fault_for_tests).
#pragma once

#include "kalo/updates/archive.hpp"

namespace kalo::updates::detail {

// The system error to fail this step with, or zero.
int injected(ExtractionStep step);

}  // namespace kalo::updates::detail
