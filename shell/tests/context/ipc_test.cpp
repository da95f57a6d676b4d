// Pieces of the IPC bridge that need no window: answer texts, the JSON string
// form, answer-once resolvers, event delivery scripts and the opener's schemes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../src/context/bridge_script.hpp"
#include "kalo/shell/ipc.hpp"
#include "kalo/shell/opener.hpp"

namespace kalo::shell {
namespace {

TEST(JsonString, EscapesAndKeepsTheTextValidUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"Download complete.", R"("Download complete.")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {std::string("a\nb\tc\x01", 6), R"("a\nb\tc\u0001")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"Grüße ✓ 😀", "\"Grüße ✓ 😀\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x9C", "\"cut \xEF\xBF\xBD\""},
      {"cut emoji \xF0\x9F\x98\x42", "\"cut emoji \xEF\xBF\xBD" "B\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

// The sink records every answer in order, so the test can prove that only one arrives.
struct RecordingSink : Resolver::Sink {
  std::vector<std::pair<bool, std::string>> answers;
  void answer(bool ok, std::string json) override { answers.emplace_back(ok, std::move(json)); }
};

// A copied Resolver shares the answered state of the original. The first call, the reject on the
// copy, is the only one delivered. The later resolve and resolve_json calls are dropped. The
// rejection text reaches the sink already quoted as a JSON string.
TEST(Resolver, AnswersOnceWhicheverCopyAnswersFirst) {
  auto sink = std::make_shared<RecordingSink>();
  Resolver first(sink);
  Resolver copy = first;
  EXPECT_FALSE(first.answered());
  copy.reject("No firmware has been downloaded.");
  first.resolve("Download complete.");
  copy.resolve_json("null");
  EXPECT_TRUE(first.answered());
  ASSERT_EQ(sink->answers.size(), 1u);
  EXPECT_FALSE(sink->answers[0].first);
  EXPECT_EQ(sink->answers[0].second, R"("No firmware has been downloaded.")");
}

TEST(ShellTexts, NameTheCommandAndTheArgument) {
  EXPECT_EQ(command_not_found_text("Flash_device"), "command Flash_device not found");
  EXPECT_EQ(invalid_argument_text("flash_device", "ip", "the key is missing"),
            "invalid argument `ip` of command `flash_device`: the key is missing");
}

// Both the event name and the payload are emitted as JSON string literals, and the call is guarded
// by a check that window.__KALO_IPC__ exists. In the hostile case, the embedded quotes are
// escaped, so the injected text cannot close the literal.
TEST(EventDelivery, PassesNameAndPayloadAsStringLiteralsOnly) {
  EXPECT_EQ(gtk::event_delivery_script("update-status", R"({"status":"checking"})"),
            R"(window.__KALO_IPC__ && window.__KALO_IPC__.__deliver("update-status", "{\"status\":\"checking\"}");)");
  // A hostile name or payload stays inside its literal.
  const std::string script = gtk::event_delivery_script("x\");alert(1);//", "1);alert(2");
  EXPECT_EQ(script, R"(window.__KALO_IPC__ && window.__KALO_IPC__.__deliver("x\");alert(1);//", "1);alert(2");)");
}

// The window label is embedded as a JSON string, which is why its quote appears escaped. The
// script also checks the page's protocol before it sets up the bridge.
TEST(BridgeScript, KnowsItsWindowAndOnlyRunsInTheProgramsPages) {
  const std::string script = gtk::bridge_script("ma\"in");
  EXPECT_THAT(script, ::testing::HasSubstr(R"(const LABEL = "ma\"in";)"));
  EXPECT_THAT(script, ::testing::HasSubstr("location.protocol !== 'kalo:'"));
  EXPECT_THAT(script, ::testing::HasSubstr("__KALO_IPC__"));
}

// Allowed: http and https in any letter case, mailto and tel. Refused: file, javascript, text
// starting with a dash, the program's own page scheme, and empty text. open_url returns false for
// a URL that openable_url refuses.
TEST(Opener, OpensWebMailAndPhoneAddressesOnly) {
  struct Case {
    std::string url;
    bool openable;
  };
  for (const Case& c : {Case{"https://example.com/", true}, Case{"HTTP://EXAMPLE.COM", true},
                        Case{"mailto:someone@example.com", true}, Case{"tel:+4912345", true},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"-display :1", false}, Case{"kalo://localhost/index.html", false}, Case{"", false}}) {
    EXPECT_EQ(openable_url(c.url), c.openable) << c.url;
  }
  EXPECT_FALSE(open_url("file:///etc/passwd"));
}

}  // namespace
}  // namespace kalo::shell
