/*
 * Exercises a memo keyed by text through With, which takes the text, a function that computes the
 * value and a function that receives it. The tests count runs of the computing function, since the
 * value received is the same for a hit and a miss. A small memo forces evictions, and the default
 * one is given an overlong text and a function that throws.
 */
#include "sidecar/agent/memo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::sidecar {
namespace {

// Every answer is the function's own: a hit returns what a miss computed for
// the same text, and a text is computed again once it has been evicted.
TEST(TextMemo, HitsMissesAndEviction) {
  TextMemo<std::string, 2> memo;
  std::vector<std::string> made;
  auto get = [&](std::string_view text) {
    std::string got;
    memo.With(
        text,
        [&](std::string_view t) {
          made.emplace_back(t);
          return "<" + std::string(t) + ">";
        },
        [&](const std::string& v) { got = v; });
    return got;
  };
  struct Step {
    const char* text;
    const char* want;
    bool computed;
  };
  // After a and b are held, c pushes out a even though a was read last, so a is computed again
  // while c is still a hit. A recent read does not save an entry.
  const Step steps[] = {
      {"a", "<a>", true},   {"a", "<a>", false},  {"b", "<b>", true},  {"a", "<a>", false},
      {"c", "<c>", true},   {"a", "<a>", true},   {"c", "<c>", false}, {"", "<>", true},
      {"ab", "<ab>", true}, {"ba", "<ba>", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    const size_t before = made.size();
    EXPECT_EQ(get(s.text), s.want);
    EXPECT_EQ(made.size() - before, s.computed ? 1u : 0u);
  }
}

TEST(TextMemo, LongTextsAndFailuresAreNotKept) {
  TextMemo<std::string> memo;
  int calls = 0;
  const std::string longText(TextMemo<std::string>::kMaxText + 1, 'x');
  for (int i = 0; i < 2; ++i) {
    std::string got;
    memo.With(
        longText,
        [&](std::string_view t) {
          ++calls;
          return std::string(t.substr(0, 3));
        },
        [&](const std::string& v) { got = v; });
    EXPECT_EQ(got, "xxx");
  }
  EXPECT_EQ(calls, 2);

  auto fail = [](std::string_view) -> std::string { throw std::runtime_error("x"); };
  // The exception reaches the caller and must leave no entry behind: the next With on the same
  // text has to compute "ok".
  EXPECT_THROW(memo.With("t", fail, [](const std::string&) {}), std::runtime_error);
  std::string got;
  memo.With(
      "t", [](std::string_view) { return std::string("ok"); },
      [&](const std::string& v) { got = v; });
  EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace tarvo::sidecar
