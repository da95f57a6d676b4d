// The URL parser against a table of inputs with the href, or the failure, that
// node's URL (a conformant parser) gives; url_cases.js writes the table.
#include "kalo/support/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "kalo/support/json.hpp"
#include "kalo/support/quote.hpp"

namespace kalo::url {
namespace {

// Where this parser knowingly gives another answer than the table.
const std::map<std::string, std::optional<std::string>>& known_differences() {
  static const std::map<std::string, std::optional<std::string>> differences = {
      // "xn--" labels whose Punycode gives ASCII only, or that do not come back
      // from their U-label as they are: UTS #46 refuses both (ICU follows its
      // current revision), the node of this table keeps them.
      {"http://xn--abc-.com/", std::nullopt},
      {"http://xn--bcher-kva-.de/", std::nullopt},
      {"http://xn--n3h-.example/", std::nullopt},
      {"http://xn---n3h.example/", std::nullopt},
      // A right-to-left label that starts with a hyphen: refused here by the bidi
      // rule that CheckBidi asks for.
      {"http://-\u05d0.com/", std::nullopt},
      // node drops the last slash here; the Standard keeps one empty segment, as
      // node itself does for "sc://h/a/..".
      {"sc://h/..", "sc://h/"},
      {"sc:/..", "sc:/"},
      {"sc:///..", "sc:///"},
      {"sc://h/a/../..", "sc://h/"},
  };
  return differences;
}

TEST(UrlParse, GivesTheHrefOrTheFailureOfTheTable) {
  std::ifstream file(KALO_URL_CASES, std::ios::binary);
  ASSERT_TRUE(file) << KALO_URL_CASES;
  std::ostringstream text;
  text << file.rdbuf();
  auto table = json::parse(text.str());
  ASSERT_TRUE(table.ok()) << table.error().message;
  ASSERT_TRUE(table->is_array());
  std::size_t count = 0;
  for (const auto& row : *table->as_array()) {
    const auto& pair = *row.as_array();
    const std::string& input = *pair.at(0).as_string();
    SCOPED_TRACE(quoted(input));
    const auto parsed = parse(input);
    ++count;
    std::optional<std::string> expected;
    if (pair.at(1).is_string()) expected = *pair.at(1).as_string();
    if (const auto known = known_differences().find(input); known != known_differences().end()) {
      EXPECT_NE(known->second, expected) << "no longer a difference";
      expected = known->second;
    }
    if (!expected) {
      EXPECT_FALSE(parsed.ok()) << parsed->href;
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << "failed: " << parsed.error();
      continue;
    }
    EXPECT_EQ(parsed->href, *expected);
    // The serialization reads back as itself.
    const auto again = parse(parsed->href);
    EXPECT_TRUE(again.ok() && again->href == parsed->href) << (again.ok() ? again->href : again.error());
  }
  EXPECT_GE(count, 300u);
}

TEST(UrlParse, FailuresSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"example", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://h:99999/", "port number out of range"},
      {"http://h:8a/", "invalid port number"},
      {"http://", "empty host"},
      {"http://u@/", "credentials without a host"},
      {"http://exa mple/", "forbidden code point in host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1/", "unclosed IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a\xE2\x80\x8D" "b.com/", "invalid domain name"},
  };
  for (const auto& [input, reason] : cases) {
    const auto parsed = parse(input);
    ASSERT_FALSE(parsed.ok()) << input;
    EXPECT_EQ(parsed.error(), reason) << input;
  }
}

TEST(UrlParse, GivesSchemeHostAndPort) {
  auto web = parse("HTTPS://Ex.ORG:8443/p");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->scheme, "https");
  EXPECT_EQ(web->host, "ex.org");
  EXPECT_EQ(web->port, 8443);
  auto default_port = parse("http://[::1]:80/");
  ASSERT_TRUE(default_port.ok());
  EXPECT_EQ(default_port->host, "[::1]");
  EXPECT_EQ(default_port->port, std::nullopt);
  auto mail = parse("mailto:a@b");
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_EQ(mail->host, std::nullopt);
  auto file = parse("file:///x");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->host, "");
}

TEST(UrlParse, ReadsIllFormedUtf8AsReplacementCharacters) {
  auto parsed = parse("http://h/\xFF?\xC3#\xE2\x82");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->href, "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

}  // namespace
}  // namespace kalo::url
