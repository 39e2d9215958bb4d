/*
 * Tests the two halves of redaction: finding card and SSN numbers in text, and masking given
 * ranges inside a JSON body. Both halves share the Location type, a pair of byte offsets with an
 * exclusive end, but they are tested apart: the masking cases use hand-written offsets, not the
 * checker's output. Most tests are tables whose case name is printed on failure. Masking edits the
 * body in place, so those loops work on a copy or on a freshly built string.
 */
#include "libs/pattern_matcher/pattern_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/pattern_matcher/mask.h"

namespace tarvo::pattern_matcher {
namespace {

// Card patterns come first and SSN patterns after them. The order matters because matches that end
// on the same byte are reported in pattern order.
std::vector<Pattern> all() {
  std::vector<Pattern> p = CreditCardPatterns();
  for (Pattern& s : SSNPatterns()) p.push_back(std::move(s));
  return p;
}

// Takes the patterns by value so they can be moved into a checker built fresh for each call; no
// matching state carries over from one case to the next.
std::vector<Location> find(std::vector<Pattern> patterns, std::string_view text) {
  PatternChecker checker(std::move(patterns));
  return checker.FindAllLocations(text);
}

TEST(PatternChecker, Matches) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Location> want;
  };
  // Offsets count bytes, not characters: "caf\xc3\xa9 " takes six bytes, so the card after it is
  // {6, 22}. A failed attempt must not hide a later match: in "5500 5500-0000-0000-0004" the space
  // ends the first try and the match starts at 5.
  const Case cases[] = {
      {"card with dashes", "x 4111-1111-1111-1111 y", {{2, 21}}},
      {"card without dashes", "4111111111111111", {{0, 16}}},
      {"card starting with 5", "5500 5500-0000-0000-0004", {{5, 24}}},
      {"mixed dashes", "4111-111111111111", {{0, 17}}},
      {"spaces do not separate groups", "6011 0000 0000 0004", {}},
      {"6011 pattern", "6011-0000-0000-0004", {{0, 19}}},
      {"fifteen digits 4-6-5", "3782-822463-10005", {{0, 17}}},
      {"fifteen digits plain", "378282246310005", {{0, 15}}},
      {"ssn", "id 123-45-6789.", {{3, 14}}},
      {"ssn area 000", "000-12-3456", {}},
      {"ssn area 666", "666-12-3456", {}},
      {"ssn area 9xx", "923-45-6789", {}},
      {"ssn group 00", "123-00-6789", {}},
      {"ssn serial 0000", "123-45-0000", {}},
      {"ssn needs dashes", "123456789", {}},
      {"a digit in front hides an ssn", "1123-45-6789", {}},
      {"two cards back to back", "41111111111111114111111111111111", {{0, 16}, {16, 32}}},
      {"too short", "411111111111111", {}},
      {"multi-byte text around", "caf\xc3\xa9 4111111111111111 \xe2\x82\xac", {{6, 22}}},
      {"invalid UTF-8 breaks an attempt",
       "4111\xff"
       "111111111111",
       {}},
      {"a match at position 0", "123-45-6789", {{0, 11}}},
  };
  // Every case runs against all patterns together, so an empty want means that neither a card nor
  // an SSN pattern matched.
  for (const Case& c : cases) EXPECT_EQ(find(all(), c.text), c.want) << c.name;
}

TEST(PatternChecker, OverlappingPatternsReportEach) {
  // A card number whose tail is also a fifteen-digit number starting with 3.
  std::string text = "4333333333333333";
  auto got = find(all(), text);
  // Stops the test here on a wrong count, since the lines below index got.
  ASSERT_EQ(got.size(), 2u);
  // Both end on the last digit; patterns report in their order.
  EXPECT_EQ(got[0], (Location{0, 16}));
  EXPECT_EQ(got[1], (Location{1, 16}));
}

TEST(Pattern, ProcessReportsTheStart) {
  std::vector<Pattern> ssn = SSNPatterns();
  Pattern& p = ssn[0];
  std::string text = "123-45-6789";
  // Feeds all but the last character, at positions 10 to 19. Positions come from the caller, so
  // the reported start must be 10 and not 0.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    EXPECT_FALSE(p.Process(i + 10, static_cast<char32_t>(text[i])).matched);
  }
  auto st = p.Process(20, '9');
  EXPECT_TRUE(st.matched);
  EXPECT_EQ(st.start, 10u);
  // A completed match returns the pattern to its idle state, with the rule index back at 0.
  EXPECT_TRUE(p.Idle());
  EXPECT_EQ(p.ruleIndex, 0u);
}

TEST(Pattern, FollowGroupRules) {
  // The first member lists what the group must be, the second what it must not be; nullopt leaves
  // that side unchecked. Every rule has to hold: {'1', '3'} passes the second rule but fails the
  // first, so it is rejected.
  std::vector<GroupPatternRule> rules{{GroupArguments{{'1', '2'}}, std::nullopt},
                                      {std::nullopt, GroupArguments{{'0', '0'}}}};
  EXPECT_TRUE(Pattern::FollowGroupRules(rules, {'1', '2'}));
  EXPECT_FALSE(Pattern::FollowGroupRules(rules, {'1', '3'}));
  std::vector<GroupPatternRule> notZero{{std::nullopt, GroupArguments{{'0', '0'}}}};
  EXPECT_FALSE(Pattern::FollowGroupRules(notZero, {'0', '0'}));
  // An exclusion applies only when the whole group equals it, so sharing the first '0' is not
  // enough.
  EXPECT_TRUE(Pattern::FollowGroupRules(notZero, {'0', '1'}));
}

TEST(MaskLocations, InsideStrings) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Location> locations;
    std::string want;
  };
  const Case cases[] = {
      {"one range", R"({"a":"x 4111 y"})", {{8, 12}}, R"({"a":"x **** y"})"},
      {"overlapping and out of order",
       R"({"a":"0123456789"})",
       {{10, 14}, {7, 12}},
       R"({"a":"0*******89"})"},
      {"nested range", R"({"a":"0123456789"})", {{6, 15}, {8, 10}}, R"({"a":"*********9"})"},
      {"touching ranges", R"({"a":"0123456789"})", {{6, 8}, {8, 10}}, R"({"a":"****456789"})"},
      {"in a key", R"({"4111":1})", {{2, 6}}, R"({"****":1})"},
      {"hex digits of an escape stay",
       R"({"a":"\u4111 2222"})",
       {{8, 17}},
       R"({"a":"\u4111*****"})"},
      {"after an escaped quote", R"({"a":"\"1234"})", {{8, 12}}, R"({"a":"\"****"})"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    EXPECT_TRUE(MaskLocations(body, c.locations)) << c.name;
    EXPECT_EQ(body, c.want) << c.name;
    // Inside strings each masked byte becomes one star, so the length must not change.
    EXPECT_EQ(body.size(), c.body.size()) << c.name;
  }
}

TEST(MaskLocations, BareNumbersBecomeStrings) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Location> locations;
    std::string want;
  };
  // A bare number is masked whole, with its sign, fraction and exponent, and gains quotes because
  // stars alone are not valid JSON. Two ranges in [12345678] still give one quoted string of eight
  // stars. Locations refer to the original body: in [1111,2222] the second stays {6, 10} although
  // the first number grows by two bytes.
  const Case cases[] = {
      {"whole number", R"({"n":4111111111111111})", {{5, 21}}, R"({"n":"****************"})"},
      {"number longer than the range",
       R"([-41111111111111112.5e3,1])",
       {{2, 18}},
       R"(["**********************",1])"},
      {"two ranges in one number", "[12345678]", {{1, 3}, {5, 7}}, R"(["********"])"},
      {"two numbers", "[1111,2222]", {{1, 5}, {6, 10}}, R"(["****","****"])"},
      {"string and number", R"(["1111",2222])", {{2, 6}, {8, 12}}, R"(["****","****"])"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    EXPECT_TRUE(MaskLocations(body, c.locations)) << c.name;
    EXPECT_EQ(body, c.want) << c.name;
  }
}

// Bodies are read 64 bytes at a time up to each range: the cases above
// again, as the last element of a list whose earlier elements put quotes,
// escaped quotes, backslashes and \u escapes at every place of a block, and
// across the boundaries of blocks.
TEST(MaskLocations, AfterLongText) {
  struct Case {
    std::string body;
    std::vector<Location> locations;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":"x 4111 y"})", {{8, 12}}, R"({"a":"x **** y"})"},
      {R"({"a":"\u4111 2222"})", {{8, 17}}, R"({"a":"\u4111*****"})"},
      {R"({"a":"\"1234"})", {{8, 12}}, R"({"a":"\"****"})"},
      {R"({"4111":1})", {{2, 6}}, R"({"****":1})"},
      {R"({"n":4111111111111111})", {{5, 21}}, R"({"n":"****************"})"},
      {R"(["1111",2222])", {{2, 6}, {8, 12}}, R"(["****","****"])"},
  };
  // Each piece ends in a comma so that the case body can follow as the last element. In "x\\" the
  // backslash is itself escaped, so the next quote closes the string, unlike the one in a\"b.
  const std::string pieces[] = {R"("a\"b",)", R"("\u0041\\",)", R"({"k":"v"},)",
                                "12,",        R"("",)",         R"("x\\",)"};
  // The filler length shifts everything after it within a block, and the piece count varies the
  // distance to the ranges.
  for (size_t fill = 0; fill < 70; fill += 3) {
    for (size_t count = 0; count < 40; count += 7) {
      std::string prefix = "[\"" + std::string(fill, 'x') + "\",";
      // Since 5 and 6 share no factor, six steps in a row visit all six pieces; fill only changes
      // which one comes first.
      for (size_t i = 0; i < count; ++i) prefix += pieces[(i * 5 + fill) % std::size(pieces)];
      for (const Case& c : cases) {
        SCOPED_TRACE(prefix + c.body);
        std::vector<Location> at = c.locations;
        // Moves both ends by the prefix length: with no filler and no pieces the prefix is four
        // bytes, so {8, 12} becomes {12, 16}.
        for (Location& l : at) {
          l.first += prefix.size();
          l.second += prefix.size();
        }
        std::string body = prefix + c.body + "]";
        EXPECT_TRUE(MaskLocations(body, at));
        // Comparing the whole body also catches a change made inside the prefix.
        EXPECT_EQ(body, prefix + c.want + "]");
      }
    }
  }
}

TEST(MaskLocations, NothingFound) {
  std::string body = R"({"a":1})";
  // With no locations the result is false and the body stays untouched.
  EXPECT_FALSE(MaskLocations(body, {}));
  EXPECT_EQ(body, R"({"a":1})");
}

}  // namespace
}  // namespace tarvo::pattern_matcher
