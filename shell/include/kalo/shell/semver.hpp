// Semantic versions ("major.minor.patch[-pre][+build]") as the package record carries them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;     // dot-separated identifiers after "-"
  std::vector<std::string> build_metadata;  // dot-separated identifiers after "+"

  // Strict form: no leading zeros in numbers, identifiers of [0-9A-Za-z-] and never empty.
  static Result<SemanticVersion> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

}  // namespace kalo::shell
