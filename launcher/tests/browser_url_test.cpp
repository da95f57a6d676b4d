/*
 * Tests parse_absolute_url, which returns the normalised serialization of an absolute URL or the
 * parser's reason for refusing it. Also tests navigation_script, which embeds a URL as an escaped
 * string literal in an assignment to window.location.href.
 */
#include "browser_url.hpp"

#include <gtest/gtest.h>

namespace kalo::launcher {
namespace {

TEST(ParseAbsoluteUrl, GivesTheSerializationOrTheParsersReason) {
  struct Case {
    std::string url;
    std::string parsed;
  };
  // Parsing normalises rather than refuses. The scheme is lowercased, and leading blanks, tabs and
  // newlines are dropped. Backslashes in http URLs become slashes. Space, é, { and } are
  // percent-encoded, and a ' is encoded in the query but not in the path. An invalid escape such
  // as %zz and a second # stay as they are.
  const Case accepted[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"https://example.invalid/a?b=c#d", "https://example.invalid/a?b=c#d"},
      {" \thttp://127.0.0.1/it's\\x?q='a b\\\n", "http://127.0.0.1/it's/x?q=%27a%20b\\"},
      {"http://127.0.0.1/%zz/\u00e9 ^{|}#a#b", "http://127.0.0.1/%zz/%C3%A9%20^%7B|%7D#a#b"},
      {"http:\\\\127.0.0.1\\x", "http://127.0.0.1/x"},
      {"http://h/?ids[]=1", "http://h/?ids[]=1"},
      {"http://h/#/r[1]", "http://h/#/r[1]"},
      {"mailto:someone@example.invalid", "mailto:someone@example.invalid"},
      {"about:blank", "about:blank"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_absolute_url(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), c.parsed);
  }
  // Each refusal must give exactly this reason; an empty string is refused like a relative URL.
  const std::pair<const char*, const char*> refused[] = {
      {"example", "relative URL without a base"}, {"", "relative URL without a base"},
      {"http://", "empty host"},                 {"http://h:99999/", "port number out of range"},
      {"http://exa mple/", "forbidden code point in host"}, {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1/", "unclosed IPv6 address"},
  };
  for (const auto& [url, reason] : refused) {
    SCOPED_TRACE(url);
    const auto parsed = parse_absolute_url(url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), reason);
  }
}

TEST(NavigationScript, WritesTheUrlAsAnEscapedStringLiteral) {
  struct Case {
    std::string url;
    std::string script;
  };
  // Backslash and double quote are escaped, as are CR, LF, U+2028 and U+2029, which end a line in
  // JavaScript source. é, a single quote and </script> stay as written.
  const Case cases[] = {
      {"http://127.0.0.1:9/", R"(window.location.href = "http://127.0.0.1:9/";)"},
      {"http://127.0.0.1:9/it's\\\"x\"", R"(window.location.href = "http://127.0.0.1:9/it's\\\"x\"";)"},
      {"http://h/\n\r</script>", R"(window.location.href = "http://h/\n\r</script>";)"},
      {"http://h/\u2028\u2029\u00e9", "window.location.href = \"http://h/\\u2028\\u2029\u00e9\";"},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_script(c.url), c.script);
}

}  // namespace
}  // namespace kalo::launcher
