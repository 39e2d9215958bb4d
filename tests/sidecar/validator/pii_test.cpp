/*
 * Tests MaskPIIWithPatternMatcher, which overwrites personal data in a JSON body in place and
 * returns whether it changed anything. A table of fixed bodies pins down which text matches and
 * what replaces it, and a separate test covers the exception for an unknown kind. The last test
 * builds random bodies and parses each one with simdjson before and after masking, so that a mask
 * which breaks the JSON syntax is caught even where no exact result is written down.
 */
#include "sidecar/validator/pii.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::sidecar::validator {
namespace {

using controlplane::PII;

bool validJson(const std::string& text) {
  // The parser is static so that its buffers are reused over thousands of calls. simdjson reads
  // beyond the end of the text, hence the padded copy.
  static simdjson::dom::parser parser;
  return parser.parse(simdjson::padded_string(text)).error() == simdjson::SUCCESS;
}

struct Case {
  const char* name;
  std::vector<PII> kinds;
  std::string body;
  std::string want;  // empty: nothing masked
};

TEST(MaskPII, Bodies) {
  const std::vector<PII> card{PII::CreditCard};
  const std::vector<PII> ssn{PII::SSN};
  const std::vector<PII> both{PII::SSN, PII::CreditCard};
  const Case cases[] = {
      {"card with dashes", card, R"({"cc":"4111-1111-1111-1111"})",
       R"({"cc":"*******************"})"},
      {"card without dashes", card, R"({"cc":"4111111111111111"})", R"({"cc":"****************"})"},
      {"card with spaces", card, R"({"cc":"6011 0000 0000 0004"})", ""},
      {"fifteen digits with dashes", card, R"({"cc":"3782-822463-10005"})",
       R"({"cc":"*****************"})"},
      {"fifteen digits plain", card, R"({"cc":"378282246310005"})", R"({"cc":"***************"})"},
      {"ssn", ssn, R"({"ssn":"123-45-6789"})", R"({"ssn":"***********"})"},
      {"ssn not looked for", card, R"({"ssn":"123-45-6789"})", ""},
      {"card not looked for", ssn, R"({"cc":"4111111111111111"})", ""},
      {"invalid ssns", ssn,
       R"(["000-12-3456","666-12-3456","923-45-6789","123-00-6789","123-45-0000","123456789"])",
       ""},
      {"a digit in front hides an ssn", ssn, R"(["1123-45-6789"])", ""},
      {"in a key", both, R"({"123-45-6789":1})", R"({"***********":1})"},
      {"bare number becomes a string", card, R"({"n":4111111111111111,"m":1})",
       R"({"n":"****************","m":1})"},
      {"bare number in a list", both, "[4111111111111111, 5]", R"(["****************", 5])"},
      {"several in one string", both, R"({"t":"ssn 123-45-6789 card 5500000000000004."})",
       R"({"t":"ssn *********** card ****************."})"},
      {"overlapping matches mask the union", card, R"({"t":"43333333333333333"})",
       R"({"t":"****************3"})"},
      {"hex digits of a unicode escape are kept", card, R"({"t":"\u4111111111111111"})",
       R"({"t":"\u4111************"})"},
      {"no kinds", {}, R"({"cc":"4111111111111111"})", ""},
  };
  for (const Case& c : cases) {
    // The matcher edits its argument, so it gets a copy and c.body remains available for the
    // unchanged check.
    std::string body = c.body;
    bool masked = MaskPIIWithPatternMatcher(body, c.kinds);
    if (c.want.empty()) {
      EXPECT_FALSE(masked) << c.name;
      EXPECT_EQ(body, c.body) << c.name;
    } else {
      EXPECT_TRUE(masked) << c.name;
      EXPECT_EQ(body, c.want) << c.name;
    }
  }
}

TEST(MaskPII, UnknownKindThrows) {
  std::string body = "{}";
  // A valid kind comes first, so the test also shows that one known kind does not excuse an
  // unknown one. The body has nothing to mask, so the error depends on the kinds alone.
  std::vector<PII> kinds{PII::SSN, static_cast<PII>(7)};
  try {
    MaskPIIWithPatternMatcher(body, kinds);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "requested pii checker not found");
  }
}

// Random valid JSON bodies with personal data in strings, keys and bare
// numbers (with digits, escapes and multi-byte text around them) stay valid
// once masked.
TEST(MaskPII, MaskedBodiesStayValidJson) {
  // The fixed seed repeats the same bodies on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(7);
  // Returns an index from 0 to n - 1. n must not be 0, as n - 1 would wrap around to the largest
  // size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Each piece must be legal inside a JSON string on its own, because pieces are joined in any
  // order. That is why escapes appear whole, never as a lone backslash.
  const char* pieces[] = {"4111111111111111",
                          "4111-1111-1111-1111",
                          "123-45-6789",
                          "378282246310005",
                          "6011000000000004",
                          "12",
                          "9",
                          "-",
                          " ",
                          "x",
                          "\\u4111",
                          "\\\"",
                          "\\\\",
                          "caf\xc3\xa9",
                          "0"};
  // Signs, fractions and exponents test that a masked number is quoted as a whole: a minus left
  // outside the quotes would not be valid JSON.
  const char* numbers[] = {"4111111111111111",
                           "-4111111111111111",
                           "41111111111111112",
                           "1.4111111111111111",
                           "4111111111111111e5",
                           "378282246310005",
                           "7",
                           "0.5",
                           "5500000000000004E-2"};
  const std::vector<PII> both{PII::CreditCard, PII::SSN};
  int masked = 0;
  for (int round = 0; round < 3000; ++round) {
    auto text = [&] {
      std::string s;
      // Joins 0 to 4 pieces, so empty strings occur, and neighbours such as "9" and a card number
      // merge into longer digit runs.
      for (size_t i = pick(5); i > 0; --i) s += pieces[pick(std::size(pieces))];
      return s;
    };
    std::string body = "{";
    for (size_t i = pick(5) + 1; i > 0; --i) {
      if (body.size() > 1) body += ",";
      body += "\"" + text() + "\":";
      switch (pick(3)) {
        case 0:
          body += "\"" + text() + "\"";
          break;
        case 1:
          body += numbers[pick(std::size(numbers))];
          break;
        default:
          body += "[" + std::string(numbers[pick(std::size(numbers))]) + ",\"" + text() + "\"]";
      }
    }
    body += "}";
    // Checks the generator itself, so that a failure after masking can only be due to the masking.
    ASSERT_TRUE(validJson(body)) << body;
    std::string out = body;
    if (MaskPIIWithPatternMatcher(out, both)) ++masked;
    ASSERT_TRUE(validJson(out)) << body << "\n" << out;
  }
  // Without this floor the test would also pass if the matcher never masked anything. More than
  // 1000 of the 3000 bodies must change.
  EXPECT_GT(masked, 1000);
}

}  // namespace
}  // namespace tarvo::sidecar::validator
