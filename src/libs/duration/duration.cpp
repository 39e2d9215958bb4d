/*
 * Converts a signed 64-bit nanosecond count to and from text such as "1h2m3.5s", rounds it,
 * expresses it in floating-point units and bridges it to JSON. Parse eats the text term by term
 * with helpers that shorten a shared string_view, and sums unsigned magnitudes before applying the
 * sign. Format works the other way, filling a fixed buffer from its end towards the front; String
 * and AppendJSON build on it. JSON strings go through Parse, while JSON numbers are taken as
 * nanoseconds.
 */
#include "libs/duration/duration.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "libs/json/json.h"

namespace tarvo {

namespace {

// One more than the largest int64_t, so a magnitude of this size is valid only with a minus sign.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Quotes text for an error message: printable ASCII as is (quote and
// backslash escaped), every other byte as \xNN, so the message stays one
// ASCII line.
std::string quoteForError(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + quoteForError(orig));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false when the number exceeds 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  // Without any digit this succeeds with x = 0; Parse compares lengths to tell that from a real
  // zero. On failure s is not shortened.
  size_t i = 0;
  x = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Keeps the multiplication from wrapping; the second test catches the last digit, so
    // 9223372036854775808 passes and 9223372036854775809 fails.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Digits beyond what fits are skipped
// without failing: they only lose precision below a nanosecond.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The result means x / scale: "25" gives x = 25 and scale = 100. Skipped digits leave both
  // unchanged, so the ratio stays right.
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool unitValue(std::string_view u, uint64_t& unit) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit units[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000 * 1000},
      {"s", 1000 * 1000 * 1000},
      {"m", 60ULL * 1000 * 1000 * 1000},
      {"h", 60ULL * 60 * 1000 * 1000 * 1000},
  };
  // The whole unit text must match, case included, so "ms" is never taken for "m". On failure unit
  // keeps its old value.
  for (const auto& x : units) {
    if (x.name == u) {
      unit = x.ns;
      return true;
    }
  }
  return false;
}

// Writes the fraction v / 10^prec before w (without trailing zeros, and
// without the point when the fraction is zero); returns the integer part.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Digits come from the right, and printing starts at the first non-zero one: v = 1050 with prec
  // = 3 drops the final 0, writes ".05" and returns 1, for "1.05".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> Duration::Parse(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and only as a single "0" after an optional
  // sign; "00" fails for its missing unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid(orig);
  // Each pass consumes one number and its unit: "1h30m" adds 3.6e12 and then 1.8e12 ns. Units may
  // repeat and come in any order.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);
    uint64_t v = 0;
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid(orig);
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fb = s.size();
      leadingFraction(s, f, scale);
      post = fb != s.size();
    }
    // Digits on one side of the point are enough, so ".5s" and "1.s" both parse.
    if (!pre && !post) return invalid(orig);  // a lone "." such as ".s"

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + quoteForError(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitValue(u, unit)) {
      return Error::New("time: unknown unit " + quoteForError(u) + " in duration " +
                        quoteForError(orig));
    }
    // Dividing first avoids a wrapping product: 2562047h still fits, 2562048h does not.
    if (v > kMaxMagnitude / unit) return invalid(orig);
    v *= unit;
    // For "1.5h", f = 5 and scale = 10 add 5 * (3.6e12 / 10) = 1.8e12 ns. The cast drops what is
    // below a nanosecond, so "0.5ns" is zero.
    if (f > 0) {
      // A double keeps nanosecond accuracy here: the fraction of the largest
      // unit is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid(orig);
    }
    // Checked before adding: two terms of 2^63 each would wrap to zero.
    if (v > kMaxMagnitude - d) return invalid(orig);
    d += v;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));  // d <= 2^63 fits when negated
  // Without a minus 2^63 does not fit, although the same magnitude was accepted just above as the
  // minimum.
  if (d > kMaxMagnitude - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

// The view from Format points into the local buffer, so it is copied into a string before
// returning.
std::string Duration::String() const {
  char buf[32];
  return std::string(Format(buf));
}

// The text usually starts inside buf, not at its front, and the view is valid only while buf lives
// unchanged. The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
std::string_view Duration::Format(char (&buf)[32]) const {
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  // Unsigned negation gives the right magnitude even for the minimum, which has no positive
  // int64_t counterpart.
  if (neg) u = 0 - u;
  // Below one second a smaller unit avoids a leading zero: 1500000 ns prints as "1.5ms", not
  // "0.0015s".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's first letter, which the branches below fill in;
    // zero ignores it and writes "0s" at the front.
    --w;
    if (u == 0) {
      buf[0] = '0';
      buf[1] = 's';
      return std::string_view(buf, 2);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      --w;  // the micro sign takes two bytes
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    // Built from the right: 5430500000000 ns writes "s", then ".5", leaving 5430 seconds; 30 goes
    // before the point, then 30 minutes and 1 hour, for "1h30m30.5s".
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days and longer vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string_view(buf + w, sizeof buf - static_cast<size_t>(w));
}

// Whole and remaining parts are converted separately to keep precision for large counts. Both
// carry the sign of ns_, so -1.5s is -1 + -0.5. Minutes and Hours work alike.
double Duration::Seconds() const {
  int64_t sec = ns_ / kSecond.ns_;
  int64_t rest = ns_ % kSecond.ns_;
  return static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
}

double Duration::Minutes() const {
  int64_t min = ns_ / kMinute.ns_;
  int64_t rest = ns_ % kMinute.ns_;
  return static_cast<double>(min) + static_cast<double>(rest) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t hour = ns_ / kHour.ns_;
  int64_t rest = ns_ % kHour.ns_;
  return static_cast<double>(hour) + static_cast<double>(rest) / (60 * 60 * 1e9);
}

// Rounds towards zero, since the remainder has the sign of ns_: -7s by 2s gives -6s. A step of
// zero or less returns the value unchanged and never reaches the division.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

// Rounds to the nearest multiple of m, halves away from zero: 5 by 2 gives 6, and -5 by 2 gives
// -6. Results beyond the int64_t range stop at its limits.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // Doubling is done unsigned because x can be close to the int64_t maximum, where a signed sum
  // would overflow.
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (lessThanHalf(r, m.ns_)) return Duration(ns_ + r);
    // m - r is the distance to the next multiple away from zero; comparing against the shifted
    // limit tests for overflow without causing it.
    if (ns_ >= std::numeric_limits<int64_t>::min() + (m.ns_ - r)) {
      return Duration(ns_ - (m.ns_ - r));
    }
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (lessThanHalf(r, m.ns_)) return Duration(ns_ - r);
  if (ns_ <= std::numeric_limits<int64_t>::max() - (m.ns_ - r)) {
    return Duration(ns_ + (m.ns_ - r));
  }
  return Duration(std::numeric_limits<int64_t>::max());
}

void Duration::AppendJSON(std::string& out) const {
  char buf[32];
  json::AppendQuoted(out, Format(buf));
}

Result<Duration> Duration::FromJSON(const nlohmann::json& value) {
  if (value.is_string()) return Parse(value.get_ref<const std::string&>());
  if (value.is_number_integer()) {
    // The JSON library keeps large positive integers as uint64_t; reading one above the int64_t
    // maximum as signed would change its value.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::New("invalid duration");
    }
    return Duration(value.get<int64_t>());
  }
  if (value.is_number_float()) {
    // Fractions of a nanosecond are dropped towards zero before the range test.
    double v = std::trunc(value.get<double>());
    // Only values that fit the 64-bit count convert; 2^63 itself does not.
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
      return Error::New("invalid duration");
    }
    return Duration(static_cast<int64_t>(v));
  }
  return Error::New("invalid duration");
}

void to_json(nlohmann::json& j, const Duration& d) { j = d.String(); }

// This hook of the JSON library returns nothing, so a failed conversion becomes an exception; d is
// assigned only on success.
void from_json(const nlohmann::json& j, Duration& d) {
  auto r = Duration::FromJSON(j);
  if (!r) throw std::invalid_argument(r.error().Text());
  d = *r;
}

}  // namespace tarvo
