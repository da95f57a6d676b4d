#include <gtest/gtest.h>

#include <cerrno>

#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"

TEST(OsErrorText, CarriesTheSystemMessageAndNumber) {
  EXPECT_EQ(kalo::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(kalo::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
}

TEST(Quoted, EscapesWhatCannotStandInAConsoleLine) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"/tmp/firmware.bin", "\"/tmp/firmware.bin\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"bell\x07", "\"bell\\u{07}\""},
      {"csi\xc2\x9b", "\"csi\\u{9b}\""},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kalo::quoted(c.input), c.expected) << c.input;
}
