// The records in which the control plane describes how the agent treats one GraphQL service,
// and the value types they share with the query-data record.
//
// The records are plain data: the agent never changes a received configuration. Conventions
// that hold for every record here:
//  - a std::optional member is optional in the document: absent on input leaves it empty, and
//    an empty one is left out of the JSON form. This matters for limits: an absent limit is not
//    enforced, a limit of 0 is;
//  - every other member is always written: strings as "", empty lists and maps as null;
//  - input keys match exactly or else without regard to ASCII case; unknown keys are ignored and
//    missing keys (or null) leave the member as it is;
//  - integers are signed 32-bit unless the type says otherwise; a value that does not fit fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/model/enums.h"
#include "libs/countmap/count_map.h"
#include "libs/duration/duration.h"
#include "libs/errors/errors.h"
#include "libs/json/json.h"

namespace tarvo::controlplane {

// Maps keyed by text allow look-ups by std::string_view.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// Cost per type name or per root field.
using RateLimitConfig = TextMap<int32_t>;
// Per type name, the fields every selection of that type must include.
using RequireFieldsConfig = TextMap<std::vector<std::string>>;
// Header name to its values.
using Header = TextMap<std::vector<std::string>>;

struct ConfigurationError {
  std::string Path;
  std::string Message;
  bool operator==(const ConfigurationError&) const = default;
};

struct RateLimitCallConfig {
  std::string Path;
  int32_t Allowance = 0;
  Duration Period;
  bool operator==(const RateLimitCallConfig&) const = default;
};

struct RateLimitCreditConfig {
  int32_t Allowance = 0;
  Duration Period;
  bool operator==(const RateLimitCreditConfig&) const = default;
};

struct ArgumentsValidationConfig {
  std::string String;
  bool operator==(const ArgumentsValidationConfig&) const = default;
};

struct ValidationConfig {
  std::string AliasName;
  std::string DirectiveName;
  std::string OperationName;
  // Written as null when absent.
  std::optional<ArgumentsValidationConfig> Arguments;
  bool operator==(const ValidationConfig&) const = default;
};

struct FieldTag {
  std::string Type;
  std::string Field;
  std::string Tag;
  bool operator==(const FieldTag&) const = default;
};
using FieldTags = std::vector<FieldTag>;

struct IntegrationExport {
  std::vector<std::string> Metrics;
  std::vector<std::string> Events;
  bool operator==(const IntegrationExport&) const = default;
};

struct DestinationType {
  std::string Url;
  std::string Key;
  bool operator==(const DestinationType&) const = default;
};
using IntegrationDestination = TextMap<DestinationType>;

// Counts measured on one response.
struct GQLMetric {
  int32_t TypeCountTotal = 0;
  // Built once per response in key order; flat tables, not trees.
  CountMap TypeCounts;
  CountMap FieldCounts;
  CountMap PathCounts;
  TextMap<int64_t> FieldTime;
  TextMap<int64_t> PathTime;
  bool operator==(const GQLMetric&) const = default;
};

struct ErrorReasonsMap {
  TextMap<std::vector<int32_t>> Map;
  bool operator==(const ErrorReasonsMap&) const = default;
};

struct ConfigService {
  std::string PathTraceId;
  std::string PathUserProfile;
  std::string PathUserRole;
  std::string PathUserId;
  std::string PathClientInfo;
  std::string IntrospectionQuery;
  std::optional<Header> IntrospectionHeader;
  std::optional<int32_t> PollingIntervalSchema;   // seconds
  std::optional<int32_t> PollingIntervalProfile;  // seconds
  bool EnableExtensionsOutput = false;
  std::string AnonymousProfile;
  std::vector<std::string> AnonymousRoles;
  std::string ConfigSchemaStr;
  std::vector<std::string> ReductExtensionOutput;
  controlplane::FailureMode FailureMode = controlplane::FailureMode::Open;
  std::vector<ConfigurationError> Errors;
  bool operator==(const ConfigService&) const = default;
};

struct SecurityProfile {
  std::string Name;
  std::optional<int32_t> MaxDepth;
  std::optional<int32_t> MaxHeight;
  std::optional<int32_t> MaxDirectives;
  std::optional<int32_t> MaxRequestSizeBytes;
  std::optional<int32_t> MaxResponseSizeBytes;
  std::optional<int32_t> MaxRootQueries;
  std::optional<int32_t> MaxRootMutations;
  bool RequireOperationName = false;
  std::vector<PII> Pii;
  std::optional<RequireFieldsConfig> RequireFields;
  bool RequireIdFields = false;
  std::optional<int32_t> MaxAliases;
  bool operator==(const SecurityProfile&) const = default;
};

struct ConfigSecurity {
  std::optional<ValidationConfig> Validation;
  bool DisallowHttpGetOperations = false;
  std::vector<SecurityProfile> Profiles;
  std::vector<ConfigurationError> Errors;
  bool operator==(const ConfigSecurity&) const = default;
};

struct AccessProfile {
  std::string Name;
  controlplane::IntrospectionMode IntrospectionMode = controlplane::IntrospectionMode::Full;
  bool operator==(const AccessProfile&) const = default;
};

struct AccessRole {
  std::string Name;
  bool FullAccess = false;
  std::vector<std::string> AllowedOperations;
  std::string Access;
  // The rules already parsed, carried as the JSON the control plane sent. The agent parses
  // Access itself and never reads this, so it is kept opaque (written back with sorted keys).
  std::optional<nlohmann::json> AccessDoc;
  bool operator==(const AccessRole&) const = default;
};

struct ConfigAccess {
  std::vector<AccessProfile> Profiles;
  std::vector<AccessRole> Roles;
  std::vector<ConfigurationError> Errors;
  bool operator==(const ConfigAccess&) const = default;
};

struct RateLimitProfile {
  std::string Name;
  bool ExtensionOutput = false;
  std::vector<RateLimitCallConfig> Calls;
  std::vector<RateLimitCreditConfig> Credits;
  bool HeaderOutput = false;
  std::optional<int32_t> CreditsPerMinute;
  std::optional<int32_t> CallsPerMinute;
  std::optional<int32_t> CreditsPerHour;
  std::optional<int32_t> CallsPerHour;
  std::optional<RateLimitConfig> CreditsPerType;
  std::optional<RateLimitConfig> CreditsPerRootField;
  bool operator==(const RateLimitProfile&) const = default;
};

struct ConfigRateLimit {
  std::vector<RateLimitProfile> Profiles;
  std::vector<ConfigurationError> Errors;
  bool operator==(const ConfigRateLimit&) const = default;
};

struct ObserveProfile {
  std::string Name;
  bool DeprecatedExtension = false;
  bool operator==(const ObserveProfile&) const = default;
};

struct ConfigObserve {
  std::optional<controlplane::FieldTags> FieldTags;
  std::vector<std::string> DirectiveTags;
  std::vector<ObserveProfile> Profiles;
  std::vector<ConfigurationError> Errors;
  bool operator==(const ConfigObserve&) const = default;
};

struct ConfigExport {
  std::optional<IntegrationExport> Export;
  std::optional<IntegrationDestination> Destination;
  std::vector<ConfigurationError> Errors;
  bool operator==(const ConfigExport&) const = default;
};

// The root of one service configuration.
struct Config {
  std::optional<ConfigService> Service;
  std::optional<ConfigSecurity> Security;
  std::optional<ConfigAccess> Access;
  std::optional<ConfigRateLimit> RateLimit;
  std::optional<ConfigObserve> Observe;
  std::optional<ConfigExport> Export;
  bool operator==(const Config&) const = default;
};

// Deepest nesting of objects and lists a configuration document may have (the outermost object
// is level 1). Deeper documents are refused whole, whether given as text or as a decoded value,
// and no reading or copying of a document recurses once per level.
inline constexpr int kMaxConfigDepth = 10000;

// Decoding. The error texts are the decoder's ("json: ..."), the enumerations' invalid-value
// texts, or the duration's.
Result<Config> DecodeConfig(std::string_view text);
Result<Config> ConfigFromJSON(const nlohmann::json& v);

// Fills a record from a decoded value (members missing from the value are left as they are).
Status FromJSON(const nlohmann::json& v, Config& out);
Status FromJSON(const nlohmann::json& v, ConfigService& out);
Status FromJSON(const nlohmann::json& v, ConfigSecurity& out);
Status FromJSON(const nlohmann::json& v, ConfigAccess& out);
Status FromJSON(const nlohmann::json& v, ConfigRateLimit& out);
Status FromJSON(const nlohmann::json& v, ConfigObserve& out);
Status FromJSON(const nlohmann::json& v, ConfigExport& out);
Status FromJSON(const nlohmann::json& v, SecurityProfile& out);
Status FromJSON(const nlohmann::json& v, RateLimitProfile& out);
Status FromJSON(const nlohmann::json& v, GQLMetric& out);
Status FromJSON(const nlohmann::json& v, ErrorReasonsMap& out);

// Encoding: members in declaration order, map keys sorted.
void AppendJSON(json::Writer& w, const Config& v);
void AppendJSON(json::Writer& w, const ConfigService& v);
void AppendJSON(json::Writer& w, const ConfigSecurity& v);
void AppendJSON(json::Writer& w, const ConfigAccess& v);
void AppendJSON(json::Writer& w, const ConfigRateLimit& v);
void AppendJSON(json::Writer& w, const ConfigObserve& v);
void AppendJSON(json::Writer& w, const ConfigExport& v);
void AppendJSON(json::Writer& w, const SecurityProfile& v);
void AppendJSON(json::Writer& w, const RateLimitProfile& v);
void AppendJSON(json::Writer& w, const GQLMetric& v);
void AppendJSON(json::Writer& w, const ErrorReasonsMap& v);

// The compact JSON form of any record above.
template <class T>
std::string MarshalJSON(const T& v) {
  std::string out;
  json::Writer w(out);
  AppendJSON(w, v);
  return out;
}

}  // namespace tarvo::controlplane
