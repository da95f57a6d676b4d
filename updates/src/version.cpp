/*
 * Orders semantic versions by major, minor and patch, then by pre-release. A release ranks above
 * any pre-release with the same numbers, and pre-release identifiers compare one by one.
 */
#include "kalo/updates/version.hpp"

#include <algorithm>
#include <cstdlib>

namespace kalo::updates {

namespace {

bool numeric(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // No leading zeros in a valid version, so the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths, string order is numeric order, e.g. "19" < "21".
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below an alphanumeric one, e.g. "9" < "alpha".
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int compare_versions(const shell::SemanticVersion& a, const shell::SemanticVersion& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // 1.0.0 ranks above 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i])) return c;
  // When all shared identifiers are equal, more identifiers rank higher, e.g. 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return three_way(a.pre_release.size(), b.pre_release.size());
}

}  // namespace kalo::updates
