/*
 * Checks the update feed's signatures, encoding, version order and parsing. A key pair signs a
 * feed text, and only those exact bytes under that public key verify. Base64 round trips, and
 * semantic version precedence decides which release is newest. parse_feed accepts a well-formed
 * list of releases and rejects the whole feed when any one field is bad, and url_beside joins a
 * folder URL and a file name.
 */
#include <gtest/gtest.h>

#include "kalo/updates/crypto.hpp"
#include "kalo/updates/feed.hpp"
#include "kalo/updates/version.hpp"

namespace kalo::updates {
namespace {

TEST(FeedSignature, OnlyTheExactBytesUnderTheRightKeyVerify) {
  const KeyPair keys = *generate_key_pair();
  const KeyPair other = *generate_key_pair();
  const std::string text = R"({"app":"a","releases":[]})";
  const std::string signature = *sign_message(keys.private_key, text);
  EXPECT_TRUE(verify_signature(keys.public_key, text, signature));
  EXPECT_EQ(*public_key_of(keys.private_key), keys.public_key);

  struct Case {
    const char* what;
    std::string key, message, signature;
  };
  // Flips the lowest bit of the eleventh raw byte and encodes again, so the base64 stays well
  // formed and only the signature is wrong.
  std::string flipped = *base64_decode(signature);
  flipped[10] ^= 1;
  // Each case changes exactly one of the key, the message or the signature.
  const Case cases[] = {
      {"one byte more", keys.public_key, text + " ", signature},
      {"another key", other.public_key, text, signature},
      {"damaged signature", keys.public_key, text, base64_encode(flipped)},
      {"no base64", keys.public_key, text, "not a signature!"},
      {"empty signature", keys.public_key, text, ""},
      {"malformed key", "AAAA", text, signature},
  };
  for (const Case& c : cases) EXPECT_FALSE(verify_signature(c.key, c.message, c.signature)) << c.what;
}

TEST(FeedSignature, Base64RoundTripsEveryLength) {
  // Lengths 1 to 4 cover every padding case of base64; the explicit length 3 keeps the NUL byte
  // that a C string would end at.
  for (std::string bytes : {std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
                            std::string("\xff\x00\x10", 3)}) {
    EXPECT_EQ(*base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
  // Each version is older than the next one.
  const char* ordered[] = {"0.1.0",       "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta.2",
                           "0.2.0-beta.11", "0.2.0-rc.1", "0.2.0",        "0.10.0",           "1.0.0"};
  // Only neighbours are compared, both ways round: numeric identifiers compare as numbers (beta.2
  // before beta.11, 0.2.0 before 0.10.0), numeric ones before alphanumeric ones, and a pre-release
  // before its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *shell::SemanticVersion::parse(ordered[i]);
    auto b = *shell::SemanticVersion::parse(ordered[i + 1]);
    EXPECT_LT(compare_versions(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_versions(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after "+" plays no part in precedence.
  EXPECT_EQ(compare_versions(*shell::SemanticVersion::parse("1.0.0+build.1"), *shell::SemanticVersion::parse("1.0.0")), 0);
}

TEST(Feed, ParsesReleasesAndPicksTheHighestVersion) {
  // A hash must be 64 lowercase hex digits; 'a' repeated is one.
  const std::string sha(64, 'a');
  auto feed = parse_feed(R"({"app":"x","releases":[)"
                         R"({"version":"0.10.0","file":"x-0.10.0.tar.gz","size":5,"sha256":")" + sha + R"("},)"
                         R"({"version":"0.9.0","file":"x-0.9.0.tar.gz","size":0,"sha256":")" + sha + R"("}]})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->app, "x");
  ASSERT_EQ(feed->releases.size(), 2u);
  // The newest is chosen by version and not by text: "0.10.0" would lose to "0.9.0" in a string
  // comparison.
  EXPECT_EQ(newest_release(*feed)->version, "0.10.0");
  // Writing the feed and parsing it again keeps the releases in their order.
  auto again = parse_feed(write_feed(*feed));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->releases[1].file, "x-0.9.0.tar.gz");
  // An empty list of releases has no newest one.
  EXPECT_EQ(newest_release(Feed{"x", {}}), nullptr);
}

TEST(Feed, RejectsTheWholeFeedForOneBadRelease) {
  const std::string sha(64, 'a');
  // The parts are raw JSON values with their quotes, so a case can give a number, a string or a
  // wrong type.
  auto release = [&](std::string version, std::string file, std::string size, std::string hash) {
    return R"({"app":"x","releases":[{"version":)" + version + R"(,"file":)" + file + R"(,"size":)" + size +
           R"(,"sha256":)" + hash + "}]}";
  };
  const std::string good_sha = "\"" + sha + "\"";
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"no app", R"({"releases":[]})"},
      {"releases not a list", R"({"app":"x","releases":{}})"},
      {"version not SemVer", release("\"1.0\"", "\"a.tgz\"", "1", good_sha)},
      {"path as file", release("\"1.0.0\"", "\"../a.tgz\"", "1", good_sha)},
      {"folder in file", release("\"1.0.0\"", "\"dir/a.tgz\"", "1", good_sha)},
      {"URL as file", release("\"1.0.0\"", "\"http://h/a.tgz\"", "1", good_sha)},
      {"hidden file", release("\"1.0.0\"", "\".a.tgz\"", "1", good_sha)},
      {"negative size", release("\"1.0.0\"", "\"a.tgz\"", "-1", good_sha)},
      {"fractional size", release("\"1.0.0\"", "\"a.tgz\"", "1.5", good_sha)},
      {"short hash", release("\"1.0.0\"", "\"a.tgz\"", "1", "\"abc\"")},
      {"upper-case hash", release("\"1.0.0\"", "\"a.tgz\"", "1", "\"" + std::string(64, 'A') + "\"")},
  };
  // A file must be a plain, non-hidden file name, a size a whole non-negative number and a hash
  // lowercase.
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse_feed(text)) << what;
}

TEST(Feed, JoinsTheFeedFolderAndAFileWithOneSlash) {
  // With or without a trailing slash, exactly one slash joins the two.
  EXPECT_EQ(url_beside("http://h/f", "a"), "http://h/f/a");
  EXPECT_EQ(url_beside("http://h/f/", "a"), "http://h/f/a");
}

}  // namespace
}  // namespace kalo::updates
