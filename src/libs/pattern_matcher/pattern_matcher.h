// A small streaming pattern matcher for fixed-shape numbers (payment-card and
// social-security numbers) in raw text. Each pattern is an ordered list of
// character rules that one code point at a time either advances or resets;
// there is no backtracking: the character that breaks an attempt is not tried
// again as the start of a new one, so every pattern costs one step per code
// point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::pattern_matcher {

struct Arguments {
  char32_t Char = 0;  // one code point
  std::vector<char32_t> chars;
};

struct GroupArguments {
  std::vector<char32_t> chars;
};

// A test on the code points a group collected.
struct GroupPatternRule {
  std::optional<GroupArguments> IsEqual;
  std::optional<GroupArguments> IsNotEqual;
};

struct PatternRule {
  std::optional<Arguments> OneOf;       // the character is one of chars
  std::optional<Arguments> IsEqual;     // the character equals Char
  std::optional<Arguments> IsNotEqual;  // the character differs from Char
  bool IsDigit = false;                 // ASCII 0 to 9
  int Repeat = 0;                       // consecutive characters consumed; 0 means one
  bool IsOptional = false;
  // A rule with sub-rules is a group: one character per sub-rule, then the
  // group rules on what was collected.
  std::vector<PatternRule> rules;
  std::vector<GroupPatternRule> group;
  std::vector<char32_t> groupRunes;  // one slot per sub-rule
};

struct Pattern {
  struct Step {
    bool matched = false;
    size_t start = 0;
  };

  std::string name;
  std::vector<PatternRule> rules;

  bool prevCorrect = false;
  size_t startPosition = 0;
  size_t ruleIndex = 0;
  int repeat = 0;
  size_t groupRuleIndex = 0;
  size_t groupStartPosition = 0;

  // Feeds the code point c found at byte position p. A match reports where it
  // started; the match ends with c.
  Step Process(size_t p, char32_t c);
  static bool FollowGroupRules(const std::vector<GroupPatternRule>& group,
                               const std::vector<char32_t>& runes);
  void Reset();
  // Not in the middle of an attempt.
  bool Idle() const { return !prevCorrect; }
};

// Whether c passes a simple rule.
bool Test(const PatternRule& rule, char32_t c);

// The patterns of each kind, built afresh: they carry matching state.
std::vector<Pattern> CreditCardPatterns();
std::vector<Pattern> SSNPatterns();

// A [start, end) byte range.
using Location = std::pair<size_t, size_t>;

class PatternChecker {
 public:
  explicit PatternChecker(std::vector<Pattern> patterns);

  // Feeds every code point of text to every pattern, in order, and returns
  // the ranges matched in the order found. Ranges of different patterns can
  // overlap. Bytes that are not valid UTF-8 are fed as U+FFFD, one per byte.
  // Every call starts with all patterns idle, so one checker serves any
  // number of texts.
  std::vector<Location> FindAllLocations(std::string_view text);
  // The same into out, which is cleared first; its room is reused.
  void FindAllLocations(std::string_view text, std::vector<Location>& out);

  const std::vector<Pattern>& Patterns() const { return patterns_; }

 private:
  // Feeds the code points of s[from, to), one run, starting with idle patterns.
  void feedRun(const unsigned char* s, size_t from, size_t to, size_t count,
               std::vector<Location>& out);

  std::vector<Pattern> patterns_;
  // For each byte, the patterns (one bit each) that it can start: an idle
  // pattern fed anything else stays idle, so it is not fed at all. Patterns
  // beyond the bits available are fed every code point.
  uint64_t starts_[256] = {};
  uint64_t always_ = 0;
  // Bytes that some rule can pass, and the fewest bytes any match spans. A
  // match lies within one run of such bytes, and every pattern is idle when a
  // run begins, so runs shorter than that are skipped unread.
  bool inRun_[256] = {};
  size_t shortest_ = 1;
};

}  // namespace tarvo::pattern_matcher
