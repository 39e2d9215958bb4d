/*
 * Pins down a signed 64-bit count of nanoseconds: its text form, parsing, unit conversions,
 * rounding and JSON form. Many table rows sit at the ends of the range, where overflow and sign
 * handling matter. The text form ties the parts together: what String writes, Parse must read
 * back, and JSON output carries the same text, while JSON input may also be a plain number of
 * nanoseconds. Rejections compare the full message, so the quoting of the input is checked as
 * well.
 */
#include "libs/duration/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarvo {
namespace {

// The magnitude of kMin is one more than kMax, so negating kMin would overflow. The tables
// therefore test the two ends separately.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(DurationString, Table) {
  struct Case {
    std::string want;
    Duration d;
  };
  // Below one second a single smaller unit is used with a fraction, so 1100 ns is 1.1
  // microseconds. From a second up the fraction stays in the seconds, and once a larger unit
  // appears the lower ones are written even when zero, as in 1h0m0s.
  const Case cases[] = {
      {"0s", Duration()},
      {"1ns", kNanosecond},
      {"999ns", Duration(999)},
      {"1.1\xc2\xb5s", Duration(1100)},
      {"1.5\xc2\xb5s", Duration(1500)},
      {"2.2ms", Duration(2200000)},
      {"500ms", 500 * kMillisecond},
      {"3.3s", Duration(3300000000)},
      {"4.5s", Duration(4500000000)},
      {"1m30s", 90 * kSecond},
      {"4m5s", 4 * kMinute + 5 * kSecond},
      {"4m5.001s", 4 * kMinute + 5001 * kMillisecond},
      {"59m58.25s", 59 * kMinute + 58250 * kMillisecond},
      {"1h0m0s", kHour},
      {"5h6m7.001s", 5 * kHour + 6 * kMinute + 7001 * kMillisecond},
      {"8m0.000000001s", 8 * kMinute + kNanosecond},
      {"-1ns", Duration(-1)},
      {"-1.5s", Duration(-1500000000)},
      {"-1.5\xc2\xb5s", Duration(-1500)},
      {"2562047h47m16.854775807s", Duration(kMax)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.want);
    // Every written form reads back to the same value.
    auto back = Duration::Parse(c.want);
    // ASSERT is needed here because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().Text();
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

TEST(DurationParse, Accepted) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Terms add up in any order, so 10.5s4m is 4m10.5s, and only a zero may lack a unit.
  // 0.3333333333333333333h falls short of 20m by far less than a nanosecond and must not be cut to
  // one nanosecond less. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
  // numbers need integer arithmetic. The kMin rows need a magnitude of 2^63, which fits only with
  // the minus sign.
  const Case cases[] = {
      {"0", Duration()},
      {"-0", Duration()},
      {"+0", Duration()},
      {"0s", Duration()},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"1478s", 1478 * kSecond},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100001 * kMillisecond},
      {"10ns", Duration(10)},
      {"11us", 11 * kMicrosecond},
      {"12\xc2\xb5s", 12 * kMicrosecond},  // micro sign
      {"12\xce\xbcs", 12 * kMicrosecond},  // Greek mu
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"300ms", 300 * kMillisecond},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.5s", -(2 * kMinute + 3500 * kMillisecond)},
      {"1h2m3s4ms5us6ns",
       kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + Duration(6)},
      {"0.3333333333333333333h", 20 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + Duration(372539827)},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-9223372036s854ms775us808ns", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto r = Duration::Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in << " gave " << r->String();
  }
}

TEST(DurationParse, Rejected) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The message depends on where reading stops: no number, a number without a unit, or an unknown
  // unit. A unit runs up to the next digit or point, so "1 s" has the unit " s" and 1e3s has "e".
  // Overflow is reported as an invalid duration, including when digits fit but scaling does not,
  // as with 3000000h. Two terms of 2^63 add up to 2^64, which wraps to 0 in unsigned 64 bits, so
  // looking at the wrapped sum alone would miss it.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3.", R"(time: missing unit in duration "3.")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\xef\xbf\xbd", R"(time: unknown unit "\xef\xbf\xbd" in duration "1\xef\xbf\xbd")"},
      {"a\"b\\", R"(time: invalid duration "a\"b\\")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto r = Duration::Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in << " gave " << r->String();
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Duration, Conversions) {
  // This is 5400 s plus 1500 microseconds plus 7 ns, or 5400001500007 ns. The part beyond 1.5
  // hours is 0.001500007 s, which the expected hours and minutes divide by 3600 and 60.
  Duration d = kHour + 30 * kMinute + 1500 * kMicrosecond + Duration(7);
  EXPECT_DOUBLE_EQ(d.Hours(), 1.5 + 0.0015000070 / 3600);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90 + 0.0015000070 / 60);
  EXPECT_DOUBLE_EQ(d.Seconds(), 5400.001500007);
  EXPECT_EQ(d.Milliseconds(), 5400001);
  EXPECT_EQ(d.Microseconds(), 5400001500);
  EXPECT_EQ(d.Nanoseconds(), 5400001500007);
  // Integer conversions cut towards zero.
  EXPECT_EQ(Duration(-1999999).Milliseconds(), -1);
  EXPECT_EQ(Duration(-1999).Microseconds(), -1);
  // The floating conversions keep nanoseconds even for the largest values.
  EXPECT_DOUBLE_EQ(Duration(kMax).Seconds(), 9223372036.854775807);
  // Construction from a coarser chrono type converts the unit and does not copy the bare count.
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)), 1500 * kMillisecond);
  EXPECT_EQ((2 * kSecond).ToChrono(), std::chrono::seconds(2));
}

TEST(Duration, RoundAndTruncate) {
  struct Case {
    Duration d, m, round, truncate;
  };
  // A step of zero or less returns the value unchanged. kMax is 2562047h47m and some seconds, so
  // with a 2h step the remainder is over 1h47m; that rounds up past the range and is held at kMax.
  // In the kMin rows % keeps the sign of the dividend, so subtracting the remainder moves towards
  // zero: kMin with step kMax leaves -1 and gives -kMax.
  const Case cases[] = {
      {Duration(0), kSecond, Duration(0), Duration(0)},
      {kMinute, -7 * kSecond, kMinute, kMinute},
      {kMinute, Duration(0), kMinute, kMinute},
      {kMinute, Duration(1), kMinute, kMinute},
      {kMinute + 10 * kSecond, kMinute, kMinute, kMinute},
      {kMinute + 30 * kSecond, kMinute, 2 * kMinute, kMinute},  // halfway goes up
      {kMinute + 50 * kSecond, kMinute, 2 * kMinute, kMinute},
      {-(kMinute + 30 * kSecond), kMinute, -2 * kMinute, -kMinute},  // and away from zero
      {-(kMinute + 10 * kSecond), kMinute, -kMinute, -kMinute},
      {Duration(1500), kMicrosecond, 2 * kMicrosecond, kMicrosecond},
      {kHour + kMinute / 2 - kNanosecond, kMinute, kHour, kHour},
      // Rounding past the ends of the range saturates instead of wrapping.
      {Duration(kMax), 2 * kHour, Duration(kMax),
       Duration(kMax) - Duration(kMax % (2 * kHour).Nanoseconds())},
      {Duration(kMin), 2 * kHour, Duration(kMin),
       Duration(kMin) - Duration(kMin % (2 * kHour).Nanoseconds())},
      {Duration(kMax), Duration(kMax), Duration(kMax), Duration(kMax)},
      {Duration(kMin), Duration(kMax), -Duration(kMax), -Duration(kMax)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.Round(c.m), c.round) << c.d.String() << " round " << c.m.String();
    EXPECT_EQ(c.d.Truncate(c.m), c.truncate) << c.d.String() << " truncate " << c.m.String();
  }
}

TEST(DurationJSON, WritesTextForm) {
  std::string out;
  (1500 * kMillisecond).AppendJSON(out);
  out += ',';
  Duration(1500).AppendJSON(out);
  out += ',';
  Duration(-90 * kSecond).AppendJSON(out);
  EXPECT_EQ(out, "\"1.5s\",\"1.5\xc2\xb5s\",\"-1m30s\"");
  // Conversion through the JSON library must give the same text form, not a number.
  EXPECT_EQ(nlohmann::json(kHour), nlohmann::json("1h0m0s"));
}

TEST(DurationJSON, ReadsStringsAndNanosecondNumbers) {
  struct Case {
    const char* json;
    Duration want;
  };
  // 9223372036854775807 has to be read as an integer: as a double it would round up to 2^63 and
  // fall out of range. 1e9 is a floating number in JSON and is still accepted as a count of
  // nanoseconds.
  const Case cases[] = {
      {"1500000000", 1500 * kMillisecond},
      {"\"1.5s\"", 1500 * kMillisecond},
      {"\"1h30m\"", 90 * kMinute},
      {"-20", Duration(-20)},
      {"0", Duration()},
      {"1500.9", Duration(1500)},  // a fraction is cut, not rounded
      {"-1500.9", Duration(-1500)},
      {"1e9", kSecond},
      {"9223372036854775807", Duration(kMax)},
      {"-9223372036854775808", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto r = Duration::FromJSON(nlohmann::json::parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.json;
  }
  // The number from the configuration documents round-trips as text.
  Duration d = nlohmann::json::parse("1500000000").get<Duration>();
  std::string out;
  d.AppendJSON(out);
  EXPECT_EQ(out, "\"1.5s\"");
}

TEST(DurationJSON, RejectsOtherValues) {
  struct Case {
    const char* json;
    std::string want;
  };
  // A string that fails gives the parser's own message, while other kinds and numbers out of range
  // give the short one. 1e300 and -1e19 need a range check before the cast, as converting a double
  // that int64_t cannot hold is undefined behaviour.
  const Case cases[] = {
      {"true", "invalid duration"},
      {"null", "invalid duration"},
      {"[1]", "invalid duration"},
      {"{\"d\":1}", "invalid duration"},
      {"\"\"", R"(time: invalid duration "")"},
      {"\"1d\"", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808", "invalid duration"},  // beyond the 64-bit count
      {"1e300", "invalid duration"},
      {"-1e19", "invalid duration"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    auto r = Duration::FromJSON(j);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Text(), c.want) << c.json;
    // FromJSON returns its error, while get has no result to carry one and throws instead, with
    // the same text. Reaching the line after get means the value was wrongly accepted, so that is
    // recorded as a failure.
    try {
      (void)j.get<Duration>();
      ADD_FAILURE() << c.json << " converted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarvo
