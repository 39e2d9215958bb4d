/*
 * Turns the JSON text of one query record into a QueryDataInput. DecodeQueryDataJSON parses the
 * text under a depth bound and passes the object's members to decodeMember, which picks a getter
 * by name and fills the matching field. The getters check the JSON type before reading and report
 * a mismatch as an error naming the member; the first error ends the decoding and no record is
 * returned. Stopwatch labels go into the caller's LabelStore as a side effect, and ParseTime
 * converts the observation time to UTC.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "sidecar/querydata/querydata.h"

namespace tarvo::sidecar::querydata {

namespace {

using nlohmann::json;

// Reads exactly n decimal digits starting at position at, and checks the bounds itself so that
// callers may pass a range reaching past the end. On failure out may hold a partial value.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error fieldError(std::string_view name, std::string_view want) {
  return Error::New("member \"" + std::string(name) + "\": want " + std::string(want));
}

Status getText(const json& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return fieldError(name, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

// Takes only JSON integers, so 3.0 is refused although its value is whole. Signed and unsigned
// values are compared in their own 64-bit types before the cast: 2147483648 fails against the
// upper limit instead of turning negative.
Status getInt32(const json& v, std::string_view name, int32_t& out) {
  if (v.is_number_integer()) {
    const bool neg = v.is_number_integer() && !v.is_number_unsigned();
    if (neg) {
      const int64_t x = v.get<int64_t>();
      if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max()) {
        out = static_cast<int32_t>(x);
        return {};
      }
    } else if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      out = static_cast<int32_t>(v.get<uint64_t>());
      return {};
    }
  }
  return fieldError(name, "a signed 32-bit integer");
}

Status getInt64(const json& v, std::string_view name, int64_t& out) {
  if (v.is_number_unsigned()) {
    // An unsigned 9223372036854775808 is one above the int64_t maximum, and the cast would turn it
    // negative, so it is refused first.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fieldError(name, "a signed 64-bit integer");
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return fieldError(name, "a signed 64-bit integer");
}

Status getDouble(const json& v, std::string_view name, double& out) {
  if (!v.is_number()) return fieldError(name, "a number");
  out = v.get<double>();
  return {};
}

// Null is refused here: an unset optional is expressed by leaving the member out.
Status getOptText(const json& v, std::string_view name, std::optional<std::string>& out) {
  std::string s;
  TARVO_TRY(getText(v, name, s));
  out = std::move(s);
  return {};
}

// Appends to out.Steps in list order. A missing or null list adds no steps, and a step without a
// label or duration keeps the defaults of Step.
Status getStopwatch(const json& v, LabelStore& labels, Results& out) {
  if (!v.is_object()) return fieldError("stopwatch", "an object");
  auto steps = v.find("steps");
  if (steps == v.end() || steps->is_null()) return {};
  if (!steps->is_array()) return fieldError("stopwatch.steps", "a list or null");
  for (const json& s : *steps) {
    if (!s.is_object()) return fieldError("stopwatch.steps", "objects");
    Step step;
    if (auto l = s.find("label"); l != s.end()) {
      std::string label;
      TARVO_TRY(getText(*l, "stopwatch.steps.label", label));
      // The label is read back from the store's element, since the local string is moved from and
      // ends with this block.
      step.Label = *labels.insert(std::move(label)).first;
    }
    if (auto d = s.find("duration"); d != s.end()) {
      TARVO_TRY(getInt64(*d, "stopwatch.steps.duration", step.Duration));
    }
    out.Steps.push_back(step);
  }
  return {};
}

// Compares k with the known names in turn and decodes v into the matching field of q. A name that
// matches nothing is ignored without an error, so records with extra members still decode.
Status decodeMember(const std::string& k, const json& v, LabelStore& labels, QueryDataInput& q) {
  using Int32Member = int32_t QueryDataInput::*;
  // A plain integer member needs only a row here: the pointer to member selects the field, and
  // getInt32 applies the same range check to each.
  static const std::pair<const char*, Int32Member> ints[] = {
      {"depth", &QueryDataInput::Depth},
      {"height", &QueryDataInput::Height},
      {"directives", &QueryDataInput::Directives},
      {"requestSize", &QueryDataInput::RequestSize},
      {"responseSize", &QueryDataInput::ResponseSize},
      {"countTotal", &QueryDataInput::CountTotal},
      {"creditLeft", &QueryDataInput::CreditLeft},
      {"creditLeftPerMinute", &QueryDataInput::CreditLeftPerMinute},
      {"creditLeftPerHour", &QueryDataInput::CreditLeftPerHour},
      {"callsLeftPerMinute", &QueryDataInput::CallsLeftPerMinute},
      {"callsLeftPerHour", &QueryDataInput::CallsLeftPerHour},
  };
  for (const auto& [name, member] : ints) {
    if (k == name) return getInt32(v, k, q.*member);
  }
  using TextMember = std::string QueryDataInput::*;
  static const std::pair<const char*, TextMember> texts[] = {
      {"id", &QueryDataInput::Id},
      {"traceId", &QueryDataInput::TraceId},
      {"clientAddr", &QueryDataInput::ClientAddr},
      {"clientVersion", &QueryDataInput::ClientVersion},
      {"queryInput", &QueryDataInput::QueryInput},
      {"queryOutput", &QueryDataInput::QueryOutput},
      {"operationName", &QueryDataInput::OperationName},
      {"operationType", &QueryDataInput::OperationType},
      {"queryHash", &QueryDataInput::QueryHash},
      {"status", &QueryDataInput::Status},
      {"internalReason", &QueryDataInput::InternalReason},
  };
  for (const auto& [name, member] : texts) {
    if (k == name) return getText(v, k, q.*member);
  }
  if (k == "observedAt") {
    std::string s;
    TARVO_TRY(getText(v, k, s));
    auto t = ParseTime(s);
    if (!t) return Error::Wrap("member \"observedAt\"", t.error());
    q.ObservedAt = *t;
    return {};
  }
  if (k == "userId") return getOptText(v, k, q.UserId);
  if (k == "profile") return getOptText(v, k, q.Profile);
  if (k == "internalError") return getOptText(v, k, q.InternalError);
  if (k == "internalStack") return getOptText(v, k, q.InternalStack);
  if (k == "roles") {
    // The JSON form writes an empty list as null.
    std::vector<std::string> roles;
    // Null skips the loop but still reaches the assignment below, so it gives an empty list.
    if (!v.is_null()) {
      if (!v.is_array()) return fieldError(k, "a list of strings or null");
      for (const json& r : v) {
        if (!r.is_string()) return fieldError(k, "a list of strings or null");
        roles.push_back(r.get<std::string>());
      }
    }
    q.Roles = std::move(roles);
    return {};
  }
  if (k == "duration") return getDouble(v, k, q.Duration);
  if (k == "sidecarProcessTime") return getDouble(v, k, q.SidecarProcessTime);
  if (k == "serverProcessTime") return getDouble(v, k, q.ServerProcessTime);
  if (k == "hasErrors") {
    if (!v.is_boolean()) return fieldError(k, "a boolean");
    q.HasErrors = v.get<bool>();
    return {};
  }
  if (k == "metrics") {
    // Decoded into a local first, so q.Metrics is assigned only after the whole value was
    // accepted.
    controlplane::GQLMetric m;
    if (Status s = controlplane::FromJSON(v, m); !s)
      return Error::Wrap("member \"metrics\"", s.error());
    q.Metrics = std::move(m);
    return {};
  }
  if (k == "errorReasonsMap") {
    controlplane::ErrorReasonsMap m;
    if (Status s = controlplane::FromJSON(v, m); !s) {
      return Error::Wrap("member \"errorReasonsMap\"", s.error());
    }
    q.ErrorReasonsMap = std::move(m);
    return {};
  }
  if (k == "errors") {
    gql::Errors e;
    if (Status s = e.UnmarshalGQL(v); !s) return Error::Wrap("member \"errors\"", s.error());
    q.Errors = std::move(e);
    return {};
  }
  if (k == "stopwatch") {
    Results r;
    TARVO_TRY(getStopwatch(v, labels, r));
    q.Stopwatch = std::move(r);
    return {};
  }
  return {};
}

}  // namespace

// Accepts a date, T and a time to the second, then an optional fraction of one to nine digits and
// a required Z or signed hh:mm offset, with nothing after it. The result is in UTC: 12:00:00+05:30
// has an offset of 5*3600 + 30*60 = 19800 seconds, which is subtracted to give 06:30:00.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  using namespace std::chrono;
  const Error bad = Error::New("not an RFC 3339 time: \"" + std::string(s.substr(0, 64)) + "\"");
  int y, mo, d, h, mi, sec;
  // The length check must come before s[4] and the later indexing; the first digits call does its
  // own bounds check.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 30 February. A seconds value of 60 is refused too,
  // so leap seconds do not parse.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return bad;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n == 9) return bad;
      nanos = nanos * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n == 0) return bad;
    // Scales the fraction to nanoseconds: .25 leaves n = 2 and nanos = 25, and seven more factors
    // of ten give 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad;
  }
  if (i != s.size()) return bad;
  const auto t =
      sys_days(date) + hours(h) + minutes(mi) + seconds(sec - offset) + nanoseconds(nanos);
  return time_point_cast<system_clock::duration>(t);
}

// Members missing from the text keep the defaults of QueryDataInput. Labels inserted before a
// later member fails stay in labels.
Result<QueryDataInput> DecodeQueryDataJSON(std::string_view text, LabelStore& labels,
                                           size_t maxDepth) {
  auto v = tarvo::json::ParseBounded(text, maxDepth);
  if (!v) return v.error();
  if (!v->is_object()) return Error::New("a record is a JSON object");
  QueryDataInput q;
  for (const auto& [k, value] : v->items()) TARVO_TRY(decodeMember(k, value, labels, q));
  return q;
}

}  // namespace tarvo::sidecar::querydata
