#include "libs/countmap/count_map.h"

#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

using Reference = std::map<std::string, int32_t>;

std::vector<std::pair<std::string, int32_t>> entriesOf(const CountMap& m) {
  std::vector<std::pair<std::string, int32_t>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}

std::vector<std::pair<std::string, int32_t>> entriesOf(const Reference& m) {
  return {m.begin(), m.end()};
}

int32_t saturating(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Random additions, with keys of every size (the empty one too) and amounts
// near the limits, against a sorted map; copies and moves made on the way
// keep their own contents while the original grows on.
TEST(CountMap, AddsLikeASortedMapThroughEveryGrowth) {
  std::mt19937 rng(7);
  CountMap m;
  Reference want;
  std::vector<std::pair<CountMap, Reference>> snapshots;
  for (int i = 0; i < 3000; ++i) {
    std::string key(rng() % 40, 'a');
    for (char& c : key) c = static_cast<char>('a' + rng() % 3);
    const int32_t amount = rng() % 50 == 0 ? (rng() % 2 ? INT32_MAX : INT32_MIN)
                                           : static_cast<int32_t>(rng() % 200) - 100;
    m.Add(key, amount);
    want[key] = saturating(int64_t{want[key]} + amount);
    if (i % 500 == 0) snapshots.emplace_back(m, want);
  }
  ASSERT_EQ(entriesOf(m), entriesOf(want));
  for (const auto& [k, v] : want) EXPECT_EQ(m.count(k), v) << k;
  EXPECT_FALSE(m.contains("zzz"));
  EXPECT_EQ(m.count("zzz"), 0);
  for (auto& [copy, ref] : snapshots) EXPECT_EQ(entriesOf(copy), entriesOf(ref));

  CountMap moved(std::move(m));
  EXPECT_EQ(entriesOf(moved), entriesOf(want));
  EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  m.Add("again", 1);       // and usable
  EXPECT_EQ(entriesOf(m), (std::vector<std::pair<std::string, int32_t>>{{"again", 1}}));

  CountMap assigned;
  assigned.Add("old", 1);
  assigned = moved;
  EXPECT_EQ(assigned, moved);
  moved.Add("b", 1);
  EXPECT_NE(assigned, moved);
}

// Results built in key order: past what was reserved, from nothing, and
// joined from earlier keys while the block moves under them.
TEST(CountMap, BuildsSortedResultsPastTheirReservation) {
  for (size_t reserved : {size_t{0}, size_t{1}, size_t{64}}) {
    SCOPED_TRACE(reserved);
    CountMap m;
    m.Reserve(reserved, reserved * 4);
    Reference want;
    m.AppendSorted("query", 1);
    want["query"] = 1;
    std::string tail = "a";
    for (int i = 0; i < 200; ++i, tail += 'a') {
      // Each joined key extends the previous one, so the order holds.
      m.AppendSortedJoined(m.size() - 1, '.', tail, i);
      std::string key = std::prev(want.end())->first + "." + tail;
      want[key] = i;
    }
    EXPECT_EQ(entriesOf(m), entriesOf(want));
    for (const auto& [k, v] : want) EXPECT_EQ(m.count(k), v);

    m.clear();
    EXPECT_TRUE(m.empty());
    m.AppendSorted("", 2);
    m.AppendSorted("x", 3);
    EXPECT_EQ(entriesOf(m), (std::vector<std::pair<std::string, int32_t>>{{"", 2}, {"x", 3}}));
  }
}

}  // namespace
}  // namespace tarvo
