#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "libs/syncg/map.h"

namespace tarvo::syncg {
namespace {

// A key whose copies can be made to fail, standing in for an allocation failure while the map
// copies keys into its locked map.
struct Key {
  explicit Key(int v) : v(v) {}
  Key(const Key& o) : v(o.v) {
    if (failCopies) throw std::runtime_error("copy failed");
  }
  Key& operator=(const Key&) = default;
  bool operator==(const Key& o) const { return v == o.v; }
  int v;
  static inline bool failCopies = false;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const { return std::hash<int>()(k.v); }
};
using FailMap = Map<Key, std::string, KeyHash>;

std::map<int, std::string> Contents(FailMap& m) {
  std::map<int, std::string> out;
  m.Range([&](const Key& k, const std::string& v) { return out.emplace(k.v, v), true; });
  return out;
}

TEST(MapFailureTest, AFailedInsertionLeavesTheMapConsistent) {
  struct Case {
    const char* name;
    bool keyDeletedFirst;  // the failing store revives an expunged key instead of adding one
  };
  for (const Case c : {Case{"rebuilding the locked map", false}, Case{"reviving a key", true}}) {
    SCOPED_TRACE(c.name);
    FailMap m;
    for (int i = 0; i < 4; ++i) m.Store(Key(i), "v" + std::to_string(i));
    Contents(m);  // publish all four
    m.Delete(Key(1));
    if (c.keyDeletedFirst) m.Store(Key(10), "ten");  // rebuild now: key 1 becomes expunged

    Key::failCopies = true;
    const Key failing(c.keyDeletedFirst ? 1 : 20);
    EXPECT_THROW(m.Store(failing, "lost"), std::runtime_error);
    Key::failCopies = false;

    EXPECT_FALSE(m.Load(failing).second);
    // Every key still works, and survives the next promotion.
    m.Store(Key(1), "one");
    m.Store(Key(30), "thirty");
    std::map<int, std::string> want{{0, "v0"}, {1, "one"}, {2, "v2"}, {3, "v3"}, {30, "thirty"}};
    if (c.keyDeletedFirst) want.emplace(10, "ten");
    EXPECT_EQ(Contents(m), want);
    EXPECT_EQ(m.Load(Key(1)), std::make_pair(std::string("one"), true));
  }
}

}  // namespace
}  // namespace tarvo::syncg
