/*
 * SemanticVersion::parse splits a text into major.minor.patch, then an optional dot-separated
 * pre-release after "-" and optional build metadata after "+". to_string must reproduce the
 * original text exactly. Rejected texts include: missing or extra numeric parts; leading zeros in
 * a number or in a numeric pre-release identifier; empty identifiers; characters outside letters,
 * digits and hyphen; a "v" prefix or surrounding spaces; and any value above 2^64-1. Each error
 * must quote the offending text.
 */
#include "kalo/shell/semver.hpp"

#include <gtest/gtest.h>

namespace {

using kalo::shell::SemanticVersion;

TEST(SemanticVersion, ParsesAndPrintsValidTexts) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const Case cases[] = {
      {"0.1.0", 0, 1, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    const auto v = SemanticVersion::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build_metadata, c.build) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemanticVersion, RejectsMalformedTexts) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.-2.3", "1.2.x",
                           "18446744073709551616.0.0"}) {
    const auto v = SemanticVersion::parse(text);
    EXPECT_FALSE(v.ok()) << "\"" << text << "\"";
    if (!v.ok()) {
      // For the empty text this check holds trivially, because find("") returns 0.
      EXPECT_NE(v.error().find(text), std::string::npos) << v.error();
    }
  }
}

}  // namespace
