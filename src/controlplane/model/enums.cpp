/*
 * Converts three enums to and from their text and JSON forms. Each enum has one constant table,
 * and the public functions only forward to it, so printing, parsing and encoding share the same
 * names. The enum's numeric value is the index into that table, which ties the order of the names
 * to the enum's declaration.
 */
#include "controlplane/model/enums.h"

#include <array>
#include <nlohmann/json.hpp>

namespace tarvo::controlplane {

namespace {

template <class E, size_t N>
struct EnumTexts {
  std::string_view type;
  // Position i names the enumerator with value i, so enumerators must run from 0 without gaps.
  std::array<std::string_view, N> names;
  std::string_view unknown;

  std::string_view text(E v) const {
    const auto i = static_cast<int64_t>(v);
    // The signed cast lets one test catch negative and too large values: a PII of 2 gives "PII:
    // unknown value".
    return i >= 0 && i < static_cast<int64_t>(N) ? names[static_cast<size_t>(i)] : unknown;
  }
  // Matching is exact, including case: "partial" gives value 1, "Partial" an error.
  Result<E> parse(std::string_view s) const {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == s) return static_cast<E>(i);
    }
    return Error::New(std::string(type) + ": invalid value '" + std::string(s) + "'");
  }
  Result<E> fromJSON(const nlohmann::json& v) const {
    // Null is refused too, so callers that allow it must test first.
    if (!v.is_string()) {
      return Error::New(std::string("json: cannot unmarshal ") + v.type_name() + " into " +
                        std::string(type) + " of type string");
    }
    return parse(v.get_ref<const std::string&>());
  }
  // Names are not escaped, so they must need no JSON escaping.
  void appendJSON(std::string& out, E v) const {
    out.push_back('"');
    out.append(text(v));
    out.push_back('"');
  }
};

// The count must match the list: extra names fail to compile, missing ones leave empty entries.
constexpr EnumTexts<IntrospectionMode, 3> kIntrospectionMode{
    "IntrospectionMode", {"full", "partial", "block"}, "IntrospectionMode: unknown value"};
constexpr EnumTexts<FailureMode, 3> kFailureMode{
    "FailureMode", {"open", "block", "query_only"}, "FailureMode: unknown value"};
constexpr EnumTexts<PII, 2> kPII{"PII", {"SSN", "CreditCard"}, "PII: unknown value"};

}  // namespace

std::string_view String(IntrospectionMode v) { return kIntrospectionMode.text(v); }
std::string_view String(FailureMode v) { return kFailureMode.text(v); }
std::string_view String(PII v) { return kPII.text(v); }

Result<IntrospectionMode> ParseIntrospectionMode(std::string_view text) {
  return kIntrospectionMode.parse(text);
}
Result<FailureMode> ParseFailureMode(std::string_view text) { return kFailureMode.parse(text); }
Result<PII> ParsePII(std::string_view text) { return kPII.parse(text); }

Result<IntrospectionMode> IntrospectionModeFromJSON(const nlohmann::json& v) {
  return kIntrospectionMode.fromJSON(v);
}
Result<FailureMode> FailureModeFromJSON(const nlohmann::json& v) {
  return kFailureMode.fromJSON(v);
}
Result<PII> PIIFromJSON(const nlohmann::json& v) { return kPII.fromJSON(v); }

void AppendJSON(std::string& out, IntrospectionMode v) { kIntrospectionMode.appendJSON(out, v); }
void AppendJSON(std::string& out, FailureMode v) { kFailureMode.appendJSON(out, v); }
void AppendJSON(std::string& out, PII v) { kPII.appendJSON(out, v); }

}  // namespace tarvo::controlplane
