/*
 * Checks the small text helpers against fixed tables: system error text with its number, console
 * quoting, percent decoding with hex digit values, and UTF-8 encoding with its sequence length.
 * Each row runs on its own and streams its input into the failure message, so a broken row names
 * itself.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kalo/support/hex.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "kalo/support/utf8.hpp"

// The expected text is the system message followed by the errno number in parentheses; 2 and 111
// are the Linux values of ENOENT and ECONNREFUSED, so these strings hold on that platform.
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

// A percent sign stands for a byte only when two hex digits of either case follow it. Otherwise it
// stays literal and reading goes on at the next character, so in "%%41" the first sign is kept and
// the second with 41 gives A.
TEST(PercentDecode, TakesOnlyTwoHexDigitsAfterAPercentSign) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41%62", "Ab"}, {"a%2fb%2F", "a/b/"}, {"%", "%"}, {"%4", "%4"}, {"x%4", "x%4"},
      {"%zz%4g", "%zz%4g"}, {"%%41", "%A"}, {"%e2%98%83", "\xe2\x98\x83"}, {"%00", std::string(1, '\0')},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(kalo::percent_decode(input), expected) << input;
  EXPECT_EQ(kalo::hex_value('f'), 15);
  EXPECT_EQ(kalo::hex_value('F'), 15);
  // '/' sits just below '0' in ASCII and 'g' just past 'f', so the two -1 cases probe both edges
  // of the digit ranges.
  EXPECT_EQ(kalo::hex_value('g'), -1);
  EXPECT_EQ(kalo::hex_value('/'), -1);
}

// Each code point sits where UTF-8 changes length: 0x7F is the last one-byte value, 0x80 and 0x7FF
// bound the two-byte range, 0x800 and 0xFFFF three bytes, and 0x10000 and 0x10FFFF four.
TEST(AppendUtf8, WritesEachLengthAtItsBounds) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7f"},           {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},          {0x800, "\xe0\xa0\x80"},  {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [c, expected] : cases) {
    // The leading x checks that append_utf8 adds to the string rather than replacing it, and puts
    // the new sequence at offset 1 for utf8_sequence_length.
    std::string out = "x";
    kalo::append_utf8(out, c);
    EXPECT_EQ(out, "x" + expected) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(kalo::utf8_sequence_length(out, 1), expected.size()) << std::hex << static_cast<unsigned>(c);
  }
}
