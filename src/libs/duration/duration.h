// A signed span of time in whole nanoseconds, with the compact text notation
// used in configuration files and environment variables ("1h30m", "500ms",
// "1.5µs"). The text form and the parser round-trip every value, including
// negative ones and the extremes of the 64-bit range.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "libs/errors/errors.h"

namespace tarvo {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  // Reads the notation: an optional sign, then one or more decimal numbers
  // (with an optional fraction) each followed by a unit of ns, us, µs, μs, ms,
  // s, m or h. "0" alone is also accepted.
  static Result<Duration> Parse(std::string_view text);

  // The notation, largest unit first ("1h0m0s", "1m30s"); spans under one
  // second use a single smaller unit ("500ms", "1.5µs", "1ns"); zero is "0s".
  std::string String() const;
  // The same text written into buf, which it fits whatever the value; the
  // result points into buf.
  std::string_view Format(char (&buf)[32]) const;

  int64_t Nanoseconds() const { return ns_; }
  int64_t Microseconds() const { return ns_ / 1000; }
  int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // The nearest multiple of m, halfway values away from zero; saturates at
  // the ends of the range. m <= 0 returns the value unchanged.
  Duration Round(Duration m) const;
  // The value cut towards zero to a multiple of m. m <= 0 returns it unchanged.
  Duration Truncate(Duration m) const;

  std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  // JSON: written as a string in the text notation. Read from such a string
  // or from a number of nanoseconds (a fraction is cut off); any other value
  // fails with "invalid duration".
  void AppendJSON(std::string& out) const;
  static Result<Duration> FromJSON(const nlohmann::json& value);

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr bool operator==(Duration, Duration) = default;

  // Arithmetic wraps around on overflow like the underlying 64-bit count.
  friend constexpr Duration operator+(Duration a, Duration b) {
    return Duration(
        static_cast<int64_t>(static_cast<uint64_t>(a.ns_) + static_cast<uint64_t>(b.ns_)));
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    return Duration(
        static_cast<int64_t>(static_cast<uint64_t>(a.ns_) - static_cast<uint64_t>(b.ns_)));
  }
  friend constexpr Duration operator-(Duration a) { return Duration() - a; }
  friend constexpr Duration operator*(Duration a, int64_t k) {
    return Duration(static_cast<int64_t>(static_cast<uint64_t>(a.ns_) * static_cast<uint64_t>(k)));
  }
  friend constexpr Duration operator*(int64_t k, Duration a) { return a * k; }
  friend constexpr Duration operator/(Duration a, int64_t k) {
    return k == -1 ? -a : Duration(a.ns_ / k);
  }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration kHour{60LL * 60 * 1000 * 1000 * 1000};

// Same as Duration::Parse.
inline Result<Duration> ParseDuration(std::string_view text) { return Duration::Parse(text); }

// nlohmann::json conversions (found by argument-dependent lookup). from_json
// throws std::invalid_argument carrying the error text.
void to_json(nlohmann::json& j, const Duration& d);
void from_json(const nlohmann::json& j, Duration& d);

}  // namespace tarvo
