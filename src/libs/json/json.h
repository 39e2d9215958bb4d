// JSON reading and writing compatible with the standard encoding the control
// plane, clients and servers use.
//
// Writing: compact output, object keys sorted bytewise (nlohmann's std::map
// objects already are), '<' '>' '&' written as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, invalid UTF-8 written as \ufffd, floats in the shortest
// form that reads back exactly.
//
// Reading: see Read. Documents from outside (request bodies and variables,
// token claims, server responses and their error lists, control-plane
// documents) are only ever read through Read, ParseBounded or ReadMembers.
//
// Nothing here recurses on the nesting of a value: reading, writing, copying
// and comparing walk with a stack on the heap, so a value nested as deep as
// kMaxDepth is safe on a host thread with a small stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::json {

// The deepest nesting of objects and arrays (the outermost container is level
// 1) that any document from outside may have: request bodies, GET variables,
// token claims, server responses and error lists, control-plane documents. It
// is the standard decoder's own limit, so what that decoder refuses as too
// deep is refused here too, and nothing it reads is refused for depth.
inline constexpr size_t kMaxDepth = 10000;

// The error of a document nested deeper than the limit ("exceeded max depth");
// the returned errors wrap it with where it happened.
extern const tarvo::Error ErrMaxDepth;

struct ReadOptions {
  size_t maxDepth = kMaxDepth;
  // Read the first value and leave the rest of the text unread, as a stream
  // decoder does; otherwise only whitespace may follow the value.
  bool trailing = false;
};

// Reads JSON text the way the standard decoding reads it into untyped values:
//  - the grammar is strict JSON (no comments, no trailing commas, no leading
//    byte-order mark, no leading zeros, no NaN);
//  - in strings, each byte that is not part of valid UTF-8 becomes U+FFFD, and
//    an escaped surrogate that is not half of a pair becomes U+FFFD;
//  - a repeated member name keeps its last value;
//  - whole numbers are integers (unsigned when not negative) while they fit in
//    64 bits, other numbers doubles; a number beyond the range of a double
//    fails, one too small for it reads as zero;
//  - nesting deeper than maxDepth fails with ErrMaxDepth.
Result<nlohmann::json> Read(std::string_view text, const ReadOptions& options = {});

// Read with nothing but whitespace after the value: the reading of every
// outside document that has no reading of its own.
Result<nlohmann::json> ParseBounded(std::string_view text, size_t maxDepth = kMaxDepth);

// The kind of a JSON value; KindName gives nlohmann's type_name for it.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
const char* KindName(Kind kind);

// Reading an object into a record: the members of the top-level object are
// handed over one by one, in document order, repeated names included.
class MemberVisitor {
 public:
  virtual ~MemberVisitor() = default;
  // Whether the member's value is wanted. A value that is not wanted is only
  // checked (grammar and depth; its numbers are not converted).
  virtual bool Want(std::string_view name, Kind kind) = 0;
  // A wanted value, once it is complete.
  virtual void Take(std::string_view name, nlohmann::json&& value) = 0;
};

// Reads like Read; when the value read is an object, its members go to the
// visitor instead of being collected. Returns the kind of the value read. On
// a failure the visitor may have seen some members: the caller discards what
// it took.
Result<Kind> ReadMembers(std::string_view text, MemberVisitor& visitor,
                         const ReadOptions& options = {});

// A member of a decoded object by the standard decoder's key matching: the
// exact name first, else the first member whose name equals it but for the
// case of ASCII letters. Null when `obj` is not an object or has no match.
const nlohmann::json* MemberFold(const nlohmann::json& obj, std::string_view name);

// A deep copy and a comparison that do not recurse. Equal compares numbers by
// value across integer and floating kinds, as nlohmann's == does.
nlohmann::json Copy(const nlohmann::json& v);
bool Equal(const nlohmann::json& a, const nlohmann::json& b);

// An optional value for records that hold values from outside: copying and
// comparing it never recurse.
class OptionalValue : public std::optional<nlohmann::json> {
  using Base = std::optional<nlohmann::json>;

 public:
  OptionalValue() = default;
  OptionalValue(std::nullopt_t) {}                           // NOLINT
  OptionalValue(nlohmann::json&& v) : Base(std::move(v)) {}  // NOLINT
  OptionalValue(const nlohmann::json& v) : Base(Copy(v)) {}  // NOLINT
  OptionalValue(Base&& o) : Base(std::move(o)) {}            // NOLINT
  OptionalValue(const Base& o) { assign(o); }                // NOLINT
  OptionalValue(const OptionalValue& o) : Base() { assign(o); }
  OptionalValue(OptionalValue&&) noexcept = default;
  OptionalValue& operator=(const OptionalValue& o) {
    if (this != &o) assign(o);
    return *this;
  }
  OptionalValue& operator=(OptionalValue&&) noexcept = default;
  OptionalValue& operator=(std::nullopt_t) {
    reset();
    return *this;
  }
  OptionalValue& operator=(nlohmann::json&& v) {
    Base::operator=(std::move(v));
    return *this;
  }
  OptionalValue& operator=(const nlohmann::json& v) {
    Base::operator=(Copy(v));
    return *this;
  }

  friend bool operator==(const OptionalValue& a, const OptionalValue& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || Equal(*a, *b);
  }
  friend bool operator==(const OptionalValue& a, const nlohmann::json& b) {
    return a.has_value() && Equal(*a, b);
  }

 private:
  void assign(const Base& o) {
    if (o) {
      Base::operator=(Copy(*o));
    } else {
      reset();
    }
  }
};

// The value's default text form, as the standard formatting prints a decoded
// value (every number is a double there): null as <nil>, strings as they are,
// numbers in the shortest form with an exponent below 1e-4 and from 1e+06,
// lists as [a b], objects as map[k:v k2:v2] with keys in order.
void AppendText(std::string& out, const nlohmann::json& v);
std::string Text(const nlohmann::json& v);
// A double in that number form (1e+06, 1.5e-05, 100000, 0.0001).
void AppendTextNumber(std::string& out, double v);

// Appends the escaped content of s, without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s);
// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Floats: plain decimal for magnitudes in [1e-6, 1e21), else exponent form
// (1e+21, 1e-7). NaN and infinities have no JSON form and are written as null.
void AppendDouble(std::string& out, double v);

// Compact encoding of a DOM value.
void Marshal(std::string& out, const nlohmann::json& v);
std::string Marshal(const nlohmann::json& v);

// Indented encoding: each element on its own line, indented by `indent` per
// level; empty objects and arrays stay "{}" and "[]". The ordered DOM keeps
// its members in their order.
std::string MarshalIndent(const nlohmann::json& v, std::string_view indent = "  ");
std::string MarshalIndent(const nlohmann::ordered_json& v, std::string_view indent = "  ");

// Writes the value indented by two spaces; a non-empty prefix is written first
// followed by " : "; then a newline.
void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, const nlohmann::json& value);
// The same for already-encoded JSON, keeping its member order. Text that is
// not JSON nested at most kMaxDepth deep is written as it is.
void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, std::string_view encoded);

// Streaming writer for records whose members must keep declaration order.
// Commas are placed automatically.
//
//   std::string s;
//   json::Writer w(s);
//   w.BeginObject().Key("a").Int(1).Key("b").String("x").EndObject();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes already-encoded JSON as one value.
  Writer& Raw(std::string_view encoded);
  Writer& Value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  void beforeValue();
  // One value: the separator it needs, then `append(out_, v)`.
  template <class T>
  Writer& put(void (*append)(std::string&, T), T v) {
    beforeValue();
    append(out_, v);
    return *this;
  }
  Writer& open(char bracket);
  Writer& close(char bracket);

  std::string& out_;
  // One flag per open container: true until its first element is written.
  // The first 64 levels live in a word, so that ordinary values are written
  // without allocating; deeper levels spill into a vector.
  void pushFirst();
  void popFirst();
  uint64_t firstBits_ = 0;
  size_t depth_ = 0;
  std::vector<bool> deeperFirst_;
  bool afterKey_ = false;
};

}  // namespace tarvo::json
