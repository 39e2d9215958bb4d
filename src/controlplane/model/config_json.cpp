// JSON decoding and encoding of the configuration records.
//
// Decoding walks the value's members once and dispatches each key through a small per-record
// table of (key, setter) pairs, so that a record's keys are written in exactly one place for
// reading. Encoding writes members in declaration order through the project's writer.

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "controlplane/model/config.h"

namespace tarvo::controlplane {

namespace {

using Json = nlohmann::json;

// Where a value sits, for error texts: the record's type name and the member's key.
struct Where {
  std::string_view record;
  std::string_view key;
};

Error typeError(const Json& v, const Where& at, std::string_view type) {
  std::string s = "json: cannot unmarshal ";
  s += v.is_number() ? std::string("number ") + v.dump() : std::string(v.type_name());
  s += " into ";
  s.append(at.record);
  if (!at.key.empty()) {
    s += '.';
    s.append(at.key);
  }
  s += " of type ";
  s.append(type);
  return Error::New(std::move(s));
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leaves. A null leaves the target as it is, like a missing key.

Status decode(const Json& v, std::string& out, const Where& at) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, at, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status decode(const Json& v, bool& out, const Where& at) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, at, "bool");
  out = v.get<bool>();
  return {};
}

template <class I>
requires std::is_integral_v<I> && std::is_signed_v<I> Status decodeInt(const Json& v, I& out,
                                                                       const Where& at,
                                                                       std::string_view type) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t n = v.get<int64_t>();
    if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(n);
      return {};
    }
  } else if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(n);
      return {};
    }
  }
  // Fractions and values out of range fail like any other mismatch.
  return typeError(v, at, type);
}

Status decode(const Json& v, int32_t& out, const Where& at) {
  return decodeInt(v, out, at, "int32");
}
Status decode(const Json& v, int64_t& out, const Where& at) {
  return decodeInt(v, out, at, "int64");
}

Status decode(const Json& v, Duration& out, const Where&) {
  if (v.is_null()) return {};
  auto d = Duration::FromJSON(v);
  if (!d) return d.error();
  out = *d;
  return {};
}

template <class E, Result<E> (*parse)(const Json&)>
Status decodeEnum(const Json& v, E& out) {
  if (v.is_null()) return {};
  auto r = parse(v);
  if (!r) return r.error();
  out = *r;
  return {};
}
Status decode(const Json& v, IntrospectionMode& out, const Where&) {
  return decodeEnum<IntrospectionMode, IntrospectionModeFromJSON>(v, out);
}
Status decode(const Json& v, FailureMode& out, const Where&) {
  return decodeEnum<FailureMode, FailureModeFromJSON>(v, out);
}
Status decode(const Json& v, PII& out, const Where&) {
  return decodeEnum<PII, PIIFromJSON>(v, out);
}

// A copy of a value made without recursion (the copy constructor recurses once per level of
// nesting). Containers are sized before their members' addresses are taken, so the addresses
// stay valid while the copy fills them.
Json copyValue(const Json& v) {
  Json out;
  std::vector<std::pair<const Json*, Json*>> work{{&v, &out}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    if (from->is_object()) {
      *to = Json::object();
      auto& members = to->get_ref<Json::object_t&>();
      for (const auto& [key, member] : from->get_ref<const Json::object_t&>()) {
        auto it = members.emplace_hint(members.end(), key, Json());
        if (member.is_structured()) {
          work.emplace_back(&member, &it->second);
        } else {
          it->second = member;
        }
      }
    } else if (from->is_array()) {
      const auto& items = from->get_ref<const Json::array_t&>();
      *to = Json::array();
      auto& copies = to->get_ref<Json::array_t&>();
      copies.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_structured()) {
          work.emplace_back(&items[i], &copies[i]);
        } else {
          copies[i] = items[i];
        }
      }
    } else {
      *to = *from;
    }
  }
  return out;
}

// Whether a value nests objects and lists deeper than kMaxConfigDepth, found without
// recursion.
bool tooDeep(const Json& v) {
  std::vector<std::pair<const Json*, int>> work{{&v, 1}};
  while (!work.empty()) {
    auto [value, depth] = work.back();
    work.pop_back();
    if (!value->is_structured()) continue;
    if (depth > kMaxConfigDepth) return true;
    if (value->is_object()) {
      for (const auto& [key, member] : value->get_ref<const Json::object_t&>()) {
        if (member.is_structured()) work.emplace_back(&member, depth + 1);
      }
    } else {
      for (const Json& item : value->get_ref<const Json::array_t&>()) {
        if (item.is_structured()) work.emplace_back(&item, depth + 1);
      }
    }
  }
  return false;
}

Error tooDeepError() {
  return Error::New("json: invalid configuration document: nesting is deeper than " +
                    std::to_string(kMaxConfigDepth) + " levels");
}

// Builds the decoded value as the library's own reader does, but stops at the first object or
// list nested deeper than kMaxConfigDepth.
class boundedReader {
 public:
  explicit boundedReader(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class E>
  bool parse_error(std::size_t position, const std::string& token, const E& e) {
    return dom_.parse_error(position, token, e);
  }

  bool TooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxConfigDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

Status decode(const Json& v, Json& out, const Where&) {
  out = copyValue(v);
  return {};
}

// Records: every record type has a decode overload declared before the containers use it.
Status decode(const Json& v, ConfigurationError& out, const Where& at);
Status decode(const Json& v, RateLimitCallConfig& out, const Where& at);
Status decode(const Json& v, RateLimitCreditConfig& out, const Where& at);
Status decode(const Json& v, ArgumentsValidationConfig& out, const Where& at);
Status decode(const Json& v, ValidationConfig& out, const Where& at);
Status decode(const Json& v, FieldTag& out, const Where& at);
Status decode(const Json& v, IntegrationExport& out, const Where& at);
Status decode(const Json& v, DestinationType& out, const Where& at);
Status decode(const Json& v, GQLMetric& out, const Where& at);
Status decode(const Json& v, ErrorReasonsMap& out, const Where& at);
Status decode(const Json& v, ConfigService& out, const Where& at);
Status decode(const Json& v, SecurityProfile& out, const Where& at);
Status decode(const Json& v, ConfigSecurity& out, const Where& at);
Status decode(const Json& v, AccessProfile& out, const Where& at);
Status decode(const Json& v, AccessRole& out, const Where& at);
Status decode(const Json& v, ConfigAccess& out, const Where& at);
Status decode(const Json& v, RateLimitProfile& out, const Where& at);
Status decode(const Json& v, ConfigRateLimit& out, const Where& at);
Status decode(const Json& v, ObserveProfile& out, const Where& at);
Status decode(const Json& v, ConfigObserve& out, const Where& at);
Status decode(const Json& v, ConfigExport& out, const Where& at);
Status decode(const Json& v, Config& out, const Where& at);

// Containers. A null empties a list or map and clears an optional.

template <class T>
Status decode(const Json& v, std::optional<T>& out, const Where& at) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  TARVO_TRY(decode(v, value, at));
  out = std::move(value);
  return {};
}

template <class T>
Status decode(const Json& v, std::vector<T>& out, const Where& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, at, "array");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) TARVO_TRY(decode(v[i], items[i], at));
  out = std::move(items);
  return {};
}

template <class T>
Status decode(const Json& v, TextMap<T>& out, const Where& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(v, at, "object");
  TextMap<T> items;
  for (const auto& [key, value] : v.items()) TARVO_TRY(decode(value, items[key], at));
  out = std::move(items);
  return {};
}

Status decode(const Json& v, CountMap& out, const Where& at) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return typeError(v, at, "object");
  CountMap items;
  for (const auto& [key, value] : v.items()) {
    int32_t count = 0;
    TARVO_TRY(decode(value, count, at));
    items.Add(key, count);
  }
  out = std::move(items);
  return {};
}

template <class R>
struct Field {
  std::string_view key;
  Status (*set)(const Json& v, R& r, const Where& at);
};

// One table entry: the key and the member it fills.
#define TARVO_FIELD(R, key, member)                                                   \
  Field<R> {                                                                          \
    key, [](const Json& v, R& r, const Where& at) { return decode(v, r.member, at); } \
  }

template <class R, size_t N>
Status decodeRecord(const Json& v, R& out, std::string_view record,
                    const std::array<Field<R>, N>& fields, const Where& at) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return typeError(v, at.record.empty() ? Where{record, {}} : at, record);
  }
  for (const auto& [key, value] : v.items()) {
    const Field<R>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown keys are ignored
    TARVO_TRY(match->set(value, out, Where{record, match->key}));
  }
  return {};
}

#define TARVO_RECORD(R, ...)                              \
  Status decode(const Json& v, R& out, const Where& at) { \
    static constexpr std::array fields{__VA_ARGS__};      \
    return decodeRecord(v, out, #R, fields, at);          \
  }

TARVO_RECORD(ConfigurationError, TARVO_FIELD(ConfigurationError, "path", Path),
             TARVO_FIELD(ConfigurationError, "message", Message))

TARVO_RECORD(RateLimitCallConfig, TARVO_FIELD(RateLimitCallConfig, "path", Path),
             TARVO_FIELD(RateLimitCallConfig, "allowance", Allowance),
             TARVO_FIELD(RateLimitCallConfig, "period", Period))

TARVO_RECORD(RateLimitCreditConfig, TARVO_FIELD(RateLimitCreditConfig, "allowance", Allowance),
             TARVO_FIELD(RateLimitCreditConfig, "period", Period))

TARVO_RECORD(ArgumentsValidationConfig, TARVO_FIELD(ArgumentsValidationConfig, "String", String))

TARVO_RECORD(ValidationConfig, TARVO_FIELD(ValidationConfig, "alias_name", AliasName),
             TARVO_FIELD(ValidationConfig, "directive_name", DirectiveName),
             TARVO_FIELD(ValidationConfig, "operation_name", OperationName),
             TARVO_FIELD(ValidationConfig, "arguments", Arguments))

TARVO_RECORD(FieldTag, TARVO_FIELD(FieldTag, "type", Type), TARVO_FIELD(FieldTag, "field", Field),
             TARVO_FIELD(FieldTag, "tag", Tag))

TARVO_RECORD(IntegrationExport, TARVO_FIELD(IntegrationExport, "metrics", Metrics),
             TARVO_FIELD(IntegrationExport, "events", Events))

TARVO_RECORD(DestinationType, TARVO_FIELD(DestinationType, "url", Url),
             TARVO_FIELD(DestinationType, "key", Key))

TARVO_RECORD(GQLMetric, TARVO_FIELD(GQLMetric, "type_count_total", TypeCountTotal),
             TARVO_FIELD(GQLMetric, "type_counts", TypeCounts),
             TARVO_FIELD(GQLMetric, "field_counts", FieldCounts),
             TARVO_FIELD(GQLMetric, "path_counts", PathCounts),
             TARVO_FIELD(GQLMetric, "field_time", FieldTime),
             TARVO_FIELD(GQLMetric, "path_time", PathTime))

TARVO_RECORD(ErrorReasonsMap, TARVO_FIELD(ErrorReasonsMap, "map", Map))

TARVO_RECORD(ConfigService, TARVO_FIELD(ConfigService, "pathTraceId", PathTraceId),
             TARVO_FIELD(ConfigService, "pathUserProfile", PathUserProfile),
             TARVO_FIELD(ConfigService, "pathUserRole", PathUserRole),
             TARVO_FIELD(ConfigService, "pathUserId", PathUserId),
             TARVO_FIELD(ConfigService, "pathClientInfo", PathClientInfo),
             TARVO_FIELD(ConfigService, "introspectionQuery", IntrospectionQuery),
             TARVO_FIELD(ConfigService, "introspectionHeader", IntrospectionHeader),
             TARVO_FIELD(ConfigService, "pollingIntervalSchema", PollingIntervalSchema),
             TARVO_FIELD(ConfigService, "pollingIntervalProfile", PollingIntervalProfile),
             TARVO_FIELD(ConfigService, "enableExtensionsOutput", EnableExtensionsOutput),
             TARVO_FIELD(ConfigService, "anonymousProfile", AnonymousProfile),
             TARVO_FIELD(ConfigService, "anonymousRoles", AnonymousRoles),
             TARVO_FIELD(ConfigService, "configSchemaStr", ConfigSchemaStr),
             TARVO_FIELD(ConfigService, "reductExtensionOutput", ReductExtensionOutput),
             TARVO_FIELD(ConfigService, "failureMode", FailureMode),
             TARVO_FIELD(ConfigService, "errors", Errors))

TARVO_RECORD(SecurityProfile, TARVO_FIELD(SecurityProfile, "name", Name),
             TARVO_FIELD(SecurityProfile, "maxDepth", MaxDepth),
             TARVO_FIELD(SecurityProfile, "maxHeight", MaxHeight),
             TARVO_FIELD(SecurityProfile, "maxDirectives", MaxDirectives),
             TARVO_FIELD(SecurityProfile, "maxRequestSizeBytes", MaxRequestSizeBytes),
             TARVO_FIELD(SecurityProfile, "maxResponseSizeBytes", MaxResponseSizeBytes),
             TARVO_FIELD(SecurityProfile, "maxRootQueries", MaxRootQueries),
             TARVO_FIELD(SecurityProfile, "maxRootMutations", MaxRootMutations),
             TARVO_FIELD(SecurityProfile, "requireOperationName", RequireOperationName),
             TARVO_FIELD(SecurityProfile, "pii", Pii),
             TARVO_FIELD(SecurityProfile, "requireFields", RequireFields),
             TARVO_FIELD(SecurityProfile, "requireIdFields", RequireIdFields),
             TARVO_FIELD(SecurityProfile, "maxAliases", MaxAliases))

TARVO_RECORD(ConfigSecurity, TARVO_FIELD(ConfigSecurity, "validation", Validation),
             TARVO_FIELD(ConfigSecurity, "disallowHttpGetOperations", DisallowHttpGetOperations),
             TARVO_FIELD(ConfigSecurity, "profiles", Profiles),
             TARVO_FIELD(ConfigSecurity, "errors", Errors))

TARVO_RECORD(AccessProfile, TARVO_FIELD(AccessProfile, "name", Name),
             TARVO_FIELD(AccessProfile, "introspectionMode", IntrospectionMode))

TARVO_RECORD(AccessRole, TARVO_FIELD(AccessRole, "name", Name),
             TARVO_FIELD(AccessRole, "fullAccess", FullAccess),
             TARVO_FIELD(AccessRole, "allowedOperations", AllowedOperations),
             TARVO_FIELD(AccessRole, "access", Access),
             TARVO_FIELD(AccessRole, "accessDoc", AccessDoc))

TARVO_RECORD(ConfigAccess, TARVO_FIELD(ConfigAccess, "profiles", Profiles),
             TARVO_FIELD(ConfigAccess, "roles", Roles), TARVO_FIELD(ConfigAccess, "errors", Errors))

TARVO_RECORD(RateLimitProfile, TARVO_FIELD(RateLimitProfile, "name", Name),
             TARVO_FIELD(RateLimitProfile, "extensionOutput", ExtensionOutput),
             TARVO_FIELD(RateLimitProfile, "calls", Calls),
             TARVO_FIELD(RateLimitProfile, "credits", Credits),
             TARVO_FIELD(RateLimitProfile, "headerOutput", HeaderOutput),
             TARVO_FIELD(RateLimitProfile, "creditsPerMinute", CreditsPerMinute),
             TARVO_FIELD(RateLimitProfile, "callsPerMinute", CallsPerMinute),
             TARVO_FIELD(RateLimitProfile, "creditsPerHour", CreditsPerHour),
             TARVO_FIELD(RateLimitProfile, "callsPerHour", CallsPerHour),
             TARVO_FIELD(RateLimitProfile, "creditsPerType", CreditsPerType),
             TARVO_FIELD(RateLimitProfile, "creditsPerRootField", CreditsPerRootField))

TARVO_RECORD(ConfigRateLimit, TARVO_FIELD(ConfigRateLimit, "profiles", Profiles),
             TARVO_FIELD(ConfigRateLimit, "errors", Errors))

TARVO_RECORD(ObserveProfile, TARVO_FIELD(ObserveProfile, "name", Name),
             TARVO_FIELD(ObserveProfile, "deprecatedExtension", DeprecatedExtension))

TARVO_RECORD(ConfigObserve, TARVO_FIELD(ConfigObserve, "fieldTags", FieldTags),
             TARVO_FIELD(ConfigObserve, "directiveTags", DirectiveTags),
             TARVO_FIELD(ConfigObserve, "profiles", Profiles),
             TARVO_FIELD(ConfigObserve, "errors", Errors))

TARVO_RECORD(ConfigExport, TARVO_FIELD(ConfigExport, "export", Export),
             TARVO_FIELD(ConfigExport, "destination", Destination),
             TARVO_FIELD(ConfigExport, "errors", Errors))

TARVO_RECORD(Config, TARVO_FIELD(Config, "service", Service),
             TARVO_FIELD(Config, "security", Security), TARVO_FIELD(Config, "access", Access),
             TARVO_FIELD(Config, "rateLimit", RateLimit), TARVO_FIELD(Config, "observe", Observe),
             TARVO_FIELD(Config, "export", Export))

#undef TARVO_RECORD
#undef TARVO_FIELD

// Encoding.

void put(json::Writer& w, const std::string& v) { w.String(v); }
void put(json::Writer& w, bool v) { w.Bool(v); }
void put(json::Writer& w, int32_t v) { w.Int(v); }
void put(json::Writer& w, int64_t v) { w.Int(v); }
void put(json::Writer& w, Duration v) {
  std::string s;
  v.AppendJSON(s);
  w.Raw(s);
}
template <class E>
requires std::is_enum_v<E>
void put(json::Writer& w, E v) {
  std::string s;
  AppendJSON(s, v);
  w.Raw(s);
}
// A decoded value as the writer writes one, without recursion: a role's accessDoc may nest as
// deep as a configuration document may.
void put(json::Writer& w, const nlohmann::json& v) {
  struct open {
    const Json* value;
    Json::const_iterator next;
  };
  std::vector<open> stack;
  auto write = [&](const Json& value) {
    if (value.is_object()) {
      w.BeginObject();
      stack.push_back({&value, value.cbegin()});
    } else if (value.is_array()) {
      w.BeginArray();
      stack.push_back({&value, value.cbegin()});
    } else {
      w.Value(value);
    }
  };
  write(v);
  while (!stack.empty()) {
    open& top = stack.back();
    if (top.next == top.value->cend()) {
      if (top.value->is_object()) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      stack.pop_back();
      continue;
    }
    const auto at = top.next++;
    if (top.value->is_object()) w.Key(at.key());
    write(*at);  // may move the stack: `top` is not used after this
  }
}

void put(json::Writer& w, const ConfigService& v) { AppendJSON(w, v); }
void put(json::Writer& w, const ConfigSecurity& v) { AppendJSON(w, v); }
void put(json::Writer& w, const ConfigAccess& v) { AppendJSON(w, v); }
void put(json::Writer& w, const ConfigRateLimit& v) { AppendJSON(w, v); }
void put(json::Writer& w, const ConfigObserve& v) { AppendJSON(w, v); }
void put(json::Writer& w, const ConfigExport& v) { AppendJSON(w, v); }
void put(json::Writer& w, const ConfigurationError& v);
void put(json::Writer& w, const RateLimitCallConfig& v);
void put(json::Writer& w, const RateLimitCreditConfig& v);
void put(json::Writer& w, const ArgumentsValidationConfig& v);
void put(json::Writer& w, const ValidationConfig& v);
void put(json::Writer& w, const FieldTag& v);
void put(json::Writer& w, const IntegrationExport& v);
void put(json::Writer& w, const DestinationType& v);
void put(json::Writer& w, const AccessProfile& v);
void put(json::Writer& w, const AccessRole& v);
void put(json::Writer& w, const ObserveProfile& v);
void put(json::Writer& w, const SecurityProfile& v) { AppendJSON(w, v); }
void put(json::Writer& w, const RateLimitProfile& v) { AppendJSON(w, v); }

template <class T>
void put(json::Writer& w, const std::vector<T>& v);
template <class T>
void put(json::Writer& w, const TextMap<T>& v);

template <class T>
void put(json::Writer& w, const std::vector<T>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : v) put(w, item);
  w.EndArray();
}

template <class T>
void put(json::Writer& w, const TextMap<T>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, item] : v) {  // std::string order is bytewise, as required
    w.Key(key);
    put(w, item);
  }
  w.EndObject();
}

void put(json::Writer& w, const CountMap& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, count] : v) {  // kept in bytewise key order
    w.Key(key);
    put(w, count);
  }
  w.EndObject();
}

// An optional member with its key, or nothing at all.
template <class T>
void putOpt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  put(w, *v);
}

template <class T>
void member(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  put(w, v);
}

void put(json::Writer& w, const ConfigurationError& v) {
  w.BeginObject();
  member(w, "path", v.Path);
  member(w, "message", v.Message);
  w.EndObject();
}

void put(json::Writer& w, const RateLimitCallConfig& v) {
  w.BeginObject();
  member(w, "path", v.Path);
  member(w, "allowance", v.Allowance);
  member(w, "period", v.Period);
  w.EndObject();
}

void put(json::Writer& w, const RateLimitCreditConfig& v) {
  w.BeginObject();
  member(w, "allowance", v.Allowance);
  member(w, "period", v.Period);
  w.EndObject();
}

void put(json::Writer& w, const ArgumentsValidationConfig& v) {
  w.BeginObject();
  member(w, "String", v.String);
  w.EndObject();
}

void put(json::Writer& w, const ValidationConfig& v) {
  w.BeginObject();
  member(w, "alias_name", v.AliasName);
  member(w, "directive_name", v.DirectiveName);
  member(w, "operation_name", v.OperationName);
  w.Key("arguments");
  if (v.Arguments) {
    put(w, *v.Arguments);
  } else {
    w.Null();
  }
  w.EndObject();
}

void put(json::Writer& w, const FieldTag& v) {
  w.BeginObject();
  member(w, "type", v.Type);
  member(w, "field", v.Field);
  member(w, "tag", v.Tag);
  w.EndObject();
}

void put(json::Writer& w, const IntegrationExport& v) {
  w.BeginObject();
  member(w, "metrics", v.Metrics);
  member(w, "events", v.Events);
  w.EndObject();
}

void put(json::Writer& w, const DestinationType& v) {
  w.BeginObject();
  member(w, "url", v.Url);
  member(w, "key", v.Key);
  w.EndObject();
}

void put(json::Writer& w, const AccessProfile& v) {
  w.BeginObject();
  member(w, "name", v.Name);
  member(w, "introspectionMode", v.IntrospectionMode);
  w.EndObject();
}

void put(json::Writer& w, const AccessRole& v) {
  w.BeginObject();
  member(w, "name", v.Name);
  member(w, "fullAccess", v.FullAccess);
  member(w, "allowedOperations", v.AllowedOperations);
  member(w, "access", v.Access);
  putOpt(w, "accessDoc", v.AccessDoc);
  w.EndObject();
}

void put(json::Writer& w, const ObserveProfile& v) {
  w.BeginObject();
  member(w, "name", v.Name);
  member(w, "deprecatedExtension", v.DeprecatedExtension);
  w.EndObject();
}

template <class T>
Status fromJSON(const Json& v, T& out) {
  if (tooDeep(v)) return tooDeepError();
  return decode(v, out, Where{});
}

}  // namespace

Result<Config> ConfigFromJSON(const nlohmann::json& v) {
  Config c;
  TARVO_TRY(fromJSON(v, c));
  return c;
}

Result<Config> DecodeConfig(std::string_view text) {
  Json v;
  try {
    boundedReader reader(v);
    if (!Json::sax_parse(text, &reader)) {
      if (reader.TooDeep()) return tooDeepError();
      return Error::New("json: invalid configuration document");
    }
  } catch (const Json::exception& e) {
    // The parser's text says where the document broke.
    return Error::New(std::string("json: invalid configuration document: ") + e.what());
  }
  return ConfigFromJSON(v);
}

Status FromJSON(const nlohmann::json& v, Config& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigService& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigSecurity& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigAccess& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigRateLimit& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigObserve& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ConfigExport& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, SecurityProfile& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, RateLimitProfile& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, GQLMetric& out) { return fromJSON(v, out); }
Status FromJSON(const nlohmann::json& v, ErrorReasonsMap& out) { return fromJSON(v, out); }

void AppendJSON(json::Writer& w, const Config& v) {
  w.BeginObject();
  putOpt(w, "service", v.Service);
  putOpt(w, "security", v.Security);
  putOpt(w, "access", v.Access);
  putOpt(w, "rateLimit", v.RateLimit);
  putOpt(w, "observe", v.Observe);
  putOpt(w, "export", v.Export);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ConfigService& v) {
  w.BeginObject();
  member(w, "pathTraceId", v.PathTraceId);
  member(w, "pathUserProfile", v.PathUserProfile);
  member(w, "pathUserRole", v.PathUserRole);
  member(w, "pathUserId", v.PathUserId);
  member(w, "pathClientInfo", v.PathClientInfo);
  member(w, "introspectionQuery", v.IntrospectionQuery);
  putOpt(w, "introspectionHeader", v.IntrospectionHeader);
  putOpt(w, "pollingIntervalSchema", v.PollingIntervalSchema);
  putOpt(w, "pollingIntervalProfile", v.PollingIntervalProfile);
  member(w, "enableExtensionsOutput", v.EnableExtensionsOutput);
  member(w, "anonymousProfile", v.AnonymousProfile);
  member(w, "anonymousRoles", v.AnonymousRoles);
  member(w, "configSchemaStr", v.ConfigSchemaStr);
  member(w, "reductExtensionOutput", v.ReductExtensionOutput);
  member(w, "failureMode", v.FailureMode);
  member(w, "errors", v.Errors);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ConfigSecurity& v) {
  w.BeginObject();
  putOpt(w, "validation", v.Validation);
  member(w, "disallowHttpGetOperations", v.DisallowHttpGetOperations);
  member(w, "profiles", v.Profiles);
  member(w, "errors", v.Errors);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const SecurityProfile& v) {
  w.BeginObject();
  member(w, "name", v.Name);
  putOpt(w, "maxDepth", v.MaxDepth);
  putOpt(w, "maxHeight", v.MaxHeight);
  putOpt(w, "maxDirectives", v.MaxDirectives);
  putOpt(w, "maxRequestSizeBytes", v.MaxRequestSizeBytes);
  putOpt(w, "maxResponseSizeBytes", v.MaxResponseSizeBytes);
  putOpt(w, "maxRootQueries", v.MaxRootQueries);
  putOpt(w, "maxRootMutations", v.MaxRootMutations);
  member(w, "requireOperationName", v.RequireOperationName);
  member(w, "pii", v.Pii);
  putOpt(w, "requireFields", v.RequireFields);
  member(w, "requireIdFields", v.RequireIdFields);
  putOpt(w, "maxAliases", v.MaxAliases);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ConfigAccess& v) {
  w.BeginObject();
  member(w, "profiles", v.Profiles);
  member(w, "roles", v.Roles);
  member(w, "errors", v.Errors);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const RateLimitProfile& v) {
  w.BeginObject();
  member(w, "name", v.Name);
  member(w, "extensionOutput", v.ExtensionOutput);
  member(w, "calls", v.Calls);
  member(w, "credits", v.Credits);
  member(w, "headerOutput", v.HeaderOutput);
  putOpt(w, "creditsPerMinute", v.CreditsPerMinute);
  putOpt(w, "callsPerMinute", v.CallsPerMinute);
  putOpt(w, "creditsPerHour", v.CreditsPerHour);
  putOpt(w, "callsPerHour", v.CallsPerHour);
  putOpt(w, "creditsPerType", v.CreditsPerType);
  putOpt(w, "creditsPerRootField", v.CreditsPerRootField);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ConfigRateLimit& v) {
  w.BeginObject();
  member(w, "profiles", v.Profiles);
  member(w, "errors", v.Errors);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ConfigObserve& v) {
  w.BeginObject();
  putOpt(w, "fieldTags", v.FieldTags);
  member(w, "directiveTags", v.DirectiveTags);
  member(w, "profiles", v.Profiles);
  member(w, "errors", v.Errors);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ConfigExport& v) {
  w.BeginObject();
  putOpt(w, "export", v.Export);
  putOpt(w, "destination", v.Destination);
  member(w, "errors", v.Errors);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const GQLMetric& v) {
  w.BeginObject();
  member(w, "type_count_total", v.TypeCountTotal);
  member(w, "type_counts", v.TypeCounts);
  member(w, "field_counts", v.FieldCounts);
  member(w, "path_counts", v.PathCounts);
  member(w, "field_time", v.FieldTime);
  member(w, "path_time", v.PathTime);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ErrorReasonsMap& v) {
  w.BeginObject();
  member(w, "map", v.Map);
  w.EndObject();
}

}  // namespace tarvo::controlplane
