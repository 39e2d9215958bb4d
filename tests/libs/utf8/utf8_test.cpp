/*
 * Checks UTF-8 decoding and encoding, then the ASCII helpers. A table of valid and malformed
 * sequences pins down the rune and width that DecodeRune reports and holds ValidRune to the same
 * verdict. A sweep over the code points then passes AppendRune's output back through DecodeRune,
 * and the remaining tests cover reading the last rune, case folding, hex digits and UUID text.
 */
#include "libs/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/utf8/ascii.h"

namespace tarvo::utf8 {
namespace {

TEST(Utf8, DecodesAsTheStandardReadingDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"U+FFFD itself is valid", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong two", "\xC0\xAF", kRuneError, 1},
      {"overlong three", "\xE0\x80\xAF", kRuneError, 1},
      {"overlong four", "\xF0\x80\x80\xAF", kRuneError, 1},
      {"surrogate", "\xED\xA0\x80", kRuneError, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kRuneError, 1},
      {"lone continuation", "\x80", kRuneError, 1},
      {"truncated", "\xE2\x82", kRuneError, 1},
      {"bad continuation", "\xE2\x28\xA1", kRuneError, 1},
      {"never valid", "\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    size_t width = 0;
    EXPECT_EQ(DecodeRune(c.bytes, 0, width), c.rune) << c.name;
    EXPECT_EQ(width, c.width) << c.name;
    char32_t cp = 0;
    // The rune alone cannot tell an error from an encoded U+FFFD; the width does. The bytes EF BF
    // BD are valid with width 3, whereas malformed input reports width 1, for which ValidRune must
    // return 0.
    const bool valid = !(c.rune == kRuneError && c.width == 1);
    EXPECT_EQ(ValidRune(c.bytes, 0, cp), valid ? c.width : 0) << c.name;
  }
}

TEST(Utf8, EveryCodePointRoundTrips) {
  // The bound is inclusive, so the sweep also takes in one value past the largest code point,
  // besides the surrogates.
  for (char32_t r = 0; r <= 0x110000; ++r) {
    std::string s;
    AppendRune(s, r);
    size_t width = 0;
    char32_t back = DecodeRune(s, 0, width);
    const bool scalar = r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
    ASSERT_EQ(back, scalar ? r : kRuneError) << std::hex << static_cast<uint32_t>(r);
    // The decoder must consume all that was appended, even for values that are not scalars. A
    // surrogate written out raw as three bytes would fail here, since it decodes with width 1.
    ASSERT_EQ(width, s.size()) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(Utf8, LastRune) {
  EXPECT_EQ(LastRune("ab"), U'b');
  EXPECT_EQ(LastRune("a\xE2\x82\xAC"), 0x20AC);
  EXPECT_EQ(LastRune("a\xE2\x82"), kRuneError);  // cut short
  // Five continuation bytes are more than a whole sequence can hold, so no lead byte is found
  // looking back.
  EXPECT_EQ(LastRune("\x80\x80\x80\x80\x80"), kRuneError);
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"QUERY", "query", true},
      {"", "", true},
      {"query", "querys", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},                // likewise 0x40 and 0x60
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII folds
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Ascii, HexDigitsAndUuidText) {
  EXPECT_EQ(ascii::HexValue('0'), 0);
  EXPECT_EQ(ascii::HexValue('9'), 9);
  EXPECT_EQ(ascii::HexValue('a'), 10);
  EXPECT_EQ(ascii::HexValue('F'), 15);
  // 'g' comes right after 'f', and '/' right before '0', so these probe the edges of the accepted
  // ranges.
  EXPECT_EQ(ascii::HexValue('g'), -1);
  EXPECT_EQ(ascii::HexValue('/'), -1);

  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = 0xFF;
  // Version 4 and the RFC variant, whatever the random bytes held.
  EXPECT_EQ(ascii::UUIDv4Text(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  // Byte 6 keeps its low four bits and byte 8 its low six: here 0x06 becomes 0x46 and 0x08 becomes
  // 0x88. The all-ones input above shows the fixed bits being cleared, this one shows them being
  // set.
  EXPECT_EQ(ascii::UUIDv4Text(bytes), "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

}  // namespace
}  // namespace tarvo::utf8
