#include "kalo/shell/context.hpp"

#include "kalo/support/url.hpp"

namespace kalo::shell {

Status check_absolute_url(std::string_view text) {
  // The WHATWG parser already refuses web addresses without a host.
  if (auto parsed = url::parse(text); !parsed) return fail("invalid URL \"" + std::string(text) + "\": " + parsed.error());
  return success();
}

}  // namespace kalo::shell
