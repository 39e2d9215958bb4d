// The three closed enumerations of a service configuration. Each is a small integer with one
// text form, used both in JSON and for display. Values outside the known range can exist (a
// newer control plane, a corrupted document): they print as "<Type>: unknown value" rather than
// failing, so that a display or a log line never breaks on them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "libs/errors/errors.h"

namespace tarvo::controlplane {

// How introspection is answered for an access profile.
enum class IntrospectionMode : int32_t { Full = 0, Partial = 1, Block = 2 };
// What happens to a request whose processing failed internally.
enum class FailureMode : int32_t { Open = 0, Block = 1, QueryOnly = 2 };
// A kind of personal data looked for in responses.
enum class PII : int32_t { SSN = 0, CreditCard = 1 };

// "full", "partial", "block"; anything else "IntrospectionMode: unknown value".
std::string_view String(IntrospectionMode v);
// "open", "block", "query_only"; anything else "FailureMode: unknown value".
std::string_view String(FailureMode v);
// "SSN", "CreditCard"; anything else "PII: unknown value".
std::string_view String(PII v);

// The value for its exact, case-sensitive text; any other text fails with
// "<Type>: invalid value '<text>'".
Result<IntrospectionMode> ParseIntrospectionMode(std::string_view text);
Result<FailureMode> ParseFailureMode(std::string_view text);
Result<PII> ParsePII(std::string_view text);

// From a JSON value: it must be a string (else the decoder's type error), then as above.
Result<IntrospectionMode> IntrospectionModeFromJSON(const nlohmann::json& v);
Result<FailureMode> FailureModeFromJSON(const nlohmann::json& v);
Result<PII> PIIFromJSON(const nlohmann::json& v);

// The text between double quotes. The texts need no escaping, so none is done.
void AppendJSON(std::string& out, IntrospectionMode v);
void AppendJSON(std::string& out, FailureMode v);
void AppendJSON(std::string& out, PII v);

}  // namespace tarvo::controlplane
