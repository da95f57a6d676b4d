// What a window shows: one of the program's own pages (a path in the page table,
// served under the page scheme, with the bridge) or external content (any
// absolute URL, whatever its scheme, without the bridge).
#pragma once

#include <string>
#include <string_view>

#include "kalo/support/result.hpp"

namespace kalo::shell::gtk {

struct PageAddress {
  std::string uri;  // what the web view loads
  bool own_page = false;
};

// A text with no scheme is a page path ("index.html", "/a/b.html"); an absolute
// URL by the WHATWG URL Standard is external content and loads as its
// serialization; a text with a scheme that does not parse is an error.
Result<PageAddress> page_address(std::string_view url);

// Whether a web view's URI is one of the program's pages: the page scheme with
// the page host, read by the URL parser (not by its spelling).
bool is_own_page_uri(std::string_view uri);

}  // namespace kalo::shell::gtk
