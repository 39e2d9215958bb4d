/*
 * Turns JSON text into values and values into text, and copies and compares values, following
 * nested containers with explicit stacks instead of recursion. Reader makes one pass over the text
 * and builds a value, only checks it, or hands the members of a top-level object to a visitor; the
 * reading functions wrap it. For output, walk goes through a value and leaves the form to a style:
 * one writes JSON, compact or indented, another the plain text form. Writer instead appends tokens
 * as its caller names them, so the order of its calls decides whether the result is well formed.
 */
#include "libs/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "libs/utf8/ascii.h"
#include "libs/utf8/utf8.h"

namespace tarvo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that can be copied as they are.
struct SafeTable {
  // Indexed by byte, so callers must rule out 0x80 and above first. Besides what JSON itself
  // requires, <, > and & are marked for escaping, while 0x7F is copied as it is.
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 128; ++c) {
      safe[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

// Writes exactly four digits, so code must not exceed 0xFFFF; higher bits would be dropped.
void appendU(std::string& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

}  // namespace

// Copies unchanged stretches in one go: start marks the first byte not yet written, and an escape
// first flushes [start, i), then moves start past itself. For a"b the quote at 1 flushes a, writes
// \" and sets start to 2; the append after the loop writes b.
void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Newline, carriage return and tab have no case above, so they come here too, with the
          // other control bytes and <, > and &.
          ascii::AppendEscapedByte(out, c);
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = utf8::ValidRune(s, i, cp);
    // Bytes that are not valid UTF-8 become an escaped U+FFFD. Skipping just one byte lets a valid
    // character right behind the bad one survive.
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows U+2028 and U+2029 unescaped, but JavaScript treats them as line terminators,
    // which matters when the output is embedded in a script.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      appendU(out, cp);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest result, the minimum int64_t, takes 20 characters, so the conversion cannot run out
  // of room and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the shortest digits that read back as the same double. JSON has no form for NaN or the
// infinities, so they become null.
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so 1e-07 is shortened to 1e-7 by moving the 7
  // over the 0. Positive exponents start at 21 here and have no leading zero to remove.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// Reading

const tarvo::Error ErrMaxDepth = tarvo::Error::Sentinel("exceeded max depth");

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "null";
}

namespace {

// U+FFFD in UTF-8, put in place of invalid bytes and of surrogates without a partner.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A stack whose first N elements live in place: the shallow documents of
// every request (tokens, header documents) are read without allocating it,
// while deep ones spill onto the heap, never onto the thread's stack.
template <class T, size_t N>
class InlineStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push_back(const T& v) {
    // The first N elements sit in inPlace_, so spilled_ holds exactly the size_ - N elements above
    // them.
    if (size_ < N) {
      inPlace_[size_] = v;
    } else {
      spilled_.push_back(v);
    }
    ++size_;
  }
  void pop_back() {
    --size_;
    // The test uses the size after the decrement: with N = 16, going from 17 to 16 removes a
    // spilled element, while going from 16 to 15 touches only the count.
    if (size_ >= N) spilled_.pop_back();
  }
  // The stack must not be empty. The reference can dangle after a push or pop, since spilled
  // elements live in a vector.
  T& back() { return size_ <= N ? inPlace_[size_ - 1] : spilled_.back(); }

 private:
  std::array<T, N> inPlace_{};
  std::vector<T> spilled_;
  size_t size_ = 0;
};

// One pass over the text with the open containers on a stack of its own.
// Values are built into J when there is a place for them and only checked
// otherwise.
template <class J>
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options) {}

  // Reads the first value into `out` (checked only when out is null). With a
  // visitor, the members of a top-level object go to it.
  tarvo::Status run(J* out, MemberVisitor* visitor, Kind* kind) {
    skipSpace();
    if (p_ == end_) return fail("unexpected end of JSON input");
    // Taken from the first byte before the value is checked. A byte that starts no value is
    // reported as Number here, but the run then fails.
    if (kind) *kind = kindAt(*p_);
    members_ = visitor;
    // Where the next value is built; null means it is checked and not stored. With a visitor and
    // no out, it stays null until the visitor wants a member.
    J* place = out;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      const char c = *p_;
      if (c == '{' || c == '[') {
        // The stack holds the containers already open, so a limit of 2 accepts [[1]] and stops [[[
        // at offset 2. A limit of 0 refuses any container.
        if (stack_.size() >= options_.maxDepth) {
          return tarvo::Error::Wrap("nesting deeper than " + std::to_string(options_.maxDepth) +
                                        " levels at offset " + std::to_string(offset()),
                                    ErrMaxDepth);
        }
        ++p_;
        const bool object = c == '{';
        if (place) *place = object ? J::object() : J::array();
        // Pushed before memberStart runs, which recognises top-level members by a stack size of 1.
        stack_.push_back({place, object});
        skipSpace();
        // This is the one place where a bracket may close right after opening. After a comma the
        // code expects another element, so [1,] and {"a":1,} are refused.
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else if (object) {
          TARVO_TRY(memberStart(place));
          place = memberPlace_;
          continue;
        } else {
          place = place ? &place->emplace_back() : nullptr;
          continue;
        }
      } else if (c == '"') {
        ++p_;
        if (place) {
          *place = typename J::string_t();
          TARVO_TRY(readString(place->template get_ref<typename J::string_t&>()));
        } else {
          // The string still has to be decoded to find bad escapes and its end; the result is not
          // used.
          TARVO_TRY(readString(scratch_));
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        TARVO_TRY(readLiteral(place));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        TARVO_TRY(readNumber(place));
      } else {
        return invalid("looking for beginning of value");
      }
      // A value ended: close containers until one takes another element.
      for (;;) {
        // With no container open, the value that just ended was the top-level one.
        if (stack_.empty()) return finish();
        // A size of 1 means a direct member of the top-level object is complete. In {"a":[1]} the
        // 1 ends at size 2, so nothing is handed over until ] brings the stack back to 1.
        if (stack_.size() == 1 && pendingTake_) {
          pendingTake_ = false;
          // Take receives an nlohmann::json, so this call must not be compiled for the ordered
          // reader, which runs without a visitor.
          if constexpr (std::is_same_v<J, nlohmann::json>) {
            members_->Take(memberName_, std::move(taken_));
          }
          taken_ = nullptr;
        }
        skipSpace();
        if (p_ == end_) return fail("unexpected end of JSON input");
        Frame& top = stack_.back();
        if (*p_ == ',') {
          ++p_;
          if (top.object) {
            skipSpace();
            TARVO_TRY(memberStart(top.container));
          } else {
            // Growing the array may move its elements. The earlier ones are finished by now, so no
            // open frame still points into them.
            place = top.container ? &top.container->emplace_back() : nullptr;
          }
          break;
        }
        if (*p_ == (top.object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          // Closing a container also ends a value in its parent, so the same checks run again one
          // level up.
          continue;
        }
        return invalid(top.object ? "after object key:value pair" : "after array element");
      }
      // The comma branch leaves the next member's place in memberPlace_, while for an array it has
      // already set place.
      if (!stack_.empty() && stack_.back().object) place = memberPlace_;
    }
  }

 private:
  struct Frame {
    J* container;  // null while only checking
    bool object;
  };

  // Looks at the first byte only and takes whatever is left for a number, so the caller has to
  // reject bytes that start no value.
  static Kind kindAt(char c) {
    switch (c) {
      case '{':
        return Kind::Object;
      case '[':
        return Kind::Array;
      case '"':
        return Kind::String;
      case 't':
      case 'f':
        return Kind::Bool;
      case 'n':
        return Kind::Null;
      default:
        return Kind::Number;
    }
  }

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  tarvo::Error fail(std::string_view what) const {
    return tarvo::Error::New(std::string(what) + " at offset " + std::to_string(offset()));
  }

  // Expects p_ to stand on the offending byte, since both the character and the offset come from
  // it. Unprintable bytes and the single quote, which would read as ''', are shown in hexadecimal,
  // such as byte 0x0a.
  tarvo::Error invalid(std::string_view context) const {
    if (p_ == end_) return fail("unexpected end of JSON input");
    std::string ch;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x7F && c != '\'') {
      ch = std::string("'") + static_cast<char>(c) + "'";
    } else {
      ch = "byte 0x";
      ch.push_back(kHex[c >> 4]);
      ch.push_back(kHex[c & 0xF]);
    }
    return fail("invalid character " + ch + " " + std::string(context));
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  // After "{" or ",": the member's name, the colon, and where its value goes
  // (memberPlace_).
  tarvo::Status memberStart(J* container) {
    if (p_ == end_) return fail("unexpected end of JSON input");
    if (*p_ != '"') return invalid("looking for beginning of object key string");
    ++p_;
    key_.clear();
    TARVO_TRY(readString(key_));
    skipSpace();
    if (p_ == end_) return fail("unexpected end of JSON input");
    if (*p_ != ':') return invalid("after object key");
    ++p_;
    // Only direct members of a top-level object go to the visitor; objects nested in it, or inside
    // a top-level array, take the path below.
    if (members_ && stack_.size() == 1) {
      skipSpace();
      if (p_ == end_) return fail("unexpected end of JSON input");
      memberPlace_ = nullptr;
      const char c = *p_;
      // The visitor is asked with the value's kind before the value is read, so its first byte has
      // to be checked here; kindAt would call a bad one a number.
      const bool starts = c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' ||
                          c == '-' || (c >= '0' && c <= '9');
      if (!starts) return invalid("looking for beginning of value");
      // Kept apart from key_, which nested members overwrite: in {"a":{"b":1}} key_ is b by the
      // time a is handed over.
      memberName_ = key_;
      // A refused member keeps a null place, so its syntax is checked but nothing is built. A
      // repeated name is offered again each time.
      if (members_->Want(memberName_, kindAt(c))) {
        pendingTake_ = true;
        memberPlace_ = &taken_;
      }
      return {};
    }
    if (!container) {
      memberPlace_ = nullptr;
    } else {
      // A repeated name keeps its last value.
      auto& obj = container->template get_ref<typename J::object_t&>();
      // The ordered form keeps members in a vector, so a new one may move the others. Those are
      // complete, and no open frame points into them.
      memberPlace_ = &obj[key_];
      *memberPlace_ = nullptr;
    }
    return {};
  }

  // Starts just past the opening quote and ends just past the closing one. Plain ASCII is gathered
  // as a run from run to p_; an escape or a non-ASCII character flushes the run and begins a new
  // one after itself.
  tarvo::Status readString(std::string& out) {
    out.clear();
    const char* run = p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return {};
      }
      // Control bytes must be written as escapes in JSON, so a raw newline or tab is an error.
      if (c < 0x20) return invalid("in string literal");
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (c == '\\') {
        TARVO_TRY(readEscape(out));
      } else {
        char32_t cp = 0;
        const size_t len =
            utf8::ValidRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
        // Invalid UTF-8 is replaced, not refused. Moving on by one byte keeps a closing quote
        // right after the bad byte from being swallowed.
        if (len == 0) {
          out.append(kReplacement);
          ++p_;
        } else {
          out.append(p_, len);
          p_ += len;
        }
      }
      run = p_;
    }
    return fail("unexpected end of JSON input");
  }

  // Four hexadecimal digits at p, or -1.
  int hex4(const char* p) const {
    // Checked before any digit is read, so a text that ends inside the escape is never read past
    // its end.
    if (end_ - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = ascii::HexValue(p[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  tarvo::Status readEscape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return fail("unexpected end of JSON input");
    char single = 0;  // what a one-character escape stands for
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        single = *p_;
        break;
      case 'b':
        single = '\b';
        break;
      case 'f':
        single = '\f';
        break;
      case 'n':
        single = '\n';
        break;
      case 'r':
        single = '\r';
        break;
      case 't':
        single = '\t';
        break;
      case 'u':
        break;
      default:
        return invalid("in string escape code");
    }
    ++p_;
    if (single != 0) {
      out.push_back(single);
      return {};
    }
    const int cp = hex4(p_);
    if (cp < 0) {
      while (p_ < end_ && ascii::HexValue(*p_) >= 0) ++p_;
      return invalid("in \\u hexadecimal character escape");
    }
    p_ += 4;
    if (cp < 0xD800 || cp > 0xDFFF) {
      utf8::AppendRune(out, static_cast<char32_t>(cp));
      return {};
    }
    // A surrogate counts only as the first half of a pair written as two
    // escapes; anything else is U+FFFD, and what follows is read on its own.
    if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const int lo = hex4(p_ + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        utf8::AppendRune(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                                  (static_cast<char32_t>(lo) - 0xDC00));
        p_ += 6;
        return {};
      }
    }
    out.append(kReplacement);
    return {};
  }

  tarvo::Status readLiteral(J* place) {
    static constexpr std::string_view kTrue = "true", kFalse = "false", kNull = "null";
    // The caller has already seen t, f or n, so whatever is neither t nor f is null.
    const std::string_view want = *p_ == 't' ? kTrue : *p_ == 'f' ? kFalse : kNull;
    for (size_t i = 0; i < want.size(); ++i, ++p_) {
      if (p_ == end_) return fail("unexpected end of JSON input");
      // p_ moves along with the comparison, so trux is reported at the x, offset 3.
      if (*p_ != want[i]) return invalid("in literal " + std::string(want));
    }
    if (place) {
      if (want == kNull) {
        *place = nullptr;
      } else {
        *place = want == kTrue;
      }
    }
    return {};
  }

  // Checks the JSON grammar by hand and then converts the range it found. from_chars alone would
  // take forms that JSON forbids, such as 01 or inf.
  tarvo::Status readNumber(J* place) {
    const char* start = p_;
    bool integer = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail("unexpected end of JSON input");
    // Nothing but a fraction or exponent may follow a leading zero. In 01 the number ends after
    // the 0, and the 1 is left for the caller to deal with.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return invalid("in numeric literal");
    }
    const char* intEnd = p_;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_) return fail("unexpected end of JSON input");
      if (*p_ < '0' || *p_ > '9') return invalid("after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail("unexpected end of JSON input");
      if (*p_ < '0' || *p_ > '9') return invalid("in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Range is not examined when only checking, so 1e999 passes in a member the visitor refused
    // but fails when a value is built.
    if (!place) return {};
    // Negative integers are stored signed and the others unsigned, which covers both 64-bit
    // ranges. An integer outside them falls through to a double, so 18446744073709551616 is kept
    // approximately.
    if (integer) {
      if (*start == '-') {
        int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          *place = v;
          return {};
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          *place = v;
          return {};
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    // from_chars reports overflow and underflow with the same code and leaves d unchanged, so the
    // text itself has to tell them apart.
    if (r.ec == std::errc::result_out_of_range) {
      // Too large, or too small: the decimal exponent of the first significant
      // digit tells which.
      long exp10 = 0;
      for (const char* q = start; q < p_; ++q) {
        if (*q == 'e' || *q == 'E') {
          const char* e = q + 1;
          // from_chars accepts a minus sign but not a plus.
          if (*e == '+') ++e;
          long x = 0;
          // An exponent too long even for a long is replaced by a large one of the same sign,
          // since only the direction matters below.
          if (std::from_chars(e, p_, x).ec != std::errc()) x = *e == '-' ? -100000 : 100000;
          exp10 = x;
          break;
        }
      }
      const char* digits = *start == '-' ? start + 1 : start;
      long lead = 0;  // the position of the first significant digit
      bool seen = false;
      // Counts down from the number of integer digits, skipping the point, so the first
      // significant digit of 12 is at 2 and that of 0.001 at -2.
      long pos = static_cast<long>(intEnd - digits);
      for (const char* q = digits; q < p_ && *q != 'e' && *q != 'E'; ++q) {
        if (*q == '.') continue;
        if (*q != '0') {
          lead = pos;
          seen = true;
          break;
        }
        --pos;
      }
      // 12e400 gives 400 + 2 and is refused as too large; 0.001e-400 gives -400 - 2 and becomes
      // zero. Values near 1 never get here, so the sign of the sum is enough.
      if (seen && exp10 + lead > 0) {
        return tarvo::Error::New("number " + std::string(start, p_) + " is out of range");
      }
      // A number too small for a double keeps its sign as a signed zero.
      d = *start == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return tarvo::Error::New("number " + std::string(start, p_) + " cannot be read");
    }
    *place = d;
    return {};
  }

  tarvo::Status finish() {
    // With trailing set, reading stops right after the value, and what follows is not looked at.
    if (!options_.trailing) {
      skipSpace();
      if (p_ != end_) return invalid("after top-level value");
    }
    return {};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  ReadOptions options_;
  InlineStack<Frame, 16> stack_;
  std::string key_;
  std::string memberName_;
  std::string scratch_;
  // Set by memberStart and picked up by run just before the member's value is read; null when that
  // value is only checked.
  J* memberPlace_ = nullptr;
  MemberVisitor* members_ = nullptr;
  // True from the moment the visitor wants a member until its finished value is handed over from
  // taken_.
  bool pendingTake_ = false;
  J taken_;
};

Result<nlohmann::ordered_json> readOrdered(std::string_view text) {
  nlohmann::ordered_json v;
  Reader<nlohmann::ordered_json> r(text, ReadOptions{});
  if (tarvo::Status s = r.run(&v, nullptr, nullptr); !s.ok()) return s.error();
  return v;
}

}  // namespace

Result<nlohmann::json> Read(std::string_view text, const ReadOptions& options) {
  nlohmann::json v;
  Reader<nlohmann::json> r(text, options);
  if (tarvo::Status s = r.run(&v, nullptr, nullptr); !s.ok()) return s.error();
  return v;
}

Result<nlohmann::json> ParseBounded(std::string_view text, size_t maxDepth) {
  ReadOptions options;
  options.maxDepth = maxDepth;
  return Read(text, options);
}

// Members are handed over as they are read, so the visitor may have received some before a later
// error makes the call fail. Text whose top level is not an object is only checked, and the
// returned kind tells the caller which it was.
Result<Kind> ReadMembers(std::string_view text, MemberVisitor& visitor,
                         const ReadOptions& options) {
  Kind kind = Kind::Null;
  Reader<nlohmann::json> r(text, options);
  if (tarvo::Status s = r.run(nullptr, &visitor, &kind); !s.ok()) return s.error();
  return kind;
}

namespace {

// The members of an object or the elements of an array being walked.
template <class J>
struct Cursor {
  using ObjectIt = typename J::object_t::const_iterator;

  // Objects are walked with the iterators and arrays with index; the iterators stay unset for an
  // array. The value is referenced, not copied, and must not change during the walk.
  explicit Cursor(const J& v) : value(&v) {
    if (v.is_object()) {
      it = v.template get_ref<const typename J::object_t&>().begin();
      end = v.template get_ref<const typename J::object_t&>().end();
    }
  }
  bool isObject() const { return value->is_object(); }
  bool done() const { return isObject() ? it == end : index == value->size(); }
  bool first() const {
    return isObject() ? it == value->template get_ref<const typename J::object_t&>().begin()
                      : index == 0;
  }

  const J* value;
  size_t index = 0;
  ObjectIt it{};
  ObjectIt end{};
};

// The type test is needed because the library's empty() is false for a string or number as well.
// Empty containers do not count as open and are written in one piece.
template <class J>
bool isOpenContainer(const J& v) {
  return (v.is_array() || v.is_object()) && !v.empty();
}

template <class J>
void appendScalar(std::string& out, const J& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      AppendInt(out, v.template get<int64_t>());
      return;
    case T::number_unsigned:
      AppendUint(out, v.template get<uint64_t>());
      return;
    case T::number_float:
      AppendDouble(out, v.template get<double>());
      return;
    case T::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    // walk sends only empty containers here, so the brackets are the whole value.
    case T::array:
      out += "[]";
      return;
    case T::object:
      out += "{}";
      return;
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
  }
}

void newline(std::string& out, std::string_view indent, size_t depth) {
  out.push_back('\n');
  // An empty indent still breaks the lines; it just leaves them flush left.
  if (indent.empty()) return;
  for (size_t i = 0; i < depth; ++i) out.append(indent);
}

// Writes a value depth first, without recursion, in the form `Style` gives:
//   open(out, isObject)              an open container's first bracket
//   close(out, isObject, depth)      its last bracket; depth counts the
//                                    containers still open around it
//   separate(out, first, depth)      before each element; depth counts the
//                                    containers open around the element
//   key(out, name)                   an object member's name
//   scalar(out, v)                   a scalar, or an empty container
template <class J, class Style>
void walk(std::string& out, const J& root, const Style& style) {
  if (!isOpenContainer(root)) {
    style.scalar(out, root);
    return;
  }
  std::vector<Cursor<J>> stack;
  auto open = [&](const J& v) {
    style.open(out, v.is_object());
    stack.emplace_back(v);
  };
  open(root);
  while (!stack.empty()) {
    Cursor<J>& top = stack.back();
    if (top.done()) {
      // Read before the pop, which destroys the cursor top refers to.
      const bool object = top.isObject();
      stack.pop_back();
      style.close(out, object, stack.size());
      continue;
    }
    // The size here includes the container being walked, while close gets the size after its pop.
    // In {"a":[1]} the member is at depth 1, the 1 at 2, ] at 1 and } at 0.
    style.separate(out, top.first(), stack.size());
    const J* next;
    if (top.isObject()) {
      style.key(out, top.it->first);
      next = &top.it->second;
      // Advanced before descending, because opening the child may move this cursor. next points
      // into the value and not into the stack, so it stays valid.
      ++top.it;
    } else {
      next = &(*top.value)[top.index++];
    }
    // `top` may move when the stack grows; it is not used after this.
    if (isOpenContainer(*next)) {
      open(*next);
    } else {
      style.scalar(out, *next);
    }
  }
}

// JSON: compact when indent is null; otherwise each element on its own line.
struct JSONStyle {
  // A pointer, so that null (compact) differs from an empty indent (line breaks without
  // indentation).
  const std::string_view* indent;

  void open(std::string& out, bool object) const { out.push_back(object ? '{' : '['); }
  void close(std::string& out, bool object, size_t depth) const {
    if (indent) newline(out, *indent, depth);
    out.push_back(object ? '}' : ']');
  }
  void separate(std::string& out, bool first, size_t depth) const {
    if (!first) out.push_back(',');
    if (indent) newline(out, *indent, depth);
  }
  void key(std::string& out, std::string_view name) const {
    AppendQuoted(out, name);
    if (indent) {
      out += ": ";
    } else {
      out.push_back(':');
    }
  }
  template <class J>
  void scalar(std::string& out, const J& v) const {
    appendScalar(out, v);
  }
};

template <class J>
void marshal(std::string& out, const J& root, const std::string_view* indent) {
  walk(out, root, JSONStyle{indent});
}

}  // namespace

void Marshal(std::string& out, const nlohmann::json& v) { marshal(out, v, nullptr); }

std::string Marshal(const nlohmann::json& v) {
  std::string out;
  Marshal(out, v);
  return out;
}

// Members come out sorted by name, the order in which nlohmann::json stores them; the ordered
// overload keeps the order of insertion.
std::string MarshalIndent(const nlohmann::json& v, std::string_view indent) {
  std::string out;
  marshal(out, v, &indent);
  return out;
}

std::string MarshalIndent(const nlohmann::ordered_json& v, std::string_view indent) {
  std::string out;
  marshal(out, v, &indent);
  return out;
}

void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, std::string_view encoded) {
  if (!prefix.empty()) out << prefix << " : ";
  // Read into the ordered form so that members print in the order of the text. Text that cannot be
  // read, or is nested too deeply, is printed unchanged.
  Result<nlohmann::ordered_json> v = readOrdered(encoded);
  if (v.ok()) {
    out << MarshalIndent(*v, "  ") << "\n";
  } else {
    out << encoded << "\n";
  }
}

void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, const nlohmann::json& value) {
  if (!prefix.empty()) out << prefix << " : ";
  out << MarshalIndent(value, "  ") << "\n";
}

// Copying and comparing

nlohmann::json Copy(const nlohmann::json& v) {
  if (!isOpenContainer(v)) return v;
  // One level of scalars (an error's extensions, as a rule): the library's
  // own copy goes no deeper than that, and needs no list of work.
  if (std::none_of(v.begin(), v.end(), isOpenContainer<nlohmann::json>)) return v;
  nlohmann::json root = v.is_object() ? nlohmann::json::object() : nlohmann::json::array();
  // Each container still to fill, with its source. Arrays are sized before
  // their elements are written, so the places handed out stay put.
  std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> todo{{&v, &root}};
  auto place = [&](const nlohmann::json& from, nlohmann::json& to) {
    if (isOpenContainer(from)) {
      to = from.is_object() ? nlohmann::json::object() : nlohmann::json::array();
      // The place must not move before its turn comes: array elements are sized beforehand, and
      // map nodes keep their address as others are added.
      todo.emplace_back(&from, &to);
    } else {
      to = from;
    }
  };
  while (!todo.empty()) {
    // Copied out of the list, because place may append to it and move its contents.
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_array()) {
      auto& arr = to->get_ref<nlohmann::json::array_t&>();
      arr.resize(from->size());
      for (size_t i = 0; i < arr.size(); ++i) place((*from)[i], arr[i]);
    } else {
      auto& obj = to->get_ref<nlohmann::json::object_t&>();
      for (const auto& [key, value] : from->get_ref<const nlohmann::json::object_t&>()) {
        // The source is walked in key order, so the new key belongs at the end and the hint spares
        // a search.
        place(value, obj.emplace_hint(obj.end(), key, nullptr)->second);
      }
    }
  }
  return root;
}

// Compares pairs from a work list; the order of comparison does not affect the answer, and the
// first difference ends it.
bool Equal(const nlohmann::json& a, const nlohmann::json& b) {
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_array() && y->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object() && y->is_object()) {
      const auto& xo = x->get_ref<const nlohmann::json::object_t&>();
      const auto& yo = y->get_ref<const nlohmann::json::object_t&>();
      if (xo.size() != yo.size()) return false;
      // Both maps are sorted by key, so equal key sets line up step by step. The size check above
      // keeps j from running past its end.
      for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        todo.emplace_back(&i->second, &j->second);
      }
    } else if (x->is_structured() || y->is_structured()) {
      return false;
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// The default text form

void AppendTextNumber(std::string& out, double v) {
  // The scientific form is written first to learn the decimal exponent, which then picks the form:
  // 100000 has exponent 5 and stays 100000, 1234567 has 6 and becomes 1.234567e+06, and 0.00001
  // becomes 1e-05.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  // Infinities and NaN have no e; exp stays 0 and they are written by the fixed branch.
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  // Overwrites the buffer s points into, so s must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fixed.ptr - buf));
}

namespace {

void appendTextScalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string:
      // Strings go in without quotes or escapes, so this form cannot be read back reliably.
      out += v.get_ref<const std::string&>();
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      // Integers pass through double as well: 1000000 is written as 1e+06, and digits beyond a
      // double's precision are lost.
      AppendTextNumber(out, v.get<double>());
      return;
    case T::array:
      out += "[]";
      return;
    case T::object:
      out += "map[]";
      return;
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

// {"a":[1,"x"],"b":null} becomes map[a:[1 x] b:<nil>].
void AppendText(std::string& out, const nlohmann::json& root) {
  // Members as name:value and elements apart by spaces, maps as map[...].
  struct TextStyle {
    void open(std::string& o, bool object) const { o += object ? "map[" : "["; }
    void close(std::string& o, bool, size_t) const { o.push_back(']'); }
    void separate(std::string& o, bool first, size_t) const {
      if (!first) o.push_back(' ');
    }
    void key(std::string& o, std::string_view name) const {
      o += name;
      o.push_back(':');
    }
    void scalar(std::string& o, const nlohmann::json& v) const { appendTextScalar(o, v); }
  };
  walk(out, root, TextStyle{});
}

std::string Text(const nlohmann::json& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// Writes the comma a value needs before it. Right after a key there is none, and at depth 0
// nothing is written, so several top-level values would run together.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ != 0) {
    const size_t level = depth_ - 1;
    if (level < 64) {
      // A set bit means the container at that level is still empty. After BeginArray, Raw("1")
      // finds bit 0 set, writes no comma and clears it; Raw("2") then finds it clear and writes
      // one.
      const uint64_t bit = uint64_t{1} << level;
      if (!(firstBits_ & bit)) out_.push_back(',');
      firstBits_ &= ~bit;
    } else {
      if (!deeperFirst_.back()) out_.push_back(',');
      deeperFirst_.back() = false;
    }
  }
}

void Writer::pushFirst() {
  // The 64th open container uses bit 63, and the 65th is the first in deeperFirst_. Setting the
  // bit here also overrides what an earlier container at the same level left behind.
  if (depth_ < 64) {
    firstBits_ |= uint64_t{1} << depth_;
  } else {
    deeperFirst_.push_back(true);
  }
  ++depth_;
}

void Writer::popFirst() {
  if (depth_ == 0) return;
  --depth_;
  // Tested after the decrement, mirroring pushFirst: leaving depth 65 drops a vector entry,
  // leaving 64 does not.
  if (depth_ >= 64) deeperFirst_.pop_back();
}

Writer& Writer::open(char bracket) {
  // Has to come before pushFirst, since the comma belongs to the enclosing container and not to
  // the one being opened.
  beforeValue();
  out_.push_back(bracket);
  pushFirst();
  return *this;
}

// The bracket is written as asked without a check against the one that was opened, so callers must
// pair their Begin and End calls.
Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  popFirst();
  return *this;
}

Writer& Writer::BeginObject() { return open('{'); }
Writer& Writer::EndObject() { return close('}'); }
Writer& Writer::BeginArray() { return open('['); }
Writer& Writer::EndArray() { return close(']'); }

Writer& Writer::Key(std::string_view key) {
  put(AppendQuoted, key);
  out_.push_back(':');
  // Makes the next beforeValue skip its comma, so the value follows the colon directly.
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) { return put(AppendQuoted, v); }
Writer& Writer::Int(int64_t v) { return put(AppendInt, v); }
Writer& Writer::Uint(uint64_t v) { return put(AppendUint, v); }
Writer& Writer::Double(double v) { return put(AppendDouble, v); }
Writer& Writer::Bool(bool v) { return Raw(v ? "true" : "false"); }
Writer& Writer::Null() { return Raw("null"); }

// The text goes in unchecked and has to be one complete JSON value.
Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  beforeValue();
  // The whole value counts as one element here; commas inside it come from walk and leave the
  // writer's own state alone.
  marshal(out_, v, nullptr);
  return *this;
}

// An exact match wins over a folded one; among folded matches the first in key order is taken. The
// result points into obj, so it lasts no longer than that member, and is null when obj is not an
// object or nothing matches.
const nlohmann::json* MemberFold(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (ascii::EqualFold(i.key(), name)) return &*i;
  }
  return nullptr;
}

}  // namespace tarvo::json
