#include "browser_url.hpp"

#include <gtest/gtest.h>

namespace kalo::launcher {
namespace {

TEST(ParseAbsoluteUrl, AcceptsWhatABrowserAcceptsAndGivesTheParsersReason) {
  struct Case {
    std::string url;
    std::string parsed;
  };
  const Case accepted[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"https://example.invalid/a?b=c#d", "https://example.invalid/a?b=c#d"},
      {" \thttp://127.0.0.1/it's\\x?q='a b\\\n", "http://127.0.0.1/it's\\x?q='a b\\"},
      {"http://127.0.0.1/%zz/\u00e9 ^{|}#a#b", "http://127.0.0.1/%zz/\u00e9 ^{|}#a#b"},
      {"http:\\\\127.0.0.1\\x", "http:\\\\127.0.0.1\\x"},
      {"mailto:someone@example.invalid", "mailto:someone@example.invalid"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_absolute_url(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), c.parsed);
  }
  for (const char* bad : {"example", "", "/path/only", "http://[::1/", "1http://h/"}) {
    SCOPED_TRACE(bad);
    const auto parsed = parse_absolute_url(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(NavigationScript, WritesTheUrlAsAnEscapedStringLiteral) {
  struct Case {
    std::string url;
    std::string script;
  };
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
