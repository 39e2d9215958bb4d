/*
 * Checks the ID generator: how a node number is chosen from the machine's addresses, how time,
 * node and sequence share one number, and that IDs stay unique and growing when the sequence runs
 * out, the clock steps back or threads compete. Options carries the addresses, host name and clock
 * as callables, so a test can replace the machine with fixed values and take the resulting IDs
 * apart with Decompose. The last test instead uses the process-wide generator with the real
 * machine.
 */
#include "libs/snowflake/snowflake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "libs/log/log.h"

namespace tarvo::snowflake {
namespace {

InterfaceAddress v4(const char* name, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return InterfaceAddress{name, {a, b, c, d}};
}

InterfaceAddress v6(const char* name, std::vector<uint8_t> ip) {
  return InterfaceAddress{name, ip};
}

// IPv4 inside a 16-byte IPv6 address: ten zero bytes, two 0xFF bytes, then the four octets.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(SnowflakeNode, FirstPrivateIPv4Address) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addrs;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"10/8", {v4("eth0", 10, 1, 2, 3)}, (2 & 3) * 256 + 3},
      {"172.16/12 low end", {v4("eth0", 172, 16, 7, 200)}, 3 * 256 + 200},
      {"172.31 high end", {v4("eth0", 172, 31, 0, 1)}, 1},
      {"172.32 is public", {v4("eth0", 172, 32, 0, 1)}, std::nullopt},
      {"172.15 is public", {v4("eth0", 172, 15, 0, 1)}, std::nullopt},
      {"192.168/16", {v4("wlan0", 192, 168, 255, 255)}, 1023},
      {"skips loopback and public, takes the first private",
       {v4("lo", 127, 0, 0, 1), v4("eth0", 203, 0, 113, 5), v4("eth1", 192, 168, 1, 9),
        v4("eth2", 10, 0, 0, 1)},
       256 + 9},
      {"IPv4-mapped IPv6", {v6("eth0", mapped(10, 0, 2, 4))}, 2 * 256 + 4},
      {"documentation range only", {v4("eth0", 192, 0, 2, 10)}, std::nullopt},
      {"plain IPv6 only",
       {v6("eth0", {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivateIPv4Node(c.addrs), c.want) << c.name;
}

// Machines here often only have a documentation-range address: the generator
// must still work, with a stable node number and one warning.
TEST(SnowflakeNode, FallsBackWithoutAPrivateAddress) {
  std::vector<std::string> lines;
  // The sink is global and writes into the local lines, so it must be removed before this test
  // returns.
  log::SetSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
  log::Level old = log::GetLevel();
  log::SetLevel(log::Level::Info);

  const std::vector<InterfaceAddress> addrs = {v4("lo", 127, 0, 0, 1), v4("eth0", 192, 0, 2, 10)};
  Options o;
  o.addresses = [&] { return addrs; };
  o.hostname = [] { return std::string("build-host-7"); };
  Generator g(o);
  EXPECT_FALSE(g.NodeFromPrivateAddress());
  EXPECT_LE(g.Node(), kMaxNode);
  EXPECT_EQ(g.Node(), FallbackNode("build-host-7", addrs));
  EXPECT_EQ(Decompose(g.Next()).node, g.Node());
  // A second ID, to show that the warning is not logged again.
  g.Next();

  // Restored before the ASSERT below, which leaves the function when it fails and would otherwise
  // keep a sink that refers to a dead vector.
  log::SetSink(nullptr);
  log::SetLevel(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no private ip address"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("192.0.2.10"), std::string::npos) << lines[0];

  // Stable for the same machine, different for other host names or addresses
  // (for these inputs; a 10-bit number collides sometimes by nature).
  EXPECT_EQ(FallbackNode("build-host-7", addrs), FallbackNode("build-host-7", addrs));
  std::set<uint32_t> nodes;
  for (int i = 0; i < 64; ++i) nodes.insert(FallbackNode("host-" + std::to_string(i), addrs));
  EXPECT_GT(nodes.size(), 48u);
  EXPECT_NE(FallbackNode("h", {v4("eth0", 192, 0, 2, 10)}),
            FallbackNode("h", {v4("eth0", 192, 0, 2, 11)}));

  Options priv = o;
  priv.addresses = [] { return std::vector<InterfaceAddress>{v4("eth0", 10, 0, 1, 2)}; };
  Generator p(priv);
  EXPECT_TRUE(p.NodeFromPrivateAddress());
  EXPECT_EQ(p.Node(), 258u);
}

// A manual clock, in milliseconds since the Unix epoch.
struct ManualClock {
  std::atomic<int64_t> ms{kEpochMs};
  // The two arguments become the third and fourth octets of a 10.0.x.y address and so set the
  // node. The clock callable holds this, so the ManualClock must outlive the generator; the tests
  // declare it first.
  Options options(uint32_t node3, uint32_t node4) {
    Options o;
    o.addresses = [=] {
      return std::vector<InterfaceAddress>{
          v4("eth0", 10, 0, static_cast<uint8_t>(node3), static_cast<uint8_t>(node4))};
    };
    o.clockMs = [this] { return ms.load(); };
    return o;
  }
};

TEST(SnowflakeId, BitLayout) {
  ManualClock clock;
  clock.ms = kEpochMs + 12345;
  Generator g(clock.options(2, 0xAB));  // node (2 & 3) * 256 + 0xAB = 0x2AB
  // Time since kEpochMs starts at bit 22, the node at bit 12, and the sequence fills the low 12
  // bits. The sequence counts up within a millisecond and starts again at 0 in the next.
  EXPECT_EQ(g.Next(), (uint64_t{12345} << 22) | (uint64_t{0x2AB} << 12) | 0);
  EXPECT_EQ(g.Next(), (uint64_t{12345} << 22) | (uint64_t{0x2AB} << 12) | 1);
  clock.ms += 1;
  EXPECT_EQ(g.Next(), (uint64_t{12346} << 22) | (uint64_t{0x2AB} << 12) | 0);

  // Only 53 bits are kept: the time part wraps after 2^31 milliseconds.
  clock.ms = kEpochMs + (int64_t{1} << 31) + 5;
  uint64_t wrapped = g.Next();
  EXPECT_LE(wrapped, kIdMask);
  EXPECT_EQ(Decompose(wrapped).timeMs, 5u);
  EXPECT_EQ(Decompose(wrapped).node, 0x2ABu);

  // A real date: 2026-01-01 00:00:00 UTC fits and stays below 2^53.
  clock.ms = 1767225600000;
  uint64_t id = g.Next();
  EXPECT_LE(id, kIdMask);
  // Compares the low 31 bits of the distance from the epoch, which is all the room an ID has for
  // time (31 + 10 + 12 = 53).
  EXPECT_EQ(Decompose(id).timeMs, uint64_t(1767225600000 - kEpochMs) & ((uint64_t{1} << 31) - 1));
}

TEST(SnowflakeId, SequenceExhaustionMovesToTheNextMillisecond) {
  ManualClock clock;
  clock.ms = kEpochMs + 1000;
  Options o = clock.options(0, 1);
  // The clock advances only once the generator has asked it many times in
  // the same millisecond, as a busy machine would see.
  std::atomic<int> calls{0};
  // The threshold of 5000 readings lies above the 4096 sequence numbers of one millisecond, so the
  // clock can still stand at 1000 when they are used up.
  o.clockMs = [&] { return ++calls > 5000 ? kEpochMs + 1001 : kEpochMs + 1000; };
  Generator g(o);
  uint64_t prev = g.Next();
  for (uint32_t i = 1; i <= kMaxSequence; ++i) {
    uint64_t id = g.Next();
    EXPECT_EQ(Decompose(id).sequence, i);
    EXPECT_GT(id, prev);
    prev = id;
  }
  // No sequence number is left in millisecond 1000, so this ID must carry 1001 and begin at 0
  // again.
  uint64_t next = g.Next();
  EXPECT_EQ(Decompose(next).timeMs, 1001u);
  EXPECT_EQ(Decompose(next).sequence, 0u);
  EXPECT_GT(next, prev);
}

// The clock moves only when the test sets it, so a generator that waited for it to catch up would
// hang here. The 12,290 IDs taken before the clock moves forward don't fit into three milliseconds
// of 4096, so the time field has to run ahead, to 50,003 at least.
TEST(SnowflakeId, ClockSteppingBackNeverRepeatsAnId) {
  ManualClock clock;
  clock.ms = kEpochMs + 50'000;
  Generator g(clock.options(0, 9));
  std::set<uint64_t> seen;
  uint64_t prev = 0;
  auto take = [&] {
    uint64_t id = g.Next();
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_GT(id, prev);
    prev = id;
  };
  take();
  take();
  clock.ms = kEpochMs + 10'000;  // a large step back
  // Enough ids to use up the millisecond more than once: no waiting, no repeats.
  for (int i = 0; i < 3 * 4096; ++i) take();
  // Far beyond any time used so far, so the generator should follow the clock again.
  clock.ms = kEpochMs + 60'000;
  take();
  EXPECT_EQ(Decompose(prev).timeMs, 60'000u);
}

TEST(SnowflakeId, UniqueAndIncreasingAcrossThreads) {
  Options o;
  o.addresses = [] { return std::vector<InterfaceAddress>{v4("eth0", 10, 0, 0, 1)}; };
  Generator g(o);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  {
    // The block ends the lifetime of the jthreads, which joins them, so got is complete before it
    // is read. got has its full size beforehand and each thread appends only to its own vector, so
    // no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        got[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(g.Next());
      });
    }
  }
  std::set<uint64_t> all;
  for (const auto& ids : got) {
    // Growth is checked within each thread only, because the order between threads is not
    // recorded. Uniqueness is checked over all of them: the set must end up with 80,000 entries.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(ids[i], ids[i - 1]);
      }
      all.insert(ids[i]);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

// The node and the clock are whatever this machine has, so only general rules can be checked: IDs
// grow, fit the ID mask and print as decimal digits.
TEST(SnowflakeId, ProcessGeneratorWorksOnThisMachine) {
  uint64_t a = NextID();
  uint64_t b = NextID();
  EXPECT_GT(b, a);
  EXPECT_LE(b, kIdMask);
  EXPECT_EQ(NextIDString().find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::snowflake
