#include "libs/pattern_matcher/pattern_matcher.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "libs/utf8/utf8.h"

namespace tarvo::pattern_matcher {
namespace {

PatternRule equal(char32_t c) {
  PatternRule r;
  r.IsEqual = Arguments{c, {}};
  return r;
}

PatternRule optionalDash() {
  PatternRule r = equal('-');
  r.IsOptional = true;
  return r;
}

PatternRule digits(int n) {
  PatternRule r;
  r.IsDigit = true;
  r.Repeat = n;
  return r;
}

PatternRule digit() {
  PatternRule r;
  r.IsDigit = true;
  return r;
}

// A group of single-digit sub-rules whose collected digits must differ from
// each of `forbidden`.
PatternRule digitGroup(std::vector<PatternRule> subRules,
                       std::initializer_list<std::u32string_view> forbidden) {
  PatternRule r;
  r.rules = std::move(subRules);
  for (std::u32string_view f : forbidden) {
    r.group.push_back(GroupPatternRule{std::nullopt, GroupArguments{{f.begin(), f.end()}}});
  }
  r.groupRunes.assign(r.rules.size(), 0);
  return r;
}

Pattern makePattern(std::string name, std::vector<PatternRule> rules) {
  Pattern p;
  p.name = std::move(name);
  p.rules = std::move(rules);
  return p;
}

}  // namespace

namespace {

inline bool passes(const PatternRule& rule, char32_t c) {
  if (rule.IsDigit && (c < '0' || c > '9')) return false;
  if (rule.IsEqual && c != rule.IsEqual->Char) return false;
  if (rule.IsNotEqual && c == rule.IsNotEqual->Char) return false;
  if (rule.OneOf) {
    for (char32_t x : rule.OneOf->chars) {
      if (x == c) return true;
    }
    return false;
  }
  return true;
}

inline bool same(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool Test(const PatternRule& rule, char32_t c) { return passes(rule, c); }

bool Pattern::FollowGroupRules(const std::vector<GroupPatternRule>& group,
                               const std::vector<char32_t>& runes) {
  for (const GroupPatternRule& g : group) {
    if (g.IsEqual && !same(runes, g.IsEqual->chars)) return false;
    if (g.IsNotEqual && same(runes, g.IsNotEqual->chars)) return false;
  }
  return true;
}

void Pattern::Reset() {
  prevCorrect = false;
  startPosition = 0;
  ruleIndex = 0;
  repeat = 0;
  groupRuleIndex = 0;
  groupStartPosition = 0;
}

Pattern::Step Pattern::Process(size_t p, char32_t c) {
  // The end pointer is read directly: the rule count would cost a division.
  PatternRule* const end = std::to_address(rules.end());
  PatternRule* r = rules.data() + ruleIndex;
  for (;;) {
    if (r >= end) {
      // Only reachable through an optional last rule that c did not pass.
      Reset();
      return {};
    }
    if (!r->rules.empty()) {
      if (!passes(r->rules[groupRuleIndex], c)) {
        Reset();
        return {};
      }
      r->groupRunes[groupRuleIndex] = c;
      if (++groupRuleIndex == r->rules.size()) {
        if (!FollowGroupRules(r->group, r->groupRunes)) {
          Reset();
          return {};
        }
        groupRuleIndex = 0;
        ++ruleIndex;
        ++r;
      }
      break;
    }
    if (r->Repeat > 0 && repeat < 1) repeat = r->Repeat;
    int left = repeat--;
    if (!passes(*r, c)) {
      if (r->IsOptional) {
        ++ruleIndex;
        ++r;
        continue;
      }
      Reset();
      return {};
    }
    if (left < 2) {
      ++ruleIndex;
      ++r;
    }
    break;
  }
  if (!prevCorrect) {
    prevCorrect = true;
    startPosition = p;
  }
  if (r >= end) {
    size_t start = startPosition;
    Reset();
    return {true, start};
  }
  return {};
}

std::vector<Pattern> CreditCardPatterns() {
  std::vector<Pattern> out;
  PatternRule first;
  first.OneOf = Arguments{0, {'4', '5'}};
  out.push_back(
      makePattern("credit_card_pattern_1", {first, digits(3), optionalDash(), digits(4),
                                            optionalDash(), digits(4), optionalDash(), digits(4)}));
  out.push_back(makePattern("credit_card_pattern_2",
                            {equal('6'), equal('0'), equal('1'), equal('1'), optionalDash(),
                             digits(4), optionalDash(), digits(4), optionalDash(), digits(4)}));
  out.push_back(makePattern("credit_card_pattern_3", {equal('3'), digits(3), optionalDash(),
                                                      digits(6), optionalDash(), digits(5)}));
  return out;
}

std::vector<Pattern> SSNPatterns() {
  PatternRule notNine = digit();
  notNine.IsNotEqual = Arguments{'9', {}};
  std::vector<Pattern> out;
  out.push_back(makePattern("ssn", {digitGroup({notNine, digit(), digit()}, {U"000", U"666"}),
                                    equal('-'), digitGroup({digit(), digit()}, {U"00"}), equal('-'),
                                    digitGroup({digit(), digit(), digit(), digit()}, {U"0000"})}));
  return out;
}

PatternChecker::PatternChecker(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
  // A code point that cannot pass the first rule of an idle pattern resets it,
  // which changes nothing. Only ASCII code points are told apart; a byte of a
  // multi-byte sequence counts as a possible start whenever some non-ASCII
  // code point could pass the first rule.
  for (size_t k = 0; k < patterns_.size() && k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    const Pattern& p = patterns_[k];
    if (p.rules.empty()) continue;
    const PatternRule& r0 = p.rules[0];
    const PatternRule& first = r0.rules.empty() ? r0 : r0.rules[0];
    if (r0.IsOptional || (!first.IsDigit && !first.IsEqual && !first.OneOf)) {
      always_ |= bit;
      continue;
    }
    for (int b = 0; b < 0x80; ++b) {
      if (Test(first, static_cast<char32_t>(b))) starts_[b] |= bit;
    }
    bool nonAscii = false;
    if (first.IsEqual && !first.IsDigit && first.IsEqual->Char >= 0x80) nonAscii = true;
    if (first.OneOf && !first.IsDigit) {
      for (char32_t c : first.OneOf->chars) nonAscii |= c >= 0x80;
    }
    if (nonAscii) {
      for (int b = 0x80; b < 0x100; ++b) starts_[b] |= bit;
    }
  }
  if (patterns_.size() > 64) always_ = ~uint64_t{0};

  size_t shortest = SIZE_MAX;
  auto allow = [&](const PatternRule& r) {
    for (int b = 0; b < 0x80; ++b) {
      if (Test(r, static_cast<char32_t>(b))) inRun_[b] = true;
    }
    bool nonAscii = !r.IsDigit;
    if (nonAscii && r.IsEqual) nonAscii = r.IsEqual->Char >= 0x80;
    if (nonAscii && r.OneOf) {
      nonAscii = false;
      for (char32_t c : r.OneOf->chars) nonAscii |= c >= 0x80;
    }
    // Invalid bytes are fed as U+FFFD, which such a rule may pass too.
    if (nonAscii) {
      for (int b = 0x80; b < 0x100; ++b) inRun_[b] = true;
    }
  };
  for (const Pattern& p : patterns_) {
    if (p.rules.empty()) continue;  // never matches
    // An optional rule that repeats can leave its count to the next rule, so
    // after one every rule is only known to take a character.
    bool countsKnown = true;
    size_t least = 0;
    for (const PatternRule& r : p.rules) {
      if (!r.rules.empty()) {
        for (const PatternRule& sub : r.rules) allow(sub);
        least += r.rules.size();
        continue;
      }
      allow(r);
      if (r.IsOptional) {
        if (r.Repeat > 1) countsKnown = false;
        continue;
      }
      least += countsKnown ? static_cast<size_t>(std::max(r.Repeat, 1)) : 1;
    }
    shortest = std::min(shortest, std::max<size_t>(least, 1));
  }
  shortest_ = shortest;
}

std::vector<Location> PatternChecker::FindAllLocations(std::string_view text) {
  std::vector<Location> out;
  FindAllLocations(text, out);
  return out;
}

void PatternChecker::FindAllLocations(std::string_view text, std::vector<Location>& out) {
  for (Pattern& p : patterns_) p.Reset();
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t count = patterns_.size();
  const size_t shortest = shortest_;
  if (shortest == SIZE_MAX) return;
  // The byte before `next` is never in a run (or `next` is 0).
  size_t next = 0;
  while (next < n) {
    // Any run long enough to hold a match that starts at or after `next`
    // takes in the byte at next + shortest - 1.
    if (n - next < shortest) break;
    size_t probe = next + shortest - 1;
    if (!inRun_[s[probe]]) {
      next = probe + 1;
      continue;
    }
    size_t first = probe;
    while (first > next && inRun_[s[first - 1]]) --first;
    size_t last = probe + 1;
    while (last < n && inRun_[s[last]]) ++last;
    next = last + 1;
    if (last - first < shortest) continue;
    feedRun(s, first, last, count, out);
  }
}

void PatternChecker::feedRun(const unsigned char* s, size_t from, size_t to, size_t count,
                             std::vector<Location>& out) {
  uint64_t active = always_;  // patterns in the middle of an attempt, and those always fed
  size_t i = from;
  while (i < to) {
    if (active == 0) {
      // Eight table look-ups at a time while nothing can start.
      while (i + 8 <= to &&
             (starts_[s[i]] | starts_[s[i + 1]] | starts_[s[i + 2]] | starts_[s[i + 3]] |
              starts_[s[i + 4]] | starts_[s[i + 5]] | starts_[s[i + 6]] | starts_[s[i + 7]]) == 0) {
        i += 8;
      }
      while (i < to && starts_[s[i]] == 0) ++i;
      if (i == to) break;
    }
    size_t width = 1;
    const unsigned char b = s[i];
    char32_t c = b < 0x80 ? b
                          : utf8::DecodeRune(std::string_view(reinterpret_cast<const char*>(s), to),
                                             i, width);
    uint64_t feed = active | starts_[b];
    active = always_;
    while (feed != 0) {
      size_t k = static_cast<size_t>(__builtin_ctzll(feed));
      feed &= feed - 1;
      if (k >= count) break;
      Pattern& p = patterns_[k];
      Pattern::Step st = p.Process(i, c);
      if (st.matched) out.emplace_back(st.start, i + 1);
      if (!p.Idle()) active |= uint64_t{1} << k;
    }
    if (count > 64) {
      for (size_t k = 64; k < count; ++k) {
        Pattern::Step st = patterns_[k].Process(i, c);
        if (st.matched) out.emplace_back(st.start, i + 1);
      }
    }
    i += width;
  }
  // The byte after the run passes no rule: every attempt ends there.
  for (Pattern& p : patterns_) p.Reset();
}

}  // namespace tarvo::pattern_matcher
