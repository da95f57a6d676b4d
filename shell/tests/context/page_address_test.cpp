// Own pages against external content: by the parsed URL, never by spelling.
#include "../../src/context/page_address.hpp"

#include <gtest/gtest.h>

namespace kalo::shell::gtk {
namespace {

TEST(PageAddress, PathsAreOwnPagesAndEveryAbsoluteUrlIsExternalContent) {
  struct Case {
    const char* url;
    const char* uri;
    bool own_page;
  };
  const Case cases[] = {
      {"index.html", "kalo://localhost/index.html", true},
      {"/a/b.html?x#y", "kalo://localhost/a/b.html?x#y", true},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080/", false},
      {"Https://Example.Invalid/a b", "https://example.invalid/a%20b", false},
      {"about:blank", "about:blank", false},
      {"file:///tmp/x", "file:///tmp/x", false},
      {"data:text/html,<p>x</p>", "data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", "javascript:alert(1)", false},
      // Our own scheme given as an address is still an address from outside.
      {"kalo://localhost/index.html", "kalo://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = page_address(c.url);
    ASSERT_TRUE(address.ok()) << address.error();
    EXPECT_EQ(address->uri, c.uri);
    EXPECT_EQ(address->own_page, c.own_page);
  }
  // Three URLs must fail to parse: one with a space in the host, one with a port above 65535, and
  // one with no host at all. Each error must contain "invalid URL".
  for (const char* bad : {"http://exa mple/", "http://h:99999/", "http://"}) {
    auto address = page_address(bad);
    ASSERT_FALSE(address.ok()) << bad;
    EXPECT_NE(address.error().find("invalid URL"), std::string::npos) << address.error();
  }
}

// The scheme is compared without regard to letter case, the host must be exactly localhost, and no
// port is allowed. "kalo:localhost/x" has no "//", so it has no host at all.
TEST(PageAddress, OwnPageUrisAreThePageSchemeOnThePageHost) {
  for (const char* own : {"kalo://localhost/index.html", "kalo://localhost", "KALO://localhost/x", "kalo://localhost/?q"})
    EXPECT_TRUE(is_own_page_uri(own)) << own;
  for (const char* other : {"kalo://localhost.invalid/x", "kalo://localhostx/", "kalo://other/index.html",
                            "kalo://localhost:8080/", "kalo:localhost/x", "http://localhost/", "about:blank", "",
                            "index.html"})
    EXPECT_FALSE(is_own_page_uri(other)) << other;
}

}  // namespace
}  // namespace kalo::shell::gtk
