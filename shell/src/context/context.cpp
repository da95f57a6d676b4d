#include "kalo/shell/context.hpp"

#include <boost/url/parse.hpp>

namespace kalo::shell {

Status check_absolute_url(std::string_view text) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail("invalid URL \"" + std::string(text) + "\": " + parsed.error().message());
  const auto scheme = parsed->scheme_id();
  if ((scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) && parsed->encoded_host().empty())
    return fail("invalid URL \"" + std::string(text) + "\": empty host");
  return success();
}

}  // namespace kalo::shell
