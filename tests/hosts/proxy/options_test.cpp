/*
 * Feeds duration flags to ApplyFlag as text, first checking only whether each value is accepted,
 * then reading back what the accepted ones stored in Options.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hosts/proxy/proxy.h"

namespace tarvo::proxy {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ProxyOptions, DurationsTakeTheirUnits) {
  struct Case {
    const char* flag;
    const char* value;
    bool ok;
  };
  // For --busy-poll the cap lies at or above 1s and below 2s, and a bare 0 needs no unit.
  const Case cases[] = {
      {"--busy-poll", "200us", true},       {"--busy-poll", "0", true},
      {"--busy-poll", "1s", true},          {"--busy-poll", "2s", false},
      {"--busy-poll", "fast", false},       {"--header-timeout", "250ms", true},
      {"--body-timeout", "3", true},        {"--drain-timeout", "2m", true},
      {"--flush-wait", "1.5s", true},       {"--upstream-timeout", "-1s", false},
      {"--upstream-timeout", "10h", false},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so no earlier flag can affect the result.
    Options o;
    auto st = ApplyFlag(o, c.flag, c.value);
    EXPECT_EQ(st.ok(), c.ok) << c.flag << " " << c.value;
  }
  // One object takes all five flags, so a flag that overwrote another's field would show below.
  Options o;
  ASSERT_TRUE(ApplyFlag(o, "--busy-poll", "200us").ok());
  ASSERT_TRUE(ApplyFlag(o, "--header-timeout", "250ms").ok());
  ASSERT_TRUE(ApplyFlag(o, "--body-timeout", "3").ok());
  ASSERT_TRUE(ApplyFlag(o, "--drain-timeout", "2m").ok());
  ASSERT_TRUE(ApplyFlag(o, "--flush-wait", "1.5s").ok());
  EXPECT_EQ(o.BusyPoll, microseconds(200));
  EXPECT_EQ(o.HeaderTimeout, milliseconds(250));
  // A bare number counts as milliseconds here: "3" is 3 ms, not 3 s.
  EXPECT_EQ(o.BodyTimeout, milliseconds(3));
  EXPECT_EQ(o.DrainTimeout, milliseconds(120000));
  // Fractions survive the conversion: 1.5 s becomes 1500 ms.
  EXPECT_EQ(o.FlushWait, milliseconds(1500));
  EXPECT_EQ(Options{}.BusyPoll, microseconds(0));  // sleeps at once unless asked
}

}  // namespace
}  // namespace tarvo::proxy
