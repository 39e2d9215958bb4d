#include "libs/parquetlib/dictionary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarvo::parquet {
namespace {

const HashKeys kKeys = {
    {0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL}};

// Every byte of the text, at every length around the block sizes, changes
// the hash: no byte is skipped or read twice in place of another.
TEST(HashText, EveryByteCounts) {
  for (size_t n = 0; n <= 130; ++n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    const uint64_t base = HashText(text, kKeys);
    for (size_t i = 0; i < n; ++i) {
      std::string flipped = text;
      flipped[i] ^= 0x20;
      EXPECT_NE(HashText(flipped, kKeys), base) << "length " << n << ", byte " << i;
    }
    // The same bytes one longer (a trailing zero) hash differently too.
    EXPECT_NE(HashText(text + '\0', kKeys), base) << "length " << n;
  }
}

TEST(HashText, KeysChangeTheHash) {
  HashKeys other = kKeys;
  other.k[0] ^= 1;
  for (const std::string& text :
       std::vector<std::string>{"", "abc", "0123456789abcdef0123", std::string(200, 'q')}) {
    EXPECT_NE(HashText(text, kKeys), HashText(text, other)) << text;
  }
  EXPECT_EQ(&ProcessHashKeys(), &ProcessHashKeys());
}

// The index compares contents, not addresses, keeps first-seen order and
// survives growth.
TEST(DictionaryIndex, FindsEqualTextsAcrossGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i)
    texts.push_back("value-" + std::to_string(i) + std::string(i % 70, 'x'));
  DictionaryIndex index;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto f = index.Insert(texts[i], HashText(texts[i], kKeys));
    EXPECT_TRUE(f.inserted);
    EXPECT_EQ(f.index, i);
    EXPECT_FALSE(f.crowded);
  }
  for (size_t i = 0; i < texts.size(); i += 7) {
    const std::string copy = texts[i];  // another address, the same bytes
    const auto f = index.Insert(copy, HashText(copy, kKeys));
    EXPECT_FALSE(f.inserted);
    EXPECT_EQ(f.index, i);
  }
  ASSERT_EQ(index.Size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(index.Entries()[i], texts[i]);
}

// Texts whose hashes all collide (as hostile texts would aim for) still get
// the right positions, and the index says so once the probes grow long.
TEST(DictionaryIndex, CollidingHashesStayCorrectAndReportCrowding) {
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(i));
  DictionaryIndex index;
  std::set<size_t> crowdedAt;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto f = index.Insert(texts[i], 42);
    EXPECT_TRUE(f.inserted);
    EXPECT_EQ(f.index, i);
    if (f.crowded) crowdedAt.insert(i);
  }
  ASSERT_FALSE(crowdedAt.empty());
  EXPECT_EQ(*crowdedAt.begin(), DictionaryIndex::kMaxProbes + 1);
  const auto again = index.Insert(std::string("7"), 42);
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.index, 7u);
}

}  // namespace
}  // namespace tarvo::parquet
