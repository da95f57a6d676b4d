/*
 * Sorts a window's address into one of the shell's own pages or external content, and recognises
 * the shell's page URIs.
 */
#include "page_address.hpp"

#include "bridge_script.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/url.hpp"

namespace kalo::shell::gtk {
namespace {

constexpr std::string_view kPageHost = "localhost";
static_assert(kPageOrigin.starts_with(kPageScheme) && kPageOrigin.ends_with(kPageHost));

}  // namespace

Result<PageAddress> page_address(std::string_view url) {
  auto parsed = url::parse(url);
  if (parsed) return PageAddress{std::move(parsed->href), false};
  if (parsed.error() != url::NO_SCHEME_ERROR) return fail("invalid URL " + kalo::quoted(url) + ": " + parsed.error());
  std::string uri(kPageOrigin);
  if (!url.starts_with("/")) uri += '/';
  uri += url;
  return PageAddress{std::move(uri), true};
}

bool is_own_page_uri(std::string_view uri) {
  const auto parsed = url::parse(uri);
  // Any explicit port, any other host and any other scheme each rule the URI out; the path is not
  // looked at.
  return parsed && parsed->scheme == kPageScheme && parsed->host == kPageHost && !parsed->port;
}

}  // namespace kalo::shell::gtk
