// The IPC commands' argument decoding: texts taken unchanged, in the order of
// the command's keys, and the shell's texts for what is missing or not a text.
#include "commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::updater {
namespace {

// Texts are returned in FLASH_DEVICE_KEYS order, ip then endpoint, whatever the JSON's key order,
// with spaces and empty strings kept and extra keys ignored. The first bad key in that order is
// reported: with ip true and endpoint 7, ip is named. An array or null counts as missing keys, and
// a raw body is refused before any key is read.
TEST(CommandArguments, AreTextsTakenUnchangedInOrder) {
  struct Case {
    std::string json;
    bool raw;
    std::vector<std::string> texts;  // empty: rejected
    std::string reason;              // of the rejection
  };
  const std::vector<Case> cases = {
      {R"({"ip":" 10.0.0.1 ","endpoint":"","x":1})", false, {" 10.0.0.1 ", ""}, ""},
      {R"({"endpoint":"/update","ip":"192.168.4.1"})", false, {"192.168.4.1", "/update"}, ""},
      {R"({})", false, {}, "invalid argument `ip` of command `flash_device`: the key is missing"},
      {R"({"ip":null,"endpoint":"/u"})", false, {}, "invalid argument `ip` of command `flash_device`: expected a text, found null"},
      {R"({"ip":"a","endpoint":7})", false, {}, "invalid argument `endpoint` of command `flash_device`: expected a text, found a number"},
      {R"({"ip":true,"endpoint":7})", false, {}, "invalid argument `ip` of command `flash_device`: expected a text, found a boolean"},
      {R"(["192.168.4.1","/update"])", false, {}, "invalid argument `ip` of command `flash_device`: the key is missing"},
      {R"(null)", false, {}, "invalid argument `ip` of command `flash_device`: the key is missing"},
      {"", true, {}, "invalid argument `ip` of command `flash_device`: expected an object of arguments, found raw bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    kalo::shell::InvokeBody body;
    body.raw = c.raw;
    body.json = c.json;
    const auto decoded = decode_arguments(FLASH_DEVICE_COMMAND, body, FLASH_DEVICE_KEYS);
    // An empty texts list marks a row that must be rejected.
    if (c.texts.empty()) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.reason);
    } else {
      // ASSERT stops the case before value() would be read from an error.
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded.value(), c.texts);
    }
  }
}

}  // namespace
}  // namespace kalo::updater
