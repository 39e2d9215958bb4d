/*
 * Checks how raw string text from the source becomes its value. Quoted strings go through
 * DecodeString, which can fail on a bad escape, and block strings through DecodeBlockString, which
 * returns its result directly. DecodeStringValue picks between them by the value's block flag.
 */
#include "gql/toolkit/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::gql {
namespace {

TEST(DecodeString, Escapes) {
  // The pair D83D DE00 joins into one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain é😀", "plain é😀"},
      {R"(\" \\ \/ \b \f \n \r \t)", "\" \\ / \b \f \n \r \t"},
      {R"(\u0041\u00e9\u20AC)", "Aé€"},
      {R"(\u{41}\u{1F600}\u{00000041})", "A😀A"},
      {R"(\uD83D\uDE00)", "😀"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(a\u{10FFFF}b)",
       "a\xf4\x8f\xbf\xbf"
       "b"},
  };
  for (const auto& [raw, want] : cases) {
    std::string out;
    EXPECT_TRUE(DecodeString(raw, out)) << raw;
    EXPECT_EQ(out, want) << raw;
  }
  // Unknown or cut-off escapes, surrogates without a partner, and braces that are empty, unclosed,
  // too long, not hex or beyond U+10FFFF.
  for (std::string raw :
       {R"(\q)", R"(\)", R"(\u12)", R"(\uD800)", R"(\uDC00)", R"(\uD800\u0041)", R"(\u{})",
        R"(\u{110000})", R"(\u{D800})", R"(\u{123456789})", R"(\u{12)", R"(\u{g})"}) {
    std::string out;
    EXPECT_FALSE(DecodeString(raw, out)) << raw;
  }
}

TEST(DecodeBlockString, DedentAndBlankLines) {
  // The first line doesn't count towards the common indentation, and neither do blank lines. A tab
  // counts as one character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"\n\n  \n", ""},
      {"  first line kept as is\n    a\n      b\n    c", "  first line kept as is\na\n  b\nc"},
      {"\n    Hello,\n      World!\n\n    Yours,\n      GraphQL.\n  ",
       "Hello,\n  World!\n\nYours,\n  GraphQL."},
      {"\r\n  a\r  b\r\n", "a\nb"},
      {"\t\ta\n\t\tb", "\t\ta\nb"},
      {"x \\\"\"\" y \\\" z \\n", "x \"\"\" y \\\" z \\n"},
      {"\n  a\n \n  b", "a\n\nb"},  // a short blank line keeps nothing
      {"\n  a\n    \n  b", "a\n  \nb"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(DecodeBlockString(raw), want) << raw;
}

TEST(DecodeStringValue, BothKinds) {
  ast::Value v;
  v.kind = ast::ValueKind::String;
  v.text = "a\\tb";
  EXPECT_EQ(DecodeStringValue(v), "a\tb");
  v.block = true;
  // The same backslash and t now stay as written, since block strings don't decode that escape.
  v.text = "\n  a\\tb\n";
  EXPECT_EQ(DecodeStringValue(v), "a\\tb");
}

}  // namespace
}  // namespace tarvo::gql
