#include "libs/syncg/flat_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace tarvo::syncg::detail {
namespace {

// Few distinct hashes make long probe runs that wrap around the end of the table, which is
// where backward-shift deletion goes wrong.
struct CollidingHash {
  std::size_t operator()(int k) const { return static_cast<std::size_t>(k % 3); }
};
struct IdentityHash {
  std::size_t operator()(int k) const { return static_cast<std::size_t>(k); }
};

template <class Hash>
void AgreesWithModel(int keySpace, int steps) {
  std::mt19937 rng(7);
  FlatTable<int, std::string, Hash> t;
  std::map<int, std::string> model;
  for (int step = 0; step < steps; ++step) {
    const int k = static_cast<int>(rng() % keySpace);
    SCOPED_TRACE("step " + std::to_string(step));
    switch (rng() % 4) {
      case 0:
        if (!model.count(k)) {
          t.insert(k, std::to_string(k));
          model.emplace(k, std::to_string(k));
        }
        break;
      case 1:
        ASSERT_EQ(t.erase(k), model.erase(k) == 1);
        break;
      case 2: {
        const std::string* v = t.find(k);
        ASSERT_EQ(v != nullptr, model.count(k) == 1);
        if (v != nullptr) {
          ASSERT_EQ(*v, model.at(k));
        }
        break;
      }
      case 3:
        // Giving storage back keeps every member where a look-up finds it.
        if (rng() % 50 == 0) {
          t.shrink();
          ASSERT_GE(t.capacity(), 2 * t.size());
        }
        break;
    }
    ASSERT_EQ(t.size(), model.size());
  }
  std::map<int, std::string> seen;
  t.forEach([&](int k, const std::string& v) { return seen.emplace(k, v), true; });
  EXPECT_EQ(seen, model);
}

TEST(FlatTableTest, AgreesWithAnOrderedMap) {
  {
    SCOPED_TRACE("colliding hashes");
    AgreesWithModel<CollidingHash>(40, 20000);
  }
  {
    SCOPED_TRACE("identity hashes, growth");
    AgreesWithModel<IdentityHash>(5000, 40000);
  }
}

}  // namespace
}  // namespace tarvo::syncg::detail
