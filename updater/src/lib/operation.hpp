// Each firmware operation ends with a success text or an error text.
#pragma once

#include <string>

#include "kalo/support/result.hpp"

namespace kalo::updater {

using OperationResult = kalo::Result<std::string, std::string>;

}  // namespace kalo::updater
